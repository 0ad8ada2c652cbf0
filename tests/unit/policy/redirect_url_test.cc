// The redirect rules' URL work over plain texts: which mode a rule serves,
// the subject, the coding of the new path, the parts a rewrite takes and
// the Location of a 302.
#include "redirect_url.h"
#include "header.h"
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// The parser takes a writable char pointer, so it works on a private copy and the caller's text
// stays as it was. The copy is gone on return; each test hands the header to a HeaderPtr, which
// releases it.
HEADER* parsed(const std::string& text) {
    std::string copy = text;
    return http_header_parse_request(&copy[0]);
}

}  // namespace

TEST(RedirectUrl, ModesTheAppliesToValuesAdmit) {
    struct Case {
        int applies_to;
        bool request;
        bool location;
    };
    // 0 serves the Location alone, 1 the request alone and 2 both; a value outside that range, 3
    // or -1, serves neither, so such a rule stays idle.
    const Case cases[] = {{0, false, true}, {1, true, false}, {2, true, true}, {3, false, false}, {-1, false, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(redirect_mode_admitted(c.applies_to, REDIRECT_REQUEST), c.request) << c.applies_to;
        EXPECT_EQ(redirect_mode_admitted(c.applies_to, REDIRECT_LOCATION), c.location) << c.applies_to;
    }
}

TEST(RedirectUrl, SubjectLeavesThePortOutAndKeepsALongUrlWhole) {
    HeaderPtr absolute(parsed("GET http://Site.test:8080/a/b?c HTTP/1.1\r\nHost: site.test\r\n\r\n"));
    ASSERT_TRUE(absolute);
    EXPECT_EQ(redirect_subject(REDIRECT_REQUEST, absolute.get(), nullptr), "http://site.test/a/b?c");

    HeaderPtr origin(parsed("GET /only/path HTTP/1.1\r\nHost: site.test\r\n\r\n"));
    ASSERT_TRUE(origin);
    EXPECT_EQ(redirect_subject(REDIRECT_REQUEST, origin.get(), nullptr), "/only/path");

    // The telling word stands behind 1500 other characters, so a subject cut at about a kilobyte
    // would lose it and a rule looking for it would miss.
    std::string tail(1500, 'x');
    HeaderPtr longer(parsed("GET http://site.test/" + tail + "/bad HTTP/1.1\r\nHost: site.test\r\n\r\n"));
    ASSERT_TRUE(longer);
    EXPECT_EQ(redirect_subject(REDIRECT_REQUEST, longer.get(), nullptr), "http://site.test/" + tail + "/bad");

    HeaderPtr response(header_new());
    header_text_set(&response->location, "http://other.test/x");
    EXPECT_EQ(redirect_subject(REDIRECT_LOCATION, absolute.get(), response.get()), "http://other.test/x");
}

TEST(RedirectUrl, PathCodingTouchesOnlyTheTextAfterTheHostsSlash) {
    struct Case {
        const char* url;
        int coding;
        const char* coded;
    };
    // Encoding keeps slashes but turns a space into + and the ? = & of a query into lower-case
    // escapes. With both flags set only the encoding runs: %20 becomes %2520, where decoding first
    // would have given a+b.
    const Case cases[] = {
        {"http://h.test/a b/c?d=e&f", REDIRECT_ENCODE_PATH, "http://h.test/a+b/c%3fd%3de%26f"},
        {"http://h.test/a%20b+c", REDIRECT_DECODE_PATH, "http://h.test/a b c"},
        {"http://h.test/a%20b", REDIRECT_ENCODE_PATH | REDIRECT_DECODE_PATH, "http://h.test/a%2520b"},
        {"http://h.test", REDIRECT_ENCODE_PATH, "http://h.test"},
        {"/a b", REDIRECT_ENCODE_PATH, "/a+b"},
        {"http://h.test/a b", REDIRECT_DECODE_SUBJECT, "http://h.test/a b"},
        // A decoded NUL stays, for the clean test to see, instead of cutting the URL.
        {"http://h.test/a%00b", REDIRECT_DECODE_PATH, "http://h.test/a"},
    };
    for (const Case& c : cases) {
        std::string coded = c.coded;
        // The table's C string ends at its first NUL, so the expected NUL and the b behind it are
        // added here.
        if (strstr(c.url, "%00")) coded += std::string(1, '\0') + "b";
        EXPECT_EQ(redirect_path_code(c.url, c.coding), coded) << c.url;
    }
}

TEST(RedirectUrl, ControlBytesMakeAUrlUnclean) {
    EXPECT_TRUE(redirect_url_clean("http://h.test/a b?c=\x80"));
    for (const char* bad : {"http://h.test/\r\nSet-Cookie: a=b", "http://h\n.test/", "/a\tb", "/a\x7f"})
        EXPECT_FALSE(redirect_url_clean(bad)) << bad;
    // The length of 17 counts the NUL and the b; without it the string would end after 15
    // characters and hold nothing unclean.
    EXPECT_FALSE(redirect_url_clean(std::string("http://h.test/a\0b", 17)));
}

TEST(RedirectUrl, WhatASilentRewriteTakes) {
    struct Case {
        const char* url;
        bool has_scheme;
        const char* scheme;
        bool has_host;
        const char* host;
        const char* path;
    };
    // Without a scheme, the text before the first slash is the host, so "bare" is a host and not a
    // path. A leading slash means no host, and a missing path becomes "/".
    const Case cases[] = {
        {"https://other.test/new/x", true, "https", true, "other.test", "/new/x"},
        {"http://other.test", true, "http", true, "other.test", "/"},
        {"other.test/p", false, "", true, "other.test", "/p"},
        {"/only/path", false, "", false, "", "/only/path"},
        {"bare", false, "", true, "bare", "/"},
    };
    for (const Case& c : cases) {
        RedirectTarget t = redirect_target_parse(c.url);
        EXPECT_EQ(t.has_scheme, c.has_scheme) << c.url;
        EXPECT_EQ(t.scheme, c.scheme) << c.url;
        EXPECT_EQ(t.has_host, c.has_host) << c.url;
        EXPECT_EQ(t.host, c.host) << c.url;
        EXPECT_EQ(t.path, c.path) << c.url;
    }
}

TEST(RedirectUrl, LocationCarriesTheCommandsInFrontOfItsHost) {
    struct Case {
        const char* url;
        const char* commands;
        const char* location;
    };
    const Case cases[] = {
        {"http://new.test/p", "xx--bypass.", "http://xx--bypass.new.test/p"},
        {"new.test/p", "xx--bypass.", "xx--bypass.new.test/p"},
        {"/p", "xx--bypass.", "/p"},
        {"http://new.test/p", "", "http://new.test/p"},
    };
    for (const Case& c : cases) EXPECT_EQ(redirect_location_build(c.url, c.commands, 1023), c.location) << c.url;
    // Too long with the commands: the URL goes without them, never cut.
    std::string longer = "http://new.test/" + std::string(1010, 'a');
    // The URL has 16 + 1010 = 1026 characters, 1037 with the commands. It passes 1023 even alone
    // and still comes back whole: the limit decides about the commands, not about the URL.
    EXPECT_EQ(redirect_location_build(longer, "xx--bypass.", 1023), longer);
}
