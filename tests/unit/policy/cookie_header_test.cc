// The cookie header model: what a value parses to, and what it builds back
// to, including the flag attributes a rebuilt Set-Cookie line must keep.
#include "cookie_header.h"
#include <gtest/gtest.h>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One row of the parse table: the raw value, the fields the parser must fill from it, and the text
// Build must return. The built text is listed separately because it often differs from the input:
// empty segments vanish, attributes move behind the pairs, and their names come out in lower case.
struct ParseCase {
    const char* value;
    Pairs pairs;
    const char* domain;
    const char* path;
    int version;
    bool expires_set;
    const char* built;
};

}  // namespace

// Rows worth tracing: "a=" has no value and leaves no pair, and "path=/" fills path yet builds to
// nothing because no pair is there to carry it. An expiry that does not parse, "tomorrow", stays
// as an ordinary pair, while "version=abc" leaves version at 0, which Build omits. A repeated
// attribute keeps its last value.
TEST(CookieHeader, ParsesAndBuilds) {
    const ParseCase cases[] = {
        {"a=1; b=2", {{"a", "1"}, {"b", "2"}}, "", "", 0, false, "a=1; b=2"},
        {"a=1;;b=2", {{"a", "1"}, {"b", "2"}}, "", "", 0, false, "a=1; b=2"},
        {"q=a=b", {{"q", "a=b"}}, "", "", 0, false, "q=a=b"},
        {"a=", {}, "", "", 0, false, ""},
        {"path=/", {}, "", "/", 0, false, ""},
        {"", {}, "", "", 0, false, ""},
        {"x=1; Version=1; Expires=Wed, 09-Jun-2021 10:18:14 GMT; Path=/p; Domain=shop",
         {{"x", "1"}},
         "shop",
         "/p",
         1,
         true,
         "x=1; domain=shop; path=/p; expires=Wed, 09-Jun-2021 10:18:14 GMT; version=1"},
        {"x=1; expires=Wed, 09 Jun 2021 10:18:14 GMT",
         {{"x", "1"}},
         "",
         "",
         0,
         true,
         "x=1; expires=Wed, 09-Jun-2021 10:18:14 GMT"},
        {"x=1; expires=tomorrow", {{"x", "1"}, {"expires", "tomorrow"}}, "", "", 0, false, "x=1; expires=tomorrow"},
        {"$Version=1; a=b; $Path=/", {{"a", "b"}}, "", "/", 1, false, "a=b; path=/; version=1"},
        {"\ta=1", {{"\ta", "1"}}, "", "", 0, false, "\ta=1"},
        {"a=1; domain=x; DOMAIN=y", {{"a", "1"}}, "y", "", 0, false, "a=1; domain=y"},
        {"Max-Age=3600; s=1", {{"Max-Age", "3600"}, {"s", "1"}}, "", "", 0, false, "Max-Age=3600; s=1"},
        {"v=1; version=abc", {{"v", "1"}}, "", "", 0, false, "v=1"},
        {"v=1; version= -2", {{"v", "1"}}, "", "", -2, false, "v=1; version=-2"},
    };
    for (const ParseCase& c : cases) {
        CookieHeader cookie(c.value);
        // Streaming the input names the failing row, since EXPECT lets the loop go on to the rest.
        EXPECT_EQ(cookie.pairs, c.pairs) << c.value;
        EXPECT_EQ(cookie.domain, c.domain) << c.value;
        EXPECT_EQ(cookie.path, c.path) << c.value;
        EXPECT_EQ(cookie.version, c.version) << c.value;
        EXPECT_EQ(cookie.expires_set, c.expires_set) << c.value;
        EXPECT_EQ(cookie.Build(), c.built) << c.value;
    }
}

// Words without "=" are kept as flags and written last. SameSite=Strict has a value, so it is a
// pair and moves ahead of Secure. Blanks before a flag go, blanks after it stay, and flags without
// any pair build to an empty line.
TEST(CookieHeader, RebuiltLineKeepsItsFlags) {
    const struct {
        const char* value;
        const char* built;
    } cases[] = {
        {"SID=x; path=/; secure; HttpOnly", "SID=x; path=/; secure; HttpOnly"},
        {"SID=x; Secure; SameSite=Strict", "SID=x; SameSite=Strict; Secure"},
        {"a=1;  partitioned ; b=2", "a=1; b=2; partitioned "},
        {"secure; HttpOnly", ""},
        {"a=1; ;  ;", "a=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(CookieHeader(c.value).Build(), c.built) << c.value;
}

TEST(CookieHeader, CallerBuiltRecord) {
    CookieHeader cookie;
    cookie.pairs.emplace_back("login", "V");
    cookie.path = "/";
    // Zeroes every tm field, so the ones not assigned below are not left indeterminate.
    cookie.expires = {};
    // struct tm counts years from 1900, months from 0 and weekdays from Sunday as 0, so 126, 11
    // and 4 stand for 2026, December and Thursday.
    cookie.expires.tm_year = 2026 - 1900;
    cookie.expires.tm_mon = 11;
    cookie.expires.tm_mday = 17;
    cookie.expires.tm_wday = 4;
    cookie.expires.tm_hour = 14;
    cookie.expires.tm_min = 5;
    cookie.expires.tm_sec = 9;
    cookie.expires_set = true;
    cookie.flags = {"HttpOnly"};
    EXPECT_EQ(cookie.Build(), "login=V; path=/; expires=Thu, 17-Dec-2026 14:05:09 GMT; HttpOnly");
    // A path and a version are set but no pair, so Build must return the empty text and not a line
    // of bare attributes.
    CookieHeader empty;
    empty.path = "/";
    empty.version = 1;
    EXPECT_EQ(empty.Build(), "");
}
