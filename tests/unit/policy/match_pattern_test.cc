// Rule patterns: plain words searched as text, and plain words anchored at
// the start, must find exactly what the regular-expression engine would,
// case-blind; a text that does not compile is told apart from an empty one.
#include "match_pattern.h"
#include "regexp.h"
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

namespace {

// The engine's own answer for a pattern compiled as rule conditions are.
bool engine_finds(const std::string& pattern, const std::string& value) {
    regex_t* compiled = reg_compile(pattern.c_str(), 1);
    EXPECT_NE(compiled, nullptr) << pattern;
    if (!compiled) return false;
    bool found = reg_exec(compiled, value.c_str()) == 0;
    reg_free(compiled);
    return found;
}

const char* const ANCHORED_PATTERNS[] = {"^x-tracking", "^X-Debug", "^text/html", "^a.c", "^.", "^..", "^ab",
                                         "^application/x-msi", "^ x", "^#a", "^ab\n"};
const char* const ANCHORED_VALUES[] = {"", "x", "a", "ab", "AB", "aB-", "x-tracking", "X-TRACKING-Id",
                                       "xx-tracking", " x-tracking", "x-track", "x-tracking\n", "\nx-tracking",
                                       "abc", "a\nc", "a.c", "AxC", "a\rc", "\n", "\r", "\nab", "ab\n", "AB\nc",
                                       "text/html; charset=utf-8", "TEXT/HTML", "text/htm", "application/x-msi",
                                       "application/x-msdownload", " x", "#a", "x-debug: 1"};

// "^word" patterns are compared with the value's start instead of running
// the engine: over every pair of the table, and over every pair of single
// bytes, the answer must be the engine's.
TEST(MatchPattern, AnchoredWordsFindLikeTheEngine) {
    for (const char* text : ANCHORED_PATTERNS) {
        ASSERT_FALSE(match_pattern_anchored_word(text).empty()) << text;
        MatchPattern pattern(text);
        EXPECT_FALSE(pattern.literal()) << text;
        for (const char* value : ANCHORED_VALUES)
            EXPECT_EQ(pattern.found_in(value), engine_finds(text, value)) << text << " in [" << value << "]";
    }
    for (int letter = 1; letter < 256; letter++) {
        std::string text = std::string("^") + (char)letter;
        if (match_pattern_anchored_word(text).empty()) continue;
        MatchPattern pattern(text);
        for (int first = 1; first < 256; first++) {
            std::string value(1, (char)first);
            ASSERT_EQ(pattern.found_in(value.c_str()), engine_finds(text, value)) << letter << " " << first;
        }
    }
}

// Anything but a plain word after the anchor stays with the engine, and the
// answers a pattern gives its other callers do not change.
TEST(MatchPattern, OnlyPlainAnchoredWordsSkipTheEngine) {
    const char* const engine_only[] = {"^", "x", "^a$", "^a\\.b", "^a*", "^(a)", "a^b", "^^a", "^a|b", "^[a]"};
    for (const char* text : engine_only) EXPECT_EQ(match_pattern_anchored_word(text), "") << text;
    MatchPattern anchored("^x-tracking");
    EXPECT_FALSE(anchored.broken());
    EXPECT_EQ(anchored.required_word(), "x-tracking");
    EXPECT_FALSE(anchored.found_in(nullptr));
    MatchPattern copy = anchored;
    EXPECT_TRUE(copy.found_in("X-Tracking-Id"));
}

}  // namespace
