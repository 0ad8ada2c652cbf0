// The decode budget: shares taken in turn while they fit, a bounded wait for
// the others, and a share that can never fit refused at once.
#include "pixsieve_budget.h"
#include "eventually.h"
#include <chrono>
#include <future>
#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

const milliseconds SHORT{50};
const milliseconds LONG{10000};

TEST(PixsieveBudget, AShareIsTakenFirstInLineWhenItFitsAndRefusedWhenItNeverCan) {
    struct Case {
        unsigned long long capacity, in_use, bytes;
        bool first_in_line;
        BudgetAnswer answer;
    } cases[] = {
        {100, 0, 100, true, BudgetAnswer::TAKE},
        {100, 40, 60, true, BudgetAnswer::TAKE},
        {100, 41, 60, true, BudgetAnswer::WAIT},
        {100, 0, 10, false, BudgetAnswer::WAIT},  // another asked first
        {100, 0, 101, true, BudgetAnswer::REFUSE},
        {100, 100, 101, false, BudgetAnswer::REFUSE},
        {100, 100, 0, true, BudgetAnswer::TAKE},
        {~0ULL, ~0ULL - 5, 10, true, BudgetAnswer::WAIT},  // no wrap past the capacity
    };
    for (const Case& c : cases)
        EXPECT_EQ(pixsieve_budget_answer(c.capacity, c.in_use, c.bytes, c.first_in_line), c.answer)
            << c.in_use << " + " << c.bytes << " of " << c.capacity;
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
        EXPECT_EQ(budget.in_use(), 100u);
        EXPECT_EQ(budget.waiting(), 0u);
    }
    EXPECT_EQ(budget.in_use(), 0u);
    // Larger than the whole budget: refused without waiting its time out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(budget.take(101, LONG));
    EXPECT_LT(std::chrono::steady_clock::now() - start, LONG / 2);
    EXPECT_EQ(budget.waiting(), 0u);
}

TEST(PixsieveBudget, AWaitingShareIsServedWhenRoomIsGivenBackAndNoLaterOnePassesIt) {
    DecodeBudget budget(100);
    ASSERT_TRUE(budget.take(80, SHORT));
    std::future<bool> large = std::async(std::launch::async, [&] { return budget.take(50, LONG); });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    // Ten bytes would fit beside the 80, but the 50 asked first.
    EXPECT_FALSE(budget.take(10, SHORT));
    EXPECT_EQ(budget.waiting(), 1u);
    budget.give_back(80);
    EXPECT_TRUE(large.get());
    EXPECT_EQ(budget.in_use(), 50u);
    // With the line empty again a share that fits is taken at once.
    EXPECT_TRUE(budget.take(50, milliseconds(0)));
    EXPECT_EQ(budget.in_use(), 100u);
}

TEST(PixsieveBudget, AShareWhoseWaitRanOutLeavesTheLineToTheOnesBehindIt) {
    DecodeBudget budget(100);
    ASSERT_TRUE(budget.take(100, SHORT));
    std::future<bool> first = std::async(std::launch::async, [&] { return budget.take(60, milliseconds(200)); });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    std::future<bool> second = std::async(std::launch::async, [&] { return budget.take(40, LONG); });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
    EXPECT_FALSE(first.get());
    budget.give_back(60);
    EXPECT_TRUE(second.get());
    EXPECT_EQ(budget.in_use(), 80u);
}

}  // namespace
