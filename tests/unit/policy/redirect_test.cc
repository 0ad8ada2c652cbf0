// The "redirect" section built from the shipped description: the 302
// answer, the silent rewrite of the request, the rewritten Location, which
// rule decides, and rules whose new URL would split a message.
#include "redirect.h"
#include "connection.h"
#include "connection_link.h"
#include "header.h"
#include "log_capture.h"
#include "redirect_url.h"
#include "shipped_description.h"
#include "urlcommand.h"
#include "xml.h"
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// One redirect rule; the defaults give a silent rewrite of requests that keeps the port. In
// url_coding, bit 2 decodes the URL before matching and bit 4 decodes the new path. With
// applies_to 1 a rule leaves Locations alone, and with 0 it can rewrite them. The tests fill this
// by position, so the order of the fields matters.
struct Rule {
    std::string pattern;
    std::string replacement;
    int port = -1;
    bool send_302 = false;
    int url_coding = 0;
    int applies_to = 1;
};

// The texts go into the XML unescaped, so a pattern or replacement given here must not hold
// characters such as "<" or "&".
std::string rule_xml(const Rule& r) {
    return "<redirect><enabled>true</enabled><comment/><ldap_profiles/><profiles/><pattern>" + r.pattern +
           "</pattern><replacement>" + r.replacement + "</replacement><port>" + std::to_string(r.port) +
           "</port><send_302>" + (r.send_302 ? "true" : "false") + "</send_302><url_coding>" +
           std::to_string(r.url_coding) + "</url_coding><applies_to>" + std::to_string(r.applies_to) +
           "</applies_to></redirect>";
}

class RedirectSectionTest : public ::testing::Test {
protected:
    std::unique_ptr<RedirectSection> section;
    ConnectionLink link{false};
    // Borrowed from link, so it has to be declared after it: members are initialised in the order
    // of their declaration.
    CONNECTION_T* connection = link.connection;

    void SetUp() override {
        shipped_description();
        section = std::make_unique<RedirectSection>();
    }
    // Each load replaces the rules of the one before, which lets a test call this several times.
    void configure(const std::vector<Rule>& rules, bool enabled = true) {
        std::string text = "<quorvanel><redirect><enabled>" + std::string(enabled ? "true" : "false") + "</enabled>";
        for (const Rule& r : rules) text += rule_xml(r);
        text += "</redirect></quorvanel>";
        auto doc = document_from(text);
        ASSERT_EQ(section->load(doc.get(), 1), 1);
    }
    void request(const std::string& text) {
        // Releases the header of the previous request, so a test can send several over the same
        // connection.
        http_header_free(connection->header);
        connection->header = ConnectionLink::request(text);
        ASSERT_NE(connection->header, nullptr);
    }
    // What the client's end of the link has received so far; an empty string shows that nothing
    // was sent.
    std::string sent() { return ConnectionLink::read_now(link.client_peer); }
};

}  // namespace

TEST_F(RedirectSectionTest, SendsA302WithTheExpandedReplacementAndEndsTheRequest) {
    configure({{"^http://old\\.test/(.*)$", "http://new.test/@TAG@/$1", -1, true}});
    connection->variables["TAG"] = "t";
    request("GET http://old.test/a/b HTTP/1.1\r\nHost: old.test\r\n\r\n");
    LogCapture lines;
    EXPECT_EQ(section->redirect_do(connection, REDIRECT_REQUEST), 1);
    std::string answer = sent();
    EXPECT_EQ(answer.rfind("HTTP/1.1 302", 0), 0u) << answer;
    EXPECT_NE(answer.find("Location: http://new.test/t/a/b\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(lines.has("sent 302 redirect for request for http://old.test/a/b to http://new.test/t/a/b"));
    EXPECT_STREQ(connection->header->host, "old.test");  // the request itself is left alone
}

TEST_F(RedirectSectionTest, The302CarriesTheRequestsCommandsInFrontOfTheHost) {
    configure({
        {"old\\.test", "http://new.test/x", -1, true},
    });
    std::string host = "xx--bypass.old.test";
    connection->url_commands = url_command_parse(&host[0]);
    ASSERT_NE(connection->url_commands, nullptr);
    request("GET http://old.test/ HTTP/1.1\r\nHost: old.test\r\n\r\n");
    EXPECT_EQ(section->redirect_do(connection, REDIRECT_REQUEST), 1);
    EXPECT_NE(sent().find("Location: http://xx--bypass.new.test/x\r\n"), std::string::npos);
    url_command_free(connection->url_commands);  // the worker loop frees them after a request
    // Cleared so that nothing that later cleans up the connection meets the freed array.
    connection->url_commands = nullptr;
}

TEST_F(RedirectSectionTest, SilentRewritesTakeWhatTheNewUrlNames) {
    struct Case {
        const char* what;
        const char* request;
        Rule rule;
        const char* full_url;
        uint32_t kind;
    };
    // In the first case $1 is "a/b" and neither the new URL nor the rule names a port, so 8080
    // stays. A port in the rule wins over the request's, as 9090 does over 80. A replacement that
    // starts with "/" changes only the path, and one without a path gets "/". For the origin-form
    // request the pattern sees only "/a", and the host in the new URL turns it into an absolute
    // one.
    const Case cases[] = {
        {"another host, the port kept",
         "GET http://old.test:8080/a/b HTTP/1.1\r\nHost: old.test\r\n\r\n",
         {"^http://old\\.test/(.*)$", "http://new.test/n/$1"},
         "http://new.test:8080/n/a/b",
         HDR_ABSOLUTE},
        {"the rule's port",
         "GET http://old.test/a HTTP/1.1\r\nHost: old.test\r\n\r\n",
         {"old\\.test/a", "http://new.test/b", 9090},
         "http://new.test:9090/b",
         HDR_ABSOLUTE},
        {"a bare path keeps the host",
         "GET http://old.test/a HTTP/1.1\r\nHost: old.test\r\n\r\n",
         {"/a$", "/elsewhere"},
         "http://old.test:80/elsewhere",
         HDR_ABSOLUTE},
        {"no slash after the host: path /",
         "GET http://old.test/a HTTP/1.1\r\nHost: old.test\r\n\r\n",
         {"old", "http://new.test"},
         "http://new.test:80/",
         HDR_ABSOLUTE},
        {"an origin-form request becomes a proxy request",
         "GET /a HTTP/1.1\r\nHost: old.test\r\n\r\n",
         {"^/a$", "http://new.test/b", 80},
         "http://new.test:80/b",
         HDR_ABSOLUTE},
    };
    for (const Case& c : cases) {
        configure({c.rule});
        request(c.request);
        EXPECT_EQ(section->redirect_do(connection, REDIRECT_REQUEST), 0) << c.what;
        EXPECT_STREQ(connection->header->full_url, c.full_url) << c.what;
        EXPECT_EQ(connection->header->request_kind, c.kind) << c.what;
        // A silent rewrite must not write anything to the client.
        EXPECT_EQ(sent(), "") << c.what;
    }
}

TEST_F(RedirectSectionTest, AnOriginFormRequestWithoutHostGetsOnlyItsPathRewritten) {
    // The anchored pattern matches because the subject of an origin-form request is its path
    // alone. With no host in the new URL the request stays in origin form, and the Host header
    // does not fill in header->host.
    configure({{"^/a$", "/b"}});
    request("GET /a HTTP/1.1\r\nHost: old.test\r\n\r\n");
    EXPECT_EQ(section->redirect_do(connection, REDIRECT_REQUEST), 0);
    EXPECT_STREQ(connection->header->path, "/b");
    EXPECT_EQ(connection->header->host, nullptr);
    EXPECT_EQ(connection->header->request_kind, uint32_t(HDR_ORIGIN));
}

TEST_F(RedirectSectionTest, LocationsAreRewrittenOnlyByRulesForThem) {
    // The pattern of the first rule would match the Location as well, and it stands first. The
    // result new.test therefore shows that it was passed over because of its applies_to of 1.
    configure({{"old\\.test", "http://request-only.test/", -1, false, 0, 1},
               {"http://old\\.test/(.*)", "http://new.test/$1", -1, true, 0, 0}});
    request("GET http://site.test/ HTTP/1.1\r\nHost: site.test\r\n\r\n");
    connection->rheader = ConnectionLink::response("HTTP/1.1 302 Found\r\nLocation: http://old.test/p\r\n\r\n");
    ASSERT_NE(connection->rheader, nullptr);
    EXPECT_EQ(section->redirect_do(connection, REDIRECT_LOCATION), 0);  // send_302 means nothing here
    EXPECT_STREQ(connection->rheader->location, "http://new.test/p");
    EXPECT_EQ(sent(), "");
}

TEST_F(RedirectSectionTest, TheFirstMatchingRuleDecides) {
    // The second and third rule both match, so "first.test" shows that the walk stops at the first
    // match, and that a rule that does not match is simply skipped.
    configure({{"nomatch", "http://a.test/"}, {"site", "http://first.test/"}, {"site", "http://second.test/"}});
    request("GET http://site.test/ HTTP/1.1\r\nHost: site.test\r\n\r\n");
    section->redirect_do(connection, REDIRECT_REQUEST);
    EXPECT_STREQ(connection->header->host, "first.test");
}

TEST_F(RedirectSectionTest, DecodedSubjectAndExtendedPatterns) {
    // Bit 2 matches the decoded URL; a literal space must be escaped.
    configure({{"bad word", "http://plain.test/"}, {"bad\\ word", "http://decoded.test/", -1, false, 2}});
    // The first rule cannot match: it sees "bad%20word" undecoded, and the bare space in its
    // pattern is ignored, so it looks for "badword".
    request("GET http://site.test/bad%20word HTTP/1.1\r\nHost: site.test\r\n\r\n");
    section->redirect_do(connection, REDIRECT_REQUEST);
    EXPECT_STREQ(connection->header->host, "decoded.test");
}

TEST_F(RedirectSectionTest, LettersOnlyTheDecodedUrlHoldsStillMatchIt) {
    // "%41" decodes to "A": the plain rule never sees "xayz", the decoding one does.
    configure({{"xayz", "http://plain.test/"}, {"^http://site\\.test/xayz$", "http://anchored.test/"},
               {"xayz", "http://decoded.test/", -1, false, 2}});
    // The decoded subject holds "xAyz", which "xayz" finds because case is ignored. The first two
    // rules are tried on the text with "%41" still in it and both fail, whether anchored or not.
    request("GET http://site.test/x%41yz HTTP/1.1\r\nHost: site.test\r\n\r\n");
    section->redirect_do(connection, REDIRECT_REQUEST);
    EXPECT_STREQ(connection->header->host, "decoded.test");
}

TEST_F(RedirectSectionTest, AUrlWithControlBytesDoesNotMatchAndIsLogged) {
    // Decoding the new path would put CR LF into the 302 and the request line.
    configure(
        {{"site\\.test/(.*)", "http://new.test/$1", -1, true, 4}, {"site\\.test", "http://safe.test/", -1, true}});
    // The first rule matches the raw URL, and only decoding $1 brings the line break into the new
    // URL. It then counts as not matching, so the next rule answers with safe.test.
    request("GET http://site.test/x%0d%0aSet-Cookie:%20a=b HTTP/1.1\r\nHost: site.test\r\n\r\n");
    LogCapture lines;
    EXPECT_EQ(section->redirect_do(connection, REDIRECT_REQUEST), 1);
    std::string answer = sent();
    EXPECT_NE(answer.find("Location: http://safe.test/\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos) << answer;
    EXPECT_TRUE(lines.has("refused: its URL holds control characters"));

    // The same through a silent rewrite and a Location: nothing changes.
    configure({{"site\\.test/(.*)", "http://new.test/$1", -1, false, 6}});
    // The value 6 sets both bits, so the subject and the new path are decoded. There is no second
    // rule to fall back on, and the request keeps its host.
    request("GET http://site.test/x%0aHost:%20evil HTTP/1.1\r\nHost: site.test\r\n\r\n");
    section->redirect_do(connection, REDIRECT_REQUEST);
    EXPECT_STREQ(connection->header->host, "site.test");
}

TEST_F(RedirectSectionTest, ADecodedNulDoesNotMatchAndIsLogged) {
    // A NUL in the new URL would cut the Location short; in a decoded
    // subject it would hide the rest of the URL from the pattern.
    struct Case {
        const char* name;
        Rule rule;
        const char* log;
    };
    // In the first case the NUL arrives through $1 when the new path is decoded. In the second the
    // replacement is a fixed text without any NUL, so the refusal can only come from the decoded
    // subject.
    const Case cases[] = {
        {"decoded new path",
         {"site\\.test/(.*)", "http://new.test/$1", -1, true, 4},
         "refused: its URL holds control characters"},
        {"decoded subject",
         {"site\\.test/(.*)", "http://new.test/x", -1, true, 2},
         "refused: its decoded URL holds a NUL"},
    };
    for (const Case& c : cases) {
        // Adds the case's name to any failure reported in this pass of the loop.
        SCOPED_TRACE(c.name);
        // The second rule takes whatever the first one leaves, so its Location proves that a
        // refused rule does not end the walk.
        configure({c.rule, {"site\\.test", "http://safe.test/", -1, true}});
        request("GET http://site.test/a%00.evil.test/b HTTP/1.1\r\nHost: site.test\r\n\r\n");
        LogCapture lines;
        EXPECT_EQ(section->redirect_do(connection, REDIRECT_REQUEST), 1);
        std::string answer = sent();
        EXPECT_NE(answer.find("Location: http://safe.test/\r\n"), std::string::npos) << answer;
        EXPECT_TRUE(lines.has(c.log));
    }
}

TEST_F(RedirectSectionTest, ALongUrlCannotEscapeARule) {
    // The pattern is anchored at the end of the URL, which is 1524 characters long here: 17 up to
    // the first slash, 1500 letters and 7 for "/secret". If the subject were cut short, the end
    // would be missing and the rule would not match.
    configure({{"/secret$", "http://blocked.test/", -1, true}});
    request("GET http://site.test/" + std::string(1500, 'a') + "/secret HTTP/1.1\r\nHost: site.test\r\n\r\n");
    EXPECT_EQ(section->redirect_do(connection, REDIRECT_REQUEST), 1);
}

TEST_F(RedirectSectionTest, BypassDisabledSectionAndMissingPatternsDoNothing) {
    request("GET http://site.test/ HTTP/1.1\r\nHost: site.test\r\n\r\n");
    // The rule would match this request, so the result 0 comes from the switched-off section
    // alone.
    configure({{"site", "http://new.test/", -1, true}}, false);
    EXPECT_EQ(section->redirect_do(connection, REDIRECT_REQUEST), 0);
    // The same rule, now enabled, so that only the bypass flag on the connection can hold it back.
    configure({{"site", "http://new.test/", -1, true}});
    connection->bypass = BYPASS_REDIRECT;
    EXPECT_EQ(section->redirect_do(connection, REDIRECT_REQUEST), 0);
    // Reset so that the last check depends on the patterns and not on the bypass.
    connection->bypass = 0;
    // An empty pattern does not match everything, and one that does not compile matches nothing;
    // the request passes both rules unchanged.
    configure({{"", "http://new.test/", -1, true}, {"(site", "http://new.test/", -1, true}});
    EXPECT_EQ(section->redirect_do(connection, REDIRECT_REQUEST), 0);
    EXPECT_EQ(sent(), "");
    EXPECT_STREQ(connection->header->host, "site.test");
}

TEST_F(RedirectSectionTest, A302BeforeAnUnreadBodyClosesTheConnection) {
    // The body still on the wire would otherwise be read as the next request.
    configure({{"site", "http://new.test/", -1, true}});
    request("POST http://site.test/ HTTP/1.1\r\nHost: site.test\r\nContent-Length: 5\r\n\r\n");
    // Set by hand here to mark the request as one with a body, of which no byte has been read.
    connection->header->hdr_flags |= HDR_HAS_BODY;
    // Starts as a connection to be kept, so the 0 below can only come from the redirect.
    connection->keepalive = 1;
    EXPECT_EQ(section->redirect_do(connection, REDIRECT_REQUEST), 1);
    EXPECT_EQ(connection->keepalive, 0);
    EXPECT_NE(sent().find("Connection: close\r\n"), std::string::npos);
}
