// The compiled patterns of redirect and rewrite rules: a copied rule owns a
// pattern of its own that still matches when the original is gone, and an
// empty or broken text stays absent in the copy too.
#include "rule_pattern.h"
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

TEST(RulePattern, ACopyCompilesItsOwnAndOutlivesTheOriginal) {
    auto original = std::make_unique<RuleSubPattern>("^/old/(.*)$");
    RuleSubPattern copy(*original);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), original->get());
    original.reset();
    std::string subject = "/old/page";
    MatchPtr match(reg_sub_exec(copy.get(), &subject[0]));
    EXPECT_NE(match, nullptr);

    auto condition = std::make_unique<RuleCondPattern>("text/html");
    RuleCondPattern condition_copy(*condition);
    EXPECT_NE(condition_copy.get(), condition->get());
    condition.reset();
    EXPECT_EQ(reg_exec(condition_copy.get(), "TEXT/HTML; charset=utf-8"), 0);
}

TEST(RulePattern, EmptyAndBrokenTextsStayAbsentInCopies) {
    for (const char* text : {"", "(unclosed"}) {
        RuleSubPattern pattern{std::string(text)};
        RuleSubPattern copy(pattern);
        EXPECT_FALSE(pattern) << text;
        EXPECT_FALSE(copy) << text;
    }
}

}  // namespace
