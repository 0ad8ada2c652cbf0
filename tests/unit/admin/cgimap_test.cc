// The form-argument map: query strings and posted bodies, hostile ones too,
// and reading numbers out of it.
#include "cgimap.h"
#include "log.h"
#include "settings.h"
#include <gtest/gtest.h>

namespace {

struct ParseCase {
    const char* text;
    std::map<std::string, std::string> expected;
};

}  // namespace

TEST(CGIMap, ParsesArgumentTexts) {
    const ParseCase cases[] = {
        {"a=1&b=2&a=3", {{"a", "3"}, {"b", "2"}}},
        {"x=1=2", {{"x=1", "2"}}},
        {"flag&y=5", {{"y", "5"}}},
        {"name=J%20D+E", {{"name", "J D E"}}},
        {"=v&k=", {{"", "v"}, {"k", ""}}},
        {"flag", {}},
        {"", {}},
        {"&&&", {}},
        {"a%3Db=c%26d", {{"a=b", "c&d"}}},
        // A zero byte stays in the value (for the form reading to refuse),
        // whether written as one or as an escape that is no number.
        {"p=%zz%4", {{"p", std::string("\0\x04", 2)}}},
        {"nul=ab%00cd", {{"nul", std::string("ab\0cd", 5)}}},
        {"nul=%00", {{"nul", std::string(1, '\0')}}},
    };
    for (const ParseCase& c : cases) {
        CGIMap form(c.text);
        std::map<std::string, std::string> parsed(form.begin(), form.end());
        EXPECT_EQ(parsed, c.expected) << c.text;
    }
    CGIMap none(nullptr);
    EXPECT_TRUE(none.empty());
}

TEST(CGIMap, MissingArgumentReadsAsEmpty) {
    CGIMap form("a=1");
    EXPECT_EQ(form["missing"], "");
    EXPECT_EQ(form["a"], "1");
}

TEST(CGIMap, LogsNamesButNeverValues) {
    // Debug lines skip the in-memory buffer; the foreground copy shows them.
    int saved_level = loglevel, saved_daemonize = daemonize;
    loglevel = LOG_DEBUG | LOG_REQUEST;
    daemonize = 0;
    testing::internal::CaptureStdout();
    CGIMap form("username=admin&password=s3cret&evil%0Aname=x");
    std::string out = testing::internal::GetCapturedStdout();
    loglevel = saved_level;
    daemonize = saved_daemonize;
    EXPECT_NE(out.find("cgi arguments: "), std::string::npos) << out;
    EXPECT_NE(out.find("password"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    EXPECT_EQ(out.find("admin"), std::string::npos) << out;
    EXPECT_NE(out.find("evil?name"), std::string::npos) << out;
}

TEST(CGIMap, LongHostileTextIsParsedWhole) {
    std::string text;
    for (int i = 0; i < 20000; i++) text += "k" + std::to_string(i) + "=%41&&=&";
    CGIMap form(text.c_str());
    EXPECT_EQ(form.size(), 20001u);
    EXPECT_EQ(form["k19999"], "A");
}

TEST(CGIMap, XatoiReadsFormNumbers) {
    const struct {
        const char* text;
        int expected;
    } cases[] = {{"", -1}, {"0", 0}, {"42", 42}, {"-7", -7}, {"12abc", 12}, {"abc", 0}, {" 5", 5}};
    for (const auto& c : cases) EXPECT_EQ(xatoi(c.text), c.expected) << c.text;
}
