/*
 * Runs small hook functions through fresh Hooks registries and checks which ones run, in what
 * order, with which arguments and with what final result. The hooks are instantiations of one
 * template that write to file-wide variables, and the tests read their evidence there after
 * Execute. Those variables outlive a test, so calls must be cleared before a run whose order is
 * compared.
 */
#include "hooks.h"
#include <gtest/gtest.h>
#include <vector>

namespace {

std::vector<int> calls;
void* seen_first;
void* seen_second;

// Each instantiation is a distinct function that records its id.
template <int ID, int RESULT>
int recording_hook(void* first, void* second) {
    calls.push_back(ID);
    seen_first = first;
    seen_second = second;
    return RESULT;
}

struct Registration {
    hook_fn fn;
    int kind;
};

struct ExecuteCase {
    const char* what;
    std::vector<Registration> registered;
    int kind;
    int result;
    // Expected ids in call order. {1} in a row that registers two hooks means the second was not
    // reached.
    std::vector<int> ran;
};

}  // namespace

TEST(Hooks, ExecuteOrderAndStopRules) {
    const ExecuteCase cases[] = {
        {"no hooks", {}, prerespmod, 0, {}},
        {"no hooks of the kind", {{recording_hook<1, 5>, configure}}, prerespmod, 0, {}},
        {"stops after a result of 1", {{recording_hook<1, 1>, prerespmod}, {recording_hook<2, 0>, prerespmod}}, prerespmod, 1, {1}},
        {"last result when none stops", {{recording_hook<1, 2>, prerespmod}, {recording_hook<2, 0>, prerespmod}}, prerespmod, 0, {1, 2}},
        {"other non-zero results do not stop", {{recording_hook<1, 2>, postrespmod}, {recording_hook<2, 3>, postrespmod}}, postrespmod, 3, {1, 2}},
        {"registration order within a kind, other kinds skipped",
         {{recording_hook<1, 0>, configure}, {recording_hook<2, 0>, prerespmod}, {recording_hook<3, 0>, configure}},
         configure, 0, {1, 3}},
        {"a later 1 stops the rest", {{recording_hook<1, 0>, configure}, {recording_hook<2, 1>, configure}, {recording_hook<3, 0>, configure}},
         configure, 1, {1, 2}},
    };
    for (const ExecuteCase& c : cases) {
        Hooks registry;
        // A refused Add would make the order check below meaningless, so the test stops here
        // instead of going on.
        for (const Registration& r : c.registered) ASSERT_EQ(registry.Add(r.fn, r.kind), 1) << c.what;
        calls.clear();
        EXPECT_EQ(registry.Execute(c.kind, nullptr, nullptr), c.result) << c.what;
        EXPECT_EQ(calls, c.ran) << c.what;
    }
}

TEST(Hooks, PassesBothPointers) {
    Hooks registry;
    registry.Add(recording_hook<7, 0>, prerespmod);
    int connection = 0, body = 0;
    registry.Execute(prerespmod, &connection, &body);
    EXPECT_EQ(seen_first, &connection);
    EXPECT_EQ(seen_second, &body);
}

TEST(Hooks, FunctionRegisteredOnceWhateverTheKind) {
    Hooks registry;
    EXPECT_EQ(registry.Add(recording_hook<1, 0>, configure), 1);
    EXPECT_EQ(registry.Add(recording_hook<1, 0>, configure), 0);
    // The function pointer alone decides what counts as a duplicate. This attempt is refused
    // although the kind differs, so prerespmod stays empty and its Execute below returns 0.
    EXPECT_EQ(registry.Add(recording_hook<1, 0>, prerespmod), 0);
    EXPECT_EQ(registry.Add(nullptr, configure), 0);
    calls.clear();
    registry.Execute(configure, nullptr, nullptr);
    EXPECT_EQ(calls, std::vector<int>{1});
    calls.clear();
    EXPECT_EQ(registry.Execute(prerespmod, nullptr, nullptr), 0);
    EXPECT_TRUE(calls.empty());
}
