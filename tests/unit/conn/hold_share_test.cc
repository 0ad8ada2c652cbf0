// The budget of held request bodies: what a grant gives, within the budget
// and the part of it one client address may hold, a share taken whole or as
// far as the budget goes, and every byte given back when it goes.
#include "hold_share.h"
#include <gtest/gtest.h>
#include <string>

namespace {

struct GrantCase {
    const char* name;
    uint64_t used, wanted, budget, granted;
};

class HoldBudgetGrant : public ::testing::TestWithParam<GrantCase> {};

TEST_P(HoldBudgetGrant, Gives) {
    const GrantCase& c = GetParam();
    EXPECT_EQ(hold_budget_grant(c.used, c.wanted, c.budget), c.granted) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Grants, HoldBudgetGrant,
    ::testing::Values(GrantCase{"all_of_an_empty_budget", 0, 100, 100, 100}, GrantCase{"what_fits", 40, 60, 100, 60},
                      GrantCase{"what_is_left", 41, 60, 100, 59}, GrantCase{"nothing_of_a_full_one", 100, 1, 100, 0},
                      GrantCase{"nothing_past_it", 150, 1, 100, 0}, GrantCase{"nothing_wanted", 10, 0, 100, 0},
                      GrantCase{"no_overflow", UINT64_MAX - 1, UINT64_MAX, UINT64_MAX, 1}),
    [](const ::testing::TestParamInfo<GrantCase>& info) { return std::string(info.param.name); });

struct ShareCase {
    const char* name;
    HoldUse use;  // used, budget, address_used, address_part
    uint64_t wanted, granted;
};

class HoldShareGrant : public ::testing::TestWithParam<ShareCase> {};

TEST_P(HoldShareGrant, Gives) {
    const ShareCase& c = GetParam();
    EXPECT_EQ(hold_share_grant(c.use, c.wanted), c.granted) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Grants, HoldShareGrant,
                         ::testing::Values(ShareCase{"within_both", {0, 100, 0, 25}, 25, 25},
                                           ShareCase{"one_past_the_part", {0, 100, 0, 25}, 26, 25},
                                           ShareCase{"the_part_left", {40, 100, 20, 25}, 10, 5},
                                           ShareCase{"part_full", {40, 100, 25, 25}, 1, 0},
                                           ShareCase{"part_past", {40, 100, 30, 25}, 1, 0},
                                           ShareCase{"budget_shorter_than_the_part", {90, 100, 0, 25}, 20, 10},
                                           ShareCase{"budget_full_part_empty", {100, 100, 0, 25}, 1, 0},
                                           ShareCase{"no_part_budget_alone", {0, 100, 0, UINT64_MAX}, 100, 100}),
                         [](const ::testing::TestParamInfo<ShareCase>& info) { return std::string(info.param.name); });

constexpr uint64_t BUDGET = 1000;

// Each test's budget: what other holds take now, and BUDGET more.
TEST(HoldShare, TakesWholeOrNothing) {
    uint64_t before = hold_budget_used();
    uint64_t budget = before + BUDGET;
    HoldShare a, b;
    EXPECT_TRUE(a.take(600, budget));
    EXPECT_EQ(a.bytes(), 600u);
    EXPECT_FALSE(b.take(401, budget));
    EXPECT_EQ(b.bytes(), 0u);
    EXPECT_TRUE(b.refused());
    EXPECT_TRUE(b.take(400, budget));
    EXPECT_EQ(hold_budget_used(), budget);
    // A share already that large takes nothing more.
    EXPECT_TRUE(a.take(10, budget));
    EXPECT_EQ(a.bytes(), 600u);
    b.release();
    EXPECT_FALSE(b.refused());
    EXPECT_EQ(hold_budget_used(), before + 600);
}

TEST(HoldShare, TakesUpToWhatIsLeft) {
    uint64_t before = hold_budget_used();
    uint64_t budget = before + BUDGET;
    HoldShare a, b;
    EXPECT_EQ(a.take_upto(700, budget), 700u);
    EXPECT_FALSE(a.refused());
    EXPECT_EQ(b.take_upto(200, budget), 200u);
    EXPECT_EQ(b.take_upto(500, budget), 300u);  // grows by what is left
    EXPECT_TRUE(b.refused());
    EXPECT_EQ(b.take_upto(600, budget), 300u);
    EXPECT_EQ(hold_budget_used(), budget);
}

// Shares of one address together stay within its part; another address,
// and a share given back, leave it room again.
TEST(HoldShare, OneAddressHoldsItsPartAtMost) {
    uint64_t before = hold_budget_used();
    uint64_t budget = before + BUDGET;
    HoldShare a, b, other;
    a.bind("192.0.2.1", 300);
    b.bind("192.0.2.1", 300);
    other.bind("192.0.2.2", 300);
    EXPECT_TRUE(a.take(200, budget));
    EXPECT_FALSE(b.take(101, budget));
    EXPECT_EQ(b.take_upto(150, budget), 100u);
    EXPECT_EQ(hold_address_used("192.0.2.1"), 300u);
    EXPECT_TRUE(other.take(300, budget));
    a.give_back();
    EXPECT_TRUE(a.refused());
    EXPECT_EQ(hold_address_used("192.0.2.1"), 100u);
    EXPECT_TRUE(b.take(300, budget));
    b.release();
    EXPECT_EQ(hold_address_used("192.0.2.1"), 0u);
    other.release();
    EXPECT_EQ(hold_budget_used(), before);
}

TEST(HoldShare, GivesEveryByteBackWhenItGoes) {
    uint64_t before = hold_budget_used();
    {
        HoldShare a;
        ASSERT_TRUE(a.take(300, before + BUDGET));
        EXPECT_EQ(hold_budget_used(), before + 300);
    }
    EXPECT_EQ(hold_budget_used(), before);
}

}  // namespace
