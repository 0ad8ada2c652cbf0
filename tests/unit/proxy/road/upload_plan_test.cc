// How the road takes a request body: refused, buffered or relayed, and for a
// chunked body how far it is read and whether the rest is relayed.
#include "upload_plan.h"
#include <gtest/gtest.h>

namespace {

constexpr uint64_t NONE = UINT64_MAX;

struct PlanCase {
    const char* name;
    UploadInput input;
    UploadWay way;
    uint64_t buffer_cap;
    bool overflow_relayed;
    bool budgeted = false;
};

class UploadPlanTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(UploadPlanTable, Decides) {
    const PlanCase& c = GetParam();
    UploadPlan plan = upload_plan(c.input);
    EXPECT_EQ(plan.way, c.way) << c.name;
    EXPECT_EQ(plan.buffer_cap, c.buffer_cap) << c.name;
    EXPECT_EQ(plan.overflow_relayed, c.overflow_relayed) << c.name;
    EXPECT_EQ(plan.budgeted, c.budgeted) << c.name;
}

constexpr uint64_t HELD = 8000;  // held to go again, for these cases

// input: chunked, content_length, user_limit, buffer_limit, credentials, resend_limit
INSTANTIATE_TEST_SUITE_P(
    Bodies, UploadPlanTable,
    ::testing::Values(
        PlanCase{"no_body", {false, 0, NONE, 1000, false}, UploadWay::NONE, 0, false},
        PlanCase{"length_fits_buffer", {false, 1000, NONE, 1000, false}, UploadWay::BUFFER, 1000, false},
        PlanCase{"length_beyond_buffer_is_relayed", {false, 1001, NONE, 1000, false}, UploadWay::RELAY, 0, false},
        // Credentials do not hold a body of known length in memory beyond the buffer.
        PlanCase{"length_beyond_buffer_with_credentials", {false, 5000, NONE, 1000, true}, UploadWay::RELAY, 0, false},
        PlanCase{"length_over_user_limit", {false, 501, 500, 1000, false}, UploadWay::REFUSE, 0, false},
        PlanCase{"length_at_user_limit", {false, 500, 500, 1000, false}, UploadWay::BUFFER, 500, false},
        // The fault seen with git push: no upload limit at all, a body
        // bigger than the buffer, sent chunked, was refused.
        PlanCase{
            "chunked_without_limit_relays_beyond_buffer", {true, 0, NONE, 1000, false}, UploadWay::BUFFER, 1000, true},
        PlanCase{"chunked_user_limit_above_buffer_relays", {true, 0, 5000, 1000, false}, UploadWay::BUFFER, 1000, true},
        PlanCase{"chunked_user_limit_below_buffer_refuses", {true, 0, 500, 1000, false}, UploadWay::BUFFER, 500, false},
        PlanCase{
            "chunked_user_limit_equal_to_buffer_refuses", {true, 0, 1000, 1000, false}, UploadWay::BUFFER, 1000, false},
        PlanCase{"chunked_with_credentials_relays_past_the_bound",
                 {true, 0, NONE, 1000, true}, UploadWay::BUFFER, 1000, true},
        PlanCase{"chunked_without_buffer_relays_all", {true, 0, NONE, 0, false}, UploadWay::BUFFER, 0, true},
        // A body that may have to go again is held up to its own bound,
        // however small the upload buffer, on the budget of such bodies;
        // beyond it, it is relayed.
        PlanCase{"credentials_hold_beyond_the_buffer",
                 {false, 5000, NONE, 1000, true, HELD}, UploadWay::BUFFER, 5000, false, true},
        PlanCase{"credentials_hold_up_to_the_bound",
                 {false, HELD, NONE, 0, true, HELD}, UploadWay::BUFFER, HELD, false, true},
        PlanCase{"credentials_within_the_buffer_need_no_share",
                 {false, 1000, NONE, 1000, true, HELD}, UploadWay::BUFFER, 1000, false, false},
        PlanCase{"credentials_beyond_the_bound_relay",
                 {false, HELD + 1, NONE, 1000, true, HELD}, UploadWay::RELAY, 0, false},
        PlanCase{"bound_without_credentials_holds_nothing",
                 {false, 5000, NONE, 1000, false, HELD}, UploadWay::RELAY, 0, false},
        PlanCase{"buffer_above_the_bound_holds_more",
                 {false, 9000, NONE, 10000, true, HELD}, UploadWay::BUFFER, 9000, false},
        PlanCase{"credentials_within_the_bound_keep_the_user_limit",
                 {false, 5000, 4000, 1000, true, HELD}, UploadWay::REFUSE, 0, false},
        // Past the bound, relayed after the part held, as a body announced
        // past it is.
        PlanCase{"chunked_with_credentials_is_held_up_to_the_bound_then_relayed",
                 {true, 0, NONE, 1000, true, HELD}, UploadWay::BUFFER, HELD, true, true},
        PlanCase{"chunked_with_credentials_keeps_a_lower_user_limit",
                 {true, 0, 5000, 1000, true, HELD}, UploadWay::BUFFER, 5000, false, true},
        PlanCase{"chunked_with_credentials_and_a_user_limit_at_the_bound_refuses_past_it",
                 {true, 0, HELD, 1000, true, HELD}, UploadWay::BUFFER, HELD, false, true},
        PlanCase{"chunked_with_credentials_under_a_larger_buffer_needs_no_share",
                 {true, 0, NONE, 10000, true, HELD}, UploadWay::BUFFER, 10000, true, false}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

}  // namespace
