// The budget of held request bodies: what a grant gives, within the budget
// and the part of it one client address may hold, a share taken whole or as
// far as the budget goes, and every byte given back when it goes.
#include "hold_share.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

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

// A holder measured past its grace comes slower than a rate when its bytes
// over its time fall below it; one not measured yet never does.
TEST(HoldGiveWay, SlowerThanTheRate) {
    struct Case {
        const char* name;
        HolderFacts holder;  // bytes, same_address, came, measured_ms
        bool slower;
    };
    const Case cases[] = {
        {"not measured yet", {100, false, 0, 0}, false},
        {"just below", {100, false, 9999, 10000}, true},
        {"at the rate", {100, false, 10000, 10000}, false},
        {"above it", {100, false, 20000, 10000}, false},
        {"nothing came", {100, false, 0, 1}, true},
        {"no overflow on a long hold", {100, false, UINT64_MAX / 2, INT64_MAX / 2}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(hold_slower_than(c.holder, 1000), c.slower) << c.name;
}

// Who gives way to a new body, at a give-way rate of 1000 bytes a second:
// holders measured slower than it, slowest first, the asking address's own
// for its part, then any for the budget; none when none need to or when
// all that may would not make room.
TEST(HoldGiveWay, WhoGivesWay) {
    const HolderFacts slow_here{400, true, 1000, 10000};    // 100 B/s, the asking address
    const HolderFacts slower_here{400, true, 500, 10000};   // 50 B/s
    const HolderFacts slow_there{400, false, 2000, 10000};  // 200 B/s, another address
    const HolderFacts slowest_there{400, false, 0, 10000};  // nothing came
    const HolderFacts fast_there{400, false, 50000, 10000}; // 5000 B/s
    const HolderFacts new_there{400, false, 0, 0};          // within its grace
    struct Case {
        const char* name;
        HoldUse use;  // used, budget, address_used, address_part
        uint64_t wanted;
        std::vector<HolderFacts> holders;
        std::vector<size_t> give_way;
    };
    const Case cases[] = {
        {"room enough: nobody", {400, 1000, 0, 600}, 600, {slow_there}, {}},
        {"budget short: the slowest of all", {1000, 1000, 0, 600}, 300, {slow_there, slowest_there, fast_there}, {1}},
        {"budget short: as many as it takes, slowest first", {1000, 1000, 0, 1000}, 700,
         {slow_there, slowest_there, fast_there}, {1, 0}},
        {"never one at or above the rate", {800, 1000, 0, 600}, 600, {fast_there, new_there}, {}},
        {"never one within its grace", {800, 1000, 0, 600}, 600, {new_there}, {}},
        {"all that may would not make room: none", {1200, 1000, 0, 1000}, 900, {slow_there, fast_there, fast_there},
         {}},
        {"part full: only its own address, slowest first", {800, 2000, 800, 800}, 300,
         {slowest_there, slow_here, slower_here}, {2}},
        {"part full and its own too fast: none, however slow the others", {800, 2000, 800, 800}, 300,
         {slowest_there, HolderFacts{800, true, 50000, 10000}}, {}},
        {"part and budget short: its own first, then the slowest of the rest", {2000, 2000, 400, 1000}, 900,
         {slow_here, slowest_there, slow_there}, {0, 1, 2}},
        {"part short and freed, budget short: its own cover both", {1000, 1000, 800, 800}, 300,
         {slow_there, slower_here, slow_here}, {1}},
        {"part short past what its own hold: none", {400, 10000, 400, 800}, 900, {slow_here, slowest_there}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(hold_give_way(c.use, c.wanted, c.holders, 1000), c.give_way) << c.name;
}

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

// A new body's take has a holder slower than the rate give way: that
// share is empty, refused and marked, its bytes the new body's; a body held
// already, or a take without a rate, has nobody give way; a holder above
// the rate, or of another address when an address's part is full, keeps
// its share.
TEST(HoldShare, SlowHoldersGiveWayToANewBody) {
    uint64_t before = hold_budget_used();
    uint64_t budget = before + BUDGET;
    HoldShare slow, fast, mine, next;
    slow.bind("192.0.2.1", BUDGET);
    fast.bind("192.0.2.2", BUDGET);
    mine.bind("192.0.2.3", BUDGET);
    next.bind("192.0.2.3", BUDGET);
    ASSERT_TRUE(slow.take(400, budget));
    ASSERT_TRUE(fast.take(400, budget));
    slow.pace_note(1000, 10000);    // 100 bytes a second
    fast.pace_note(100000, 10000);  // 10,000 bytes a second
    EXPECT_FALSE(mine.take(300, budget));  // no rate: nobody gives way
    mine.release();
    ASSERT_TRUE(mine.take(100, budget, 1000));
    EXPECT_FALSE(mine.take(300, budget, 1000));  // held already: it grows into what is left
    EXPECT_FALSE(slow.given_way());
    EXPECT_TRUE(next.take(300, budget, 1000));
    EXPECT_TRUE(slow.given_way());
    EXPECT_TRUE(slow.refused());
    EXPECT_EQ(slow.bytes(), 0u);
    EXPECT_FALSE(fast.given_way());
    EXPECT_EQ(hold_address_used("192.0.2.1"), 0u);
    EXPECT_EQ(hold_address_used("192.0.2.3"), 400u);
    EXPECT_EQ(hold_budget_used(), before + 800);
    // Nobody slow is left: the next new body is refused.
    HoldShare last;
    EXPECT_FALSE(last.take(300, budget, 1000));
    EXPECT_TRUE(fast.bytes() == 400u && !fast.given_way());
    // A share given way is whole again once released for its next request.
    slow.release();
    EXPECT_FALSE(slow.given_way());
    EXPECT_FALSE(slow.refused());
}

// When an address's part is full, only that address's slow holders give
// way to its new body, however slow the others.
TEST(HoldShare, AFullPartHasOnlyItsOwnAddressGiveWay) {
    uint64_t before = hold_budget_used();
    uint64_t budget = before + BUDGET;
    HoldShare other, own, asking;
    other.bind("192.0.2.1", 500);
    own.bind("192.0.2.2", 500);
    asking.bind("192.0.2.2", 500);
    ASSERT_TRUE(other.take(300, budget));
    ASSERT_TRUE(own.take(500, budget));
    other.pace_note(0, 10000);
    own.pace_note(5000, 10000);  // 500 bytes a second
    EXPECT_TRUE(asking.take(200, budget, 1000));
    EXPECT_TRUE(own.given_way());
    EXPECT_FALSE(other.given_way());
    EXPECT_EQ(hold_address_used("192.0.2.2"), 200u);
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
