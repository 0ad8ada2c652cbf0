// The compiled patterns of redirect and rewrite rules: a copied rule owns a
// pattern of its own that still matches when the original is gone, and an
// empty or broken text stays absent in the copy too; the letters a pattern
// requires are in every subject the engine matches.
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

// A subject without the required letters must be one the engine does not
// match, over every pair of the table; and the usual rule shapes do get
// letters, or the walk would gain nothing.
TEST(RulePattern, RequiredWordIsInEverySubjectTheEngineMatches) {
    const std::pair<const char*, const char*> patterns[] = {
        {"^http://old-site-0\\.example/(.*)$", "http://old-site-"},
        {"^/old/(.*)$", "/old"},
        {"abc", "abc"},
        {"a.c", "a.c"},
        {"ab?c", "a"},
        {"ab*", "a"},
        {"ab{0}c", "a"},
        {"ab c", "a"},
        {"ab\\Q\\E?", "a"},
        {"ab\\E?", "a"},
        {"ab(?#x)?", ""},
        {"abc#x\n?", ""},
        {"x|abc", ""},
        {"ab(c|d)", ""},
        {"a?", ""},
        {"^", ""},
        {"(?i)abc", ""},
        {"ab\x85?", "a"},
        {"^.abc", ".abc"},
    };
    const char* const subjects[] = {"",         "a",        "ab",         "abc",       "ABC",
                                    "xAbCx",    "a\nc",     "a.c",        "axc",       "ac",
                                    "abd",      "x",        "/old/page",  "/OLD/",     "x\n/old/a",
                                    "ab\x85",   "ab c",     "http://old-site-0.example/a",
                                    "HTTP://OLD-SITE-0.EXAMPLE/", "http://127.0.0.1/plain/1k", "\nabc",
                                    "x\nhttp://old-site-0.example/a", "x/old/a", "x\n\nABC"};
    for (const auto& p : patterns) {
        RuleSubNeed need = rule_sub_need(p.first);
        EXPECT_EQ(need.word, p.second) << p.first;
        EXPECT_EQ(need.line_start, p.first[0] == '^') << p.first;
        SubPatternPtr compiled = rule_sub_compile(p.first);
        ASSERT_TRUE(compiled) << p.first;
        for (const char* subject : subjects) {
            if (rule_sub_may_match(need, subject)) continue;
            std::string text = subject;
            MatchPtr match(reg_sub_exec(compiled.get(), &text[0]));
            EXPECT_EQ(match, nullptr) << p.first << " matched [" << subject << "] without [" << need.word << "]";
        }
    }
    // The anchor is kept: the letters must open a line, not just be there.
    RuleSubNeed anchored = rule_sub_need("^/old/(.*)$");
    EXPECT_FALSE(rule_sub_may_match(anchored, "x/old/a"));
    EXPECT_TRUE(rule_sub_may_match(anchored, "x\n/OLD/a"));
}

}  // namespace
