#include "status_line.h"
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace {

// What the C library's scanf makes of the same line, the reference.
StatusLineScan reference(const char* line) {
    StatusLineScan scan;
    char protocol[11], major, minor;
    int status;
    scan.versioned = sscanf(line, "%10[^/]/%c.%c %d", protocol, &major, &minor, &status) == 4;
    char version[11] = "", code[11] = "";
    scan.split = sscanf(line, "%10s %10s", version, code) == 2;
    if (scan.split) {
        strcpy(scan.version, version);
        strcpy(scan.code, code);
    }
    return scan;
}

void expect_same(const std::string& line) {
    StatusLineScan ours = status_line_scan(line.c_str()), theirs = reference(line.c_str());
    EXPECT_EQ(ours.versioned, theirs.versioned) << "[" << line << "]";
    ASSERT_EQ(ours.split, theirs.split) << "[" << line << "]";
    if (!ours.split) return;
    EXPECT_STREQ(ours.version, theirs.version) << "[" << line << "]";
    EXPECT_STREQ(ours.code, theirs.code) << "[" << line << "]";
}

}  // namespace

TEST(StatusLineTest, ReadsAsScanfDoes) {
    const char* lines[] = {
        "HTTP/1.1 200 OK", "HTTP/1.0 404 Not Found", "http/1.1 200", "HTTP/1.1\t200", "  HTTP/1.1   200  ",
        "HTTP/1.1200", "HTTP/1.1 -5", "HTTP/1.1 +7 x", "HTTP/1.1 - 5", "HTTP/1.1 abc", "HTTP/1.1", "HTTP/1.",
        "HTTP/1", "HTTP/", "/1.1 200", "HTTP1.1 200", "ABCDEFGHIJ/1.1 200", "ABCDEFGHIJK/1.1 200",
        "HTTP/1.1000000000000 200", "HTTP/ .  200", "HTTP//./ 2", "", " ", "200", "a b", "HTTP/1.1 2000000000000",
        "HTTP/1.1\v200\f", "HTTP/1x1 200", "H/1.1 0",
    };
    for (const char* line : lines) expect_same(line);
}

TEST(StatusLineTest, RandomLinesReadAsScanfDoes) {
    const std::string alphabet = "HTP/1.0 2\t+-x";
    std::mt19937 random(7);
    for (int n = 0; n < 20000; n++) {
        std::string line;
        size_t length = random() % 24;
        for (size_t i = 0; i < length; i++) line += alphabet[random() % alphabet.size()];
        expect_same(line);
    }
}

// Which status lines name a status: three digits from 100 to 599, on both
// sides of each bound; any protocol word, since ICAP answers parse alike.
TEST(StatusLineTest, CodeIsThreeDigitsFrom100To599) {
    const struct {
        const char* line;
        int status;
    } cases[] = {
        {"HTTP/1.1 200 OK", 200},
        {"HTTP/1.1 100 Continue", 100},
        {"HTTP/1.1 099 Low", -1},
        {"HTTP/1.1 599 Last", 599},
        {"HTTP/1.1 600 Past", -1},
        {"HTTP/1.1 999", -1},
        {"HTTP/1.1 1000 Unknown", -1},
        {"HTTP/1.1 10 Ten", -1},
        {"HTTP/1.1 1", -1},
        {"HTTP/1.1 0200 OK", -1},
        {"HTTP/1.1 +20 x", -1},
        {"HTTP/1.1 -20 x", -1},
        {"HTTP/1.1 2x0", -1},
        {"HTTP/1.1 200x OK", -1},
        {"HTTP/1.1\t404\tNot", 404},
        {"HTTP/1.1 200", 200},
        {"HTTP/1.1", -1},
        {"", -1},
        {"ICAP/1.0 204 No Content", 204},
        {"helloHTTP/1.1 200 OK", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(status_line_code(status_line_scan(c.line)), c.status) << c.line;
}
