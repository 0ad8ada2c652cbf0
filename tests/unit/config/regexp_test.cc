/*
 * Exercises two layers over the pattern library: reg_compile with reg_exec for plain yes-or-no
 * matching, and the reg_sub calls, which also record groups and expand templates. A substitution
 * goes from reg_sub_compile through reg_sub_exec to reg_sub_parse, and the pattern, the match and
 * the expanded text are released separately. reg_replace repeats that work over a whole Filebuf
 * and returns the number of replacements. Compiled patterns are shared between threads, while
 * match records belong to the thread that asked for them.
 */
#include "filebuf.h"
#include "fatal_death.h"
#include "regexp.h"
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// The fatal-assertion path ends the process through its orderly exit, not a
// crash or a signal.

typedef std::map<std::string, std::string> Variables;

// Built from the stored size, not up to a NUL, so bytes after an embedded NUL take part in the
// comparison. A buffer without data reads as empty.
std::string contents(const Filebuf& buffer) { return std::string(buffer.data ? buffer.data : "", buffer.size); }

// Matches the pattern against the subject and expands the template for it.
std::string substitute(const char* pattern, const char* subject, const char* templ, Variables& variables) {
    regex_sub_t* sub = reg_sub_compile(pattern, 0);
    if (!sub) return "<no pattern>";
    // The copy gives reg_sub_exec a writable char pointer, which the const subject cannot.
    std::string text(subject);
    regmatch_sub_t* match = reg_sub_exec(sub, &text[0]);
    std::string result = "<no match>";
    if (match) {
        // The expanded text belongs to the caller and goes back through free(), whereas the match
        // has its own release call. The variables are passed by reference because expansion can
        // add entries to them.
        char* expanded = reg_sub_parse(match, templ, variables);
        result = expanded;
        free(expanded);
        reg_sub_match_free(match);
    }
    reg_sub_free(sub);
    return result;
}

}  // namespace

TEST(RegCompile, MatchesAnywhereAndCaseInsensitively) {
    struct Case { const char* pattern; int flags; const char* text; bool matches; };
    const Case cases[] = {
        {"^www\\.example\\.com$", 1, "WWW.Example.COM", true},
        {"^www\\.example\\.com$", 0, "WWW.Example.COM", false},
        {"^www\\.example\\.com$", 0, "www.example.com", true},
        {"ads?", 1, "http://host/ADS/banner.gif", true},
        {"ads?", 1, "http://host/banner.gif", false},
        {"image/(gif|png)", 1, "Image/PNG", true},
        {"^$", 1, "", true},
    };
    for (const Case& c : cases) {
        regex_t* re = reg_compile(c.pattern, c.flags);
        ASSERT_NE(re, nullptr) << c.pattern;
        // Zero means a match, as with regexec, so the result must not be used directly as a truth
        // value.
        EXPECT_EQ(reg_exec(re, c.text) == 0, c.matches) << c.pattern << " on " << c.text;
        reg_free(re);
    }
}

TEST(RegCompile, InvalidPatternGivesNull) {
    EXPECT_EQ(reg_compile("(unbalanced", 1), nullptr);
    EXPECT_EQ(reg_compile(nullptr, 1), nullptr);
    // A missing pattern or a missing text counts as "no match", so a caller can pass on a failed
    // compile without checking it first. reg_free below is stricter and ends the process on null.
    EXPECT_NE(reg_exec(nullptr, "text"), 0);
    regex_t* re = reg_compile("x", 1);
    EXPECT_NE(reg_exec(re, nullptr), 0);
    reg_free(re);
}

TEST(RegCompileDeathTest, FreeingNullIsAnAssertion) {
    // The threadsafe style runs the test binary again for the child process instead of carrying on
    // from a plain fork. GoogleTest restores its flags after the test, so the setting does not
    // reach the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_FATAL("regexp", "reg_free", reg_free(nullptr));
}

TEST(RegSub, TemplateExpansion) {
    struct Case { const char* what; const char* templ; const char* result; };
    const Case cases[] = {
        {"groups in any order", "$2-$1", "bbb-aa"},
        {"whole match", "[$0]", "[aabbb]"},
        {"doubled dollar", "$$1", "$1"},
        {"dollar and another character", "a$xb", "ab"},
        {"group beyond the match's count", "<$3>", "<>"},
        {"lone dollar at the end", "cost$", "cost$"},
        {"escapes", "\\a\\e\\f\\n\\r\\t\\\\\\q", "\a\x1b\f\n\r\t\\q"},
        {"backslash at the end", "x\\", "x"},
        {"escaped dollar is not a reference", "\\$1", "$1"},
        {"empty template", "", ""},
        {"plain text", "plain", "plain"},
    };
    for (const Case& c : cases) {
        Variables variables;
        // The match starts at the second character of "xaabbby", giving $0 = "aabbb", $1 = "aa"
        // and $2 = "bbb". A dollar before a character that names no group vanishes together with
        // that character, but a dollar at the very end stays.
        EXPECT_EQ(substitute("(a+)(b+)", "xaabbby", c.templ, variables), c.result) << c.what;
    }
}

TEST(RegSub, TenGroupsAndBeyondNine) {
    Variables variables;
    const char* pattern = "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)";
    EXPECT_EQ(substitute(pattern, "abcdefghijk", "$9$0", variables), "iabcdefghijk");
    // In ASCII ':' and ';' follow '9', so counting on from '0' they stand for 10 and 11.
    EXPECT_EQ(substitute(pattern, "abcdefghijk", "$:$;", variables), "jk");  // groups 10 and 11
}

TEST(RegSub, UnmatchedGroupInsideTheRangeIsEmpty) {
    Variables variables;
    // Group 1 takes no part in the match but lies below group 2, which does, so it has a slot
    // without text. It must expand to nothing.
    EXPECT_EQ(substitute("(x)?(b)", "ab", "[$1|$2]", variables), "[|b]");
}

TEST(RegSub, RequestVariablesExpandFirst) {
    // Variables are replaced in one pass before the dollar references. REF therefore yields "$2"
    // and then "bbb", while the text that AT brings in is not searched for variables again.
    Variables variables{{"USER", "bob"}, {"REF", "$2"}, {"AT", "@USER@"}};
    EXPECT_EQ(substitute("(a+)(b+)", "aabbb", "@USER@:$1", variables), "bob:aa");
    EXPECT_EQ(substitute("(a+)(b+)", "aabbb", "@REF@", variables), "bbb");  // a value's references expand too
    EXPECT_EQ(substitute("(a+)(b+)", "aabbb", "@AT@", variables), "@USER@");  // only once
    EXPECT_EQ(substitute("(a+)(b+)", "aabbb", "me@@host", variables), "me@host");
    EXPECT_EQ(substitute("(a+)(b+)", "aabbb", "x@NOPE@y", variables), "xy");
    // An unknown name is added to the caller's map with an empty value. The count has to be
    // checked before the lookup below, because operator[] would itself create the entry.
    EXPECT_EQ(variables.count("NOPE"), 1u);
    EXPECT_EQ(variables["NOPE"], "");
    // After "@USER@" is replaced, the last "@" has no partner and is dropped while the "B" stays.
    EXPECT_EQ(substitute("(a+)(b+)", "aabbb", "@USER@B@", variables), "bobB");
}

TEST(RegSub, MatchRecord) {
    regex_sub_t* sub = reg_sub_compile("b+", 0);
    ASSERT_NE(sub, nullptr);
    char subject[] = "aabbbc";
    regmatch_sub_t* match = reg_sub_exec(sub, subject);
    ASSERT_NE(match, nullptr);
    // Offsets count from the start of the subject and the end is one past the match: "bbb" in
    // "aabbbc" covers 2 to 5. The count includes the whole match, so a pattern without groups
    // gives 1, and the substring list ends with a null entry.
    EXPECT_EQ(match->start, 2);
    EXPECT_EQ(match->end, 5);
    EXPECT_EQ(match->count, 1);
    EXPECT_STREQ(match->substrings[0], "bbb");
    EXPECT_EQ(match->substrings[1], nullptr);
    reg_sub_match_free(match);
    char other[] = "aac";
    EXPECT_EQ(reg_sub_exec(sub, other), nullptr);
    reg_sub_free(sub);
}

TEST(RegSub, GroupLimit) {
    std::string fifteen, sixteen;
    for (int i = 0; i < 15; i++) fifteen += "(.)";
    sixteen = fifteen + "(.)";
    std::string subject(20, 'z');
    regex_sub_t* sub = reg_sub_compile(fifteen.c_str(), 0);
    regmatch_sub_t* match = reg_sub_exec(sub, &subject[0]);
    ASSERT_NE(match, nullptr);
    // Fifteen groups and the whole match fill 16 entries. One group more still compiles, but
    // running it returns null although the subject would match, so a null result does not always
    // mean that the text differs.
    EXPECT_EQ(match->count, 16);
    reg_sub_match_free(match);
    reg_sub_free(sub);
    sub = reg_sub_compile(sixteen.c_str(), 0);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(reg_sub_exec(sub, &subject[0]), nullptr);
    reg_sub_free(sub);
}

TEST(RegSub, InvalidPatternGivesNull) {
    EXPECT_EQ(reg_sub_compile("(a+", 15), nullptr);
    EXPECT_EQ(reg_sub_compile(nullptr, 0), nullptr);
}

TEST(RegSub, OptionBitsWithoutACounterpartRefuseThePattern) {
    EXPECT_EQ(reg_sub_compile("a", 0x4000000), nullptr);
}

// Machine-code matching has a small fixed stack; a long subject must still
// match rather than read as "no match".
TEST(RegMatch, LongSubjectsMatchBeyondTheJitStack) {
    std::string subject = std::string(20000, 'a') + "c";
    regex_t* re = reg_compile("(a|b)*c", 1);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(reg_exec(re, subject.c_str()), 0);
    reg_free(re);
    regex_sub_t* sub = reg_sub_compile("(a|b)*c", 0);
    ASSERT_NE(sub, nullptr);
    regmatch_sub_t* match = reg_sub_exec(sub, &subject[0]);
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(match->start, 0);
    EXPECT_EQ(match->end, 20001);
    // The count is the whole match plus one group. A repeated group keeps its last round, here the
    // final "a" before the "c".
    EXPECT_EQ(match->count, 2);
    EXPECT_STREQ(match->substrings[1], "a");
    reg_sub_match_free(match);
    reg_sub_free(sub);
}

// Rules are compiled once and tested by every worker at the same time.
TEST(RegMatch, OnePatternServesManyThreadsAtOnce) {
    regex_t* re = reg_compile("(a|b)*c$", 1);
    regex_sub_t* sub = reg_sub_compile("(a|b)*(c)$", 0);
    ASSERT_TRUE(re && sub);
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; t++) {
        // The thread number is captured by value because the loop goes on changing it. The
        // patterns and the counter are captured by reference, which holds because the threads are
        // joined before those are released.
        workers.emplace_back([&, t] {
            // Lengths differ by thread, from 10001 to 17001 bytes, so an end offset that leaked
            // from another thread's match would show up. The capital "C" suits the caseless
            // pattern, and the case-sensitive one gets the lower-case copy.
            std::string subject = std::string(10000 + t * 1000, 'a') + "C";
            std::string lower = subject.substr(0, subject.size() - 1) + "c";
            for (int i = 0; i < 50; i++) {
                if (reg_exec(re, subject.c_str()) != 0) wrong++;
                if (reg_exec(re, "ad") == 0) wrong++;
                regmatch_sub_t* match = reg_sub_exec(sub, &lower[0]);
                if (!match || match->end != (int)lower.size() || match->count != 3) wrong++;
                reg_sub_match_free(match);
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(wrong.load(), 0);
    reg_free(re);
    reg_sub_free(sub);
}

TEST(RegReplace, GlobalReplacement) {
    struct Case {
        const char* what;
        const char* pattern;
        int options;
        std::string input;
        const char* templ;
        std::string output;
        int count;
    };
    // After an empty match one byte is copied and the search moves on. "b*" on "abc" matches empty
    // at 0, "b" at 1, empty at 2 and empty at the end, giving "-a--c-" and a count of 4. Each
    // search begins a fresh subject where the last one stopped, so "^a" hits both letters of
    // "aab". Matching stops at a NUL, yet the bytes behind it are kept, which is why that row
    // spells out its length of 5.
    const Case cases[] = {
        {"every match", "b", 0, "abcb", "x", "axcx", 2},
        {"no match keeps the bytes", "z", 0, "abcb", "x", "abcb", 0},
        {"NULL template removes", "b", 0, "abcb", nullptr, "ac", 2},
        {"empty template removes", "b", 0, "abcb", "", "ac", 2},
        {"groups per match", "(\\w+)=(\\w+)", 0, "a=1&bb=22", "$2=$1", "1=a&22=bb", 2},
        {"caseless, multiline, dotall, extended", "b . c # comment", 15, "xB\ncy", "-", "x-y", 1},
        {"document type declaration removed", "<!DOCTYPE[^\\]]*\\]>", 1,
         "<?xml?><!doctype r [<!ENTITY e \"v\">]><r/>", nullptr, "<?xml?><r/>", 1},
        {"empty matches step over one byte", "x*", 0, "abc", "-", "-a-b-c-", 4},
        {"empty and non-empty matches", "b*", 0, "abc", "-", "-a--c-", 4},
        {"match at the end then the empty end", "c*", 0, "abc", "-", "-a-b--", 4},
        {"empty buffer", "x*", 0, "", "-", "-", 1},
        {"stops at a NUL, keeps what follows", "b", 0, std::string("ab\0cb", 5), "x", std::string("ax\0cb", 5), 1},
        {"start anchor holds at every search position", "^a", 0, "aab", "x", "xxb", 2},
        {"whole buffer removed", ".+", 0, "abc", nullptr, "", 1},
    };
    for (const Case& c : cases) {
        regex_sub_t* sub = reg_sub_compile(c.pattern, c.options);
        ASSERT_NE(sub, nullptr) << c.what;
        Filebuf buffer;
        buffer.Add(c.input.data(), (unsigned)c.input.size());
        Variables variables;
        // The buffer is rewritten in place, so its contents are read after this call.
        EXPECT_EQ(reg_replace(&buffer, sub, c.templ, variables), c.count) << c.what;
        EXPECT_EQ(contents(buffer), c.output) << c.what;
        reg_sub_free(sub);
    }
}

TEST(RegReplace, TemplateSeesRequestVariables) {
    regex_sub_t* sub = reg_sub_compile("host=(\\w+)", 0);
    Filebuf buffer;
    std::string input = "host=alpha;host=beta";
    buffer.Add(input.data(), (unsigned)input.size());
    Variables variables{{"PROXY", "gw"}};
    EXPECT_EQ(reg_replace(&buffer, sub, "host=@PROXY@/$1", variables), 2);
    EXPECT_EQ(contents(buffer), "host=gw/alpha;host=gw/beta");
    reg_sub_free(sub);
}

TEST(RegReplace, LargeBodyWithManyMatches) {
    regex_sub_t* sub = reg_sub_compile("a", 0);
    std::string input(200000, 'a');
    Filebuf buffer;
    buffer.Add(input.data(), (unsigned)input.size());
    Variables variables;
    // The output is twice the size of the input, so it cannot fit in the space the original bytes
    // took.
    EXPECT_EQ(reg_replace(&buffer, sub, "bc", variables), 200000);
    EXPECT_EQ(buffer.size, 400000u);
    reg_sub_free(sub);
}
