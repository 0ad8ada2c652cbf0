// The decode budget: a share that fits is taken, passing a larger one that
// waits within the room that one leaves, the oldest still gets its turn, a
// bounded wait for the others that ends when the share is no longer wanted,
// and a share that can never fit refused at once.
#include "pixsieve_budget.h"
#include "eventually.h"
#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

const milliseconds SHORT{50};
const milliseconds LONG{10000};

bool ready_within(const std::future<BudgetHold>& taker, milliseconds bound) {
    return taker.wait_for(bound) == std::future_status::ready;
}

TEST(PixsieveBudget, AShareIsTakenWhenItFitsAndLeavesTheHeadOfTheLineItsRoom) {
    const unsigned long long ALL = ~0ULL;
    struct Case {
        const char* what;
        BudgetRoom room;
        std::vector<unsigned long long> line;
        size_t position;
        BudgetAnswer answer;
    } cases[] = {
        {"alone, the whole budget", {100, 0, 0}, {100}, 0, BudgetAnswer::TAKE},
        {"alone, just fits", {100, 40, 0}, {60}, 0, BudgetAnswer::TAKE},
        {"alone, one byte too many", {100, 41, 0}, {60}, 0, BudgetAnswer::WAIT},
        {"nothing asked", {100, 100, 0}, {0}, 0, BudgetAnswer::TAKE},
        {"no wrap past the capacity", {ALL, ALL - 5, 0}, {10}, 0, BudgetAnswer::WAIT},
        {"larger than the budget", {100, 0, 0}, {101}, 0, BudgetAnswer::REFUSE},
        {"larger than the budget, behind another", {100, 100, 0}, {50, 101}, 1, BudgetAnswer::REFUSE},
        {"a head that fits comes first", {100, 0, 0}, {95, 10}, 1, BudgetAnswer::WAIT},
        {"room beside a head that fits", {100, 0, 0}, {90, 10}, 1, BudgetAnswer::TAKE},
        {"the next leads once the head is taken", {100, 0, 0}, {60, 50}, 1, BudgetAnswer::WAIT},
        {"and is passed within its own room", {100, 0, 0}, {60, 50, 40}, 2, BudgetAnswer::TAKE},
        {"small passes a large head that does not fit", {100, 80, 0}, {50, 10}, 1, BudgetAnswer::TAKE},
        {"passing, it must still fit beside what is held", {100, 95, 0}, {50, 10}, 1, BudgetAnswer::WAIT},
        {"what passed fills the head's room exactly", {100, 70, 30}, {60, 10}, 1, BudgetAnswer::TAKE},
        {"what passed would eat into the head's room", {100, 70, 40}, {60, 10}, 1, BudgetAnswer::WAIT},
        {"earlier passers count for later ones", {100, 50, 0}, {60, 30, 20}, 2, BudgetAnswer::WAIT},
        {"the earlier passer itself", {100, 50, 0}, {60, 30, 20}, 1, BudgetAnswer::TAKE},
        {"a small one passes a middle one that cannot pass", {100, 50, 0}, {60, 45, 5}, 2, BudgetAnswer::TAKE},
        {"a head of the whole budget lets nothing pass", {100, 10, 0}, {100, 1}, 1, BudgetAnswer::WAIT},
        {"one that can never fit leads nobody", {100, 0, 0}, {150, 60}, 1, BudgetAnswer::TAKE},
    };
    for (const Case& c : cases) EXPECT_EQ(pixsieve_budget_answer(c.room, c.line, c.position), c.answer) << c.what;
}

TEST(PixsieveBudget, SharesAddUpToTheCapacityAndComeBackWhenTheirDecodesEnd) {
    DecodeBudget budget(100);
    {
        DecodeShare first(budget, 60, SHORT);
        DecodeShare second(budget, 40, SHORT);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(budget.in_use(), 100u);
        // Nothing beside them: the wait runs out and nothing is taken.
        DecodeShare third(budget, 1, SHORT);
        EXPECT_FALSE(third);
        EXPECT_EQ(third.end(), BudgetTake::WAIT_RAN_OUT);
        EXPECT_EQ(budget.in_use(), 100u);
        EXPECT_EQ(budget.waiting(), 0u);
    }
    EXPECT_EQ(budget.in_use(), 0u);
    // Larger than the whole budget: refused without waiting its time out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(budget.take(101, LONG).end, BudgetTake::REFUSED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, LONG / 2);
    EXPECT_EQ(budget.waiting(), 0u);
}

TEST(PixsieveBudget, ASmallShareIsNotHeldBehindALargerOneThatWaitsWhichIsServedWhenRoomComesBack) {
    DecodeBudget budget(100);
    BudgetHold held = budget.take(80, SHORT);
    ASSERT_TRUE(held);
    std::future<BudgetHold> large = std::async(std::launch::async, [&] { return budget.take(50, LONG); });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    // Ten bytes fit beside the 80, and the 50 still fits once the 80 are back.
    BudgetHold small = budget.take(10, milliseconds(0));
    ASSERT_TRUE(small);
    EXPECT_EQ(budget.in_use(), 90u);
    EXPECT_EQ(budget.waiting(), 1u);
    budget.give_back(held);
    ASSERT_TRUE(ready_within(large, LONG));
    BudgetHold taken = large.get();
    EXPECT_TRUE(taken);
    EXPECT_EQ(budget.in_use(), 60u);
    budget.give_back(small);
    // With the line empty again a share that fits is taken at once.
    EXPECT_TRUE(budget.take(50, milliseconds(0)));
    EXPECT_EQ(budget.in_use(), 100u);
}

TEST(PixsieveBudget, AShareWhoseWaitRanOutLeavesTheLineToTheOnesBehindIt) {
    DecodeBudget budget(100);
    BudgetHold sixty = budget.take(60, SHORT), forty = budget.take(40, SHORT);
    ASSERT_TRUE(sixty && forty);
    std::future<BudgetHold> first = std::async(std::launch::async, [&] { return budget.take(60, milliseconds(200)); });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    std::future<BudgetHold> second = std::async(std::launch::async, [&] { return budget.take(40, LONG); });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
    EXPECT_EQ(first.get().end, BudgetTake::WAIT_RAN_OUT);
    budget.give_back(sixty);
    EXPECT_TRUE(second.get());
    EXPECT_EQ(budget.in_use(), 80u);
}

// The head finds 60 held; what passes it meanwhile never takes more than the
// 50 it leaves, so it is taken as soon as those 60 are back.
TEST(PixsieveBudget, TheHeadIsTakenOnceTheSharesItFoundAreBackWhateverPassedIt) {
    DecodeBudget budget(100);
    BudgetHold found_a = budget.take(30, SHORT), found_b = budget.take(30, SHORT);
    ASSERT_TRUE(found_a && found_b);
    std::future<BudgetHold> head = std::async(std::launch::async, [&] { return budget.take(50, LONG); });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    std::vector<BudgetHold> passers;
    for (int k = 0; k < 4; k++) passers.push_back(budget.take(10, milliseconds(0)));
    budget.give_back(found_a);
    passers.push_back(budget.take(10, milliseconds(0)));
    for (const BudgetHold& passer : passers) ASSERT_TRUE(passer);
    EXPECT_EQ(budget.in_use(), 80u);
    // It would fit beside what is held, but not beside what passed.
    EXPECT_EQ(budget.take(10, SHORT).end, BudgetTake::WAIT_RAN_OUT);
    EXPECT_FALSE(ready_within(head, milliseconds(0)));
    budget.give_back(found_b);
    ASSERT_TRUE(ready_within(head, LONG));
    BudgetHold taken = head.get();
    EXPECT_TRUE(taken);
    EXPECT_EQ(budget.in_use(), 100u);
    for (const BudgetHold& passer : passers) budget.give_back(passer);
    budget.give_back(taken);
    EXPECT_EQ(budget.in_use(), 0u);
}

TEST(PixsieveBudget, AStreamOfSmallSharesDoesNotStarveALargeOne) {
    DecodeBudget budget(100);
    BudgetHold found = budget.take(60, SHORT);
    ASSERT_TRUE(found);
    std::future<BudgetHold> large = std::async(std::launch::async, [&] { return budget.take(50, LONG); });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    std::atomic<bool> stop{false};
    std::atomic<int> passed{0};
    std::vector<std::thread> stream;
    for (int k = 0; k < 8; k++)
        stream.emplace_back([&] {
            while (!stop) {
                DecodeShare small(budget, 10, milliseconds(0));
                if (small) passed++;
                std::this_thread::yield();
            }
        });
    ASSERT_TRUE(eventually([&] { return passed > 100; }));
    budget.give_back(found);
    const bool served = ready_within(large, LONG);
    stop = true;
    for (std::thread& thread : stream) thread.join();
    ASSERT_TRUE(served);
    BudgetHold taken = large.get();
    EXPECT_TRUE(taken);
    budget.give_back(taken);
    EXPECT_EQ(budget.in_use(), 0u);
}

// The share whose client left is no longer waited for: it leaves the line at
// once, and the room it held back for itself goes to the one behind it.
TEST(PixsieveBudget, AShareNoLongerWantedLeavesTheLineAndHoldsNobodyBack) {
    DecodeBudget budget(100);
    BudgetHold found = budget.take(20, SHORT);
    ASSERT_TRUE(found);
    std::atomic<bool> gone{false};
    std::atomic<int> asked{0};
    const auto start = std::chrono::steady_clock::now();
    std::future<BudgetHold> leaving = std::async(std::launch::async, [&] {
        return budget.take(90, LONG, [&] {
            asked++;
            return gone.load();
        });
    });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1 && asked > 0; }));
    // Twenty fit beside what is held, but the 90 waiting leave only ten.
    EXPECT_EQ(budget.take(20, SHORT).end, BudgetTake::WAIT_RAN_OUT);
    std::future<BudgetHold> behind = std::async(std::launch::async, [&] { return budget.take(20, LONG); });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
    gone = true;
    ASSERT_TRUE(ready_within(leaving, LONG));
    EXPECT_EQ(leaving.get().end, BudgetTake::ABANDONED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, LONG / 2);
    ASSERT_TRUE(ready_within(behind, LONG));
    EXPECT_TRUE(behind.get());
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_EQ(budget.in_use(), 40u);
}

}  // namespace
