// How a request body goes out when an upstream proxy may ask for
// credentials: held within the bound so that it can go again, else relayed
// only until the proxy answers.
#include "request_resend.h"
#include <gtest/gtest.h>
#include <string>

namespace {

struct ResendCase {
    const char* name;
    ResendInput input;
    ResendWay way;
};

class RequestResendTable : public ::testing::TestWithParam<ResendCase> {};

TEST_P(RequestResendTable, Decides) {
    const ResendCase& c = GetParam();
    EXPECT_EQ(request_resend_way(c.input), c.way) << c.name;
}

constexpr uint64_t MAX = REQUEST_RESEND_MAX;

// input: credentials_offered, relayed, chunked, length, held, budget_short
INSTANTIATE_TEST_SUITE_P(
    Bodies, RequestResendTable,
    ::testing::Values(
        ResendCase{"held_body_goes_as_it_is", {true, false, false, 10000}, ResendWay::SEND},
        ResendCase{"no_credentials_to_offer_relays", {false, true, false, 10000}, ResendWay::SEND},
        ResendCase{"relayed_body_within_the_bound_is_held", {true, true, false, 10000}, ResendWay::HOLD},
        ResendCase{"at_the_bound_is_held", {true, true, false, MAX}, ResendWay::HOLD},
        ResendCase{"beyond_the_bound_goes_until_the_answer", {true, true, false, MAX + 1}, ResendWay::RELAY_TO_ANSWER},
        // A chunked body's size shows as it is read: its rest is joined to
        // the part held while that part is short of the bound.
        ResendCase{"chunked_rest_is_held", {true, true, true, 0, 1000}, ResendWay::HOLD},
        ResendCase{"chunked_one_short_of_the_bound_is_held", {true, true, true, 0, MAX - 1}, ResendWay::HOLD},
        ResendCase{"chunked_held_to_the_bound_goes_until_the_answer",
                   {true, true, true, 0, MAX}, ResendWay::RELAY_TO_ANSWER},
        // What the budget of held bodies could not take goes once.
        ResendCase{"budget_short_goes_until_the_answer",
                   {true, true, false, 10000, 0, true}, ResendWay::RELAY_TO_ANSWER},
        ResendCase{"chunked_budget_short_goes_until_the_answer",
                   {true, true, true, 0, 1000, true}, ResendWay::RELAY_TO_ANSWER},
        ResendCase{"budget_short_without_credentials_relays", {false, true, false, 10000, 0, true}, ResendWay::SEND}),
    [](const ::testing::TestParamInfo<ResendCase>& info) { return std::string(info.param.name); });

// A held body keeps its share while each window brings the minimum rate's
// worth of it.
TEST(RequestHoldPace, KeptAtTheMinimumRate) {
    struct Case {
        const char* name;
        uint64_t bytes;
        int seconds;
        bool kept;
    };
    const uint64_t window = REQUEST_HOLD_PACE_MIN_RATE * REQUEST_HOLD_PACE_WINDOW;
    const Case cases[] = {
        {"at_the_rate", window, REQUEST_HOLD_PACE_WINDOW, true},
        {"one_byte_short", window - 1, REQUEST_HOLD_PACE_WINDOW, false},
        {"far_above", 100 * window, REQUEST_HOLD_PACE_WINDOW, true},
        {"nothing", 0, REQUEST_HOLD_PACE_WINDOW, false},
        {"a_trickle", 3, REQUEST_HOLD_PACE_WINDOW, false},
        {"no_window_yet", 0, 0, true},
    };
    for (const Case& c : cases) EXPECT_EQ(request_hold_pace_kept(c.bytes, c.seconds), c.kept) << c.name;
}

// A held body's read looks up at the end of the grace and then every look;
// the windows whose pace is judged end after the grace, one window apart.
TEST(RequestHoldPace, LooksAndWindows) {
    const int64_t grace = int64_t(REQUEST_HOLD_PACE_GRACE) * 1000;
    const int64_t window = int64_t(REQUEST_HOLD_PACE_WINDOW) * 1000;
    const int64_t look = REQUEST_HOLD_PACE_LOOK_MS;
    struct Case {
        const char* name;
        int64_t ms;
        int64_t look_after;
        int64_t window_end;
    };
    const Case cases[] = {
        {"the start", 0, grace, 0},
        {"within the grace", grace - 1, grace, 0},
        {"at the grace's end", grace, grace + look, 0},
        {"a look late", grace + look + 1, grace + 2 * look, 0},
        {"just before the first window ends", grace + window - 1, grace + window, 0},
        {"at the first window's end", grace + window, grace + window + look, grace + window},
        {"within the second window", grace + window + 3 * look + 5, grace + window + 4 * look, grace + window},
        {"a look that missed two windows", grace + 3 * window + 1, grace + 3 * window + look, grace + 3 * window},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(request_hold_look_after(c.ms), c.look_after) << c.name;
        EXPECT_EQ(request_hold_window_end(c.ms), c.window_end) << c.name;
    }
    // Every window end is a look, so that its pace is judged on time.
    EXPECT_EQ(window % look, 0);
    // Giving way asks more than keeping the hold.
    EXPECT_GT(REQUEST_HOLD_GIVE_WAY_RATE, REQUEST_HOLD_PACE_MIN_RATE);
}

}  // namespace
