// Rule patterns: plain words searched as text must find exactly what the
// regular-expression engine would, case-blind and anywhere; a text that does
// not compile is told apart from an empty one.
#include "match_pattern.h"
#include <gtest/gtest.h>
#include <string>

namespace {

struct PatternCase {
    const char* pattern;
    const char* value;
    bool found;
};

TEST(MatchPattern, FindsLikeTheEngine) {
    static const std::string long_text = std::string(5000, 'x') + "long";
    const PatternCase cases[] = {
        {"bad", "www.BAD.example", true},
        {"bad.example", "www.bad.example", true},
        {"bad.example", "www.badxexample", true},  // the dot stands for any character
        {"bad.example", "www.bad\nexample", false},
        {"bad.example", "bad.exampl", false},
        {"^www\\.", "www.site", true},
        {"^www\\.", "xwww.site", false},
        {"(ads|track)er", "tracker.net", true},
        {"/b[a-z]d", "/B1D/x", false},
        {"/b[a-z]d", "/Bed/x", true},
        {"long", long_text.c_str(), true},
    };
    for (const PatternCase& c : cases) {
        MatchPattern pattern(c.pattern);
        EXPECT_EQ(pattern.found_in(c.value), c.found) << c.pattern << " in " << c.value;
        EXPECT_FALSE(pattern.broken()) << c.pattern;
    }
}

TEST(MatchPattern, EmptyBrokenAndNullAreTold) {
    MatchPattern empty("");
    EXPECT_TRUE(empty.empty());
    EXPECT_FALSE(empty.broken());
    MatchPattern broken("bad(");
    EXPECT_TRUE(broken.broken());
    EXPECT_FALSE(broken.found_in("bad("));
    EXPECT_FALSE(MatchPattern("x").found_in(nullptr));
    MatchPattern copy = broken;
    EXPECT_TRUE(copy.broken());
    MatchPattern copied = MatchPattern("a+b");
    MatchPattern again = copied;
    EXPECT_TRUE(again.found_in("xaab"));
}

}  // namespace

namespace {

// The word a pattern requires must be in every text the pattern finds.
TEST(MatchPattern, RequiredWordIsInEveryMatch) {
    const std::pair<const char*, const char*> cases[] = {
        {"ads.example", "ads.example"},
        {"^/ads/banner\\.gif", "/ads/banner"},
        {"colou?r", "colo"},
        {"ab*c", "a"},
        {"abc+d", "abc"},
        {"(a|b)cde", ""},
        {"x|longword", ""},
        {"[0-9]+ads", ""},
        {"bad(", ""},
        {"/banner\\.(gif|png)", "/banner"},
        {"/ad[|]x|y", ""},
        {"/ad(s)|y", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(MatchPattern(c.first).required_word(), c.second) << c.first;
}

}  // namespace
