// The "rewrite" section built from the shipped description: which rules a
// kind of text selects, rules chained in order over bodies and headers,
// the processors' answers, and what header rewrites may insert and log.
#include "rewrite.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "interface_test.h"
#include "log.h"
#include "processors.h"
#include "settings.h"
#include "shipped_description.h"
#include "xml.h"
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

struct Rule {
    std::string pattern;
    std::string replacement;
    int applies_to = REWRITE_RESPONSE_BODY;
    std::string mime_type = {};
    std::string profiles = {};
};

// The texts go into the XML unescaped, so a pattern or replacement must not hold < or &. A
// backslash passes through as written and is left for the rule to interpret.
std::string rule_xml(const Rule& r) {
    return "<rewrite><enabled>true</enabled><comment/><profiles>" + r.profiles + "</profiles><mime_type>" +
           r.mime_type + "</mime_type><pattern>" + r.pattern + "</pattern><replacement>" + r.replacement +
           "</replacement><applies_to>" + std::to_string(r.applies_to) + "</applies_to></rewrite>";
}

// Builds the string from the size and not from a terminator, so NUL bytes inside the buffer take
// part in the comparisons; a buffer without data reads as empty.
std::string text_of(const Filebuf& buffer) {
    return buffer.data ? std::string(buffer.data, buffer.size) : std::string();
}

class RewriteSectionTest : public ::testing::Test {
protected:
    std::unique_ptr<RewriteSection> section;
    CONNECTION_T* connection = nullptr;

    void SetUp() override {
        shipped_description();
        section = std::make_unique<RewriteSection>();
        // The processor functions such as rewrite_reqmod get no section argument; pointing the
        // global at this object makes them use the rules the test configures.
        rewrite_section = section.get();
        connection = connection_new();
        connection->client_ip = strdup("192.0.2.7");
        request("GET http://site.test/ HTTP/1.1\r\nHost: site.test\r\n\r\n");
    }
    void TearDown() override {
        // The section is destroyed after TearDown, with the fixture, so the global is cleared
        // first. Resetting the interface test keeps one test's answer from reaching the next.
        rewrite_section = nullptr;
        connection_interface_test_set(nullptr);
        http_header_free(connection->header);
        http_header_free(connection->rheader);
        // Both headers were freed just above; clearing the pointers keeps connection_free from
        // meeting them again.
        connection->header = connection->rheader = nullptr;
        connection_free(connection);
    }
    // Loads into the same section each time, and the new rules replace the earlier ones, so a test
    // may call it repeatedly. A failed assertion in here leaves this helper but not the test that
    // called it.
    void configure(const std::vector<Rule>& rules, bool enabled = true) {
        std::string text = "<quorvanel><rewrite><enabled>" + std::string(enabled ? "true" : "false") + "</enabled>";
        for (const Rule& r : rules) text += rule_xml(r);
        text += "</rewrite></quorvanel>";
        auto doc = document_from(text);
        ASSERT_EQ(section->load(doc.get(), 1), 1);
    }
    void request(std::string text) {
        http_header_free(connection->header);
        connection->header = http_header_parse_request(&text[0]);
        ASSERT_NE(connection->header, nullptr);
    }
    void response(std::string text) {
        http_header_free(connection->rheader);
        connection->rheader = http_header_parse_response(&text[0]);
        ASSERT_NE(connection->rheader, nullptr);
    }
    // The text rewritten as the given kind.
    std::string rewritten(const std::string& text, int kind) {
        Filebuf buffer;
        buffer.Add(text.data(), unsigned(text.size()));
        section->rewrite_do(connection, &buffer, kind);
        return text_of(buffer);
    }
};

}  // namespace

TEST_F(RewriteSectionTest, RulesChainInConfigurationOrder) {
    // The second rule sees what the first one left: "a first word" becomes "a second word" and
    // then "a third word". In the opposite order the text would stop at "second".
    configure({{"first", "second"}, {"second", "third"}, {"unused", "x", REWRITE_REQUEST_BODY}});
    EXPECT_EQ(rewritten("a first word", REWRITE_RESPONSE_BODY), "a third word");
}

TEST_F(RewriteSectionTest, KindsAndMimeConditionsSelectTheRules) {
    struct Case {
        const char* what;
        Rule rule;
        const char* content_type;  // of the response; null: none
        int kind;
        bool selected;
    };
    // The number in a rule is a bit mask that must share a bit with the kind: 12 covers 8, while 3
    // covers 2 but not 4. For the request body the response's text/html does not count; the
    // condition meets an empty text, so it must be able to match one. A broken type drops the
    // condition, whereas a broken or empty pattern drops the whole rule.
    const Case cases[] = {
        {"body rule on an HTML body", {"a", "b", 4, "text/html"}, "text/html; charset=utf-8", 4, true},
        {"body rule on an image", {"a", "b", 4, "text/html"}, "image/png", 4, false},
        {"no type: the empty text", {"a", "b", 4, "^$"}, nullptr, 4, true},
        {"request body, type that cannot be empty", {"a", "b", 12, "text/html"}, "text/html", 8, false},
        {"request body, type that can be empty", {"a", "b", 12, "^(text/html)?$"}, "text/html", 8, true},
        {"headers, both bits", {"a", "b", 3}, nullptr, 2, true},
        {"header rule on a body", {"a", "b", 3}, "text/html", 4, false},
        {"empty pattern never applies", {"", "b", 15}, nullptr, 4, false},
        {"broken pattern never applies", {"(a", "b", 15}, nullptr, 4, false},
        {"broken type is no condition", {"a", "b", 4, "(text"}, "image/png", 4, true},
        {"profile not held", {"a", "b", 4, "", "staff"}, nullptr, 4, false},
    };
    for (const Case& c : cases) {
        configure({c.rule});
        // The response is replaced in each round, also when there is no type, so that the type of
        // the previous case cannot decide this one.
        if (c.content_type) response(std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + c.content_type + "\r\n\r\n");
        else response("HTTP/1.1 200 OK\r\n\r\n");
        // check_match has to foretell rewrite_do: both give the same answer, and the buffer
        // changes exactly when that answer is 1.
        EXPECT_EQ(section->check_match(connection, c.kind), c.selected ? 1 : 0) << c.what;
        Filebuf buffer;
        buffer.Add("xax", 3);
        EXPECT_EQ(section->rewrite_do(connection, &buffer, c.kind), c.selected ? 1 : 0) << c.what;
        EXPECT_EQ(text_of(buffer), c.selected ? "xbx" : "xax") << c.what;
    }
}

TEST_F(RewriteSectionTest, EmptyMatchesDoNotStallAndANulEndsTheSearch) {
    configure({{"z*", "-"}});
    // z* matches the empty text before a, before b and at the end. After an empty match one
    // character is copied and the search moves on; without that step it would find the same place
    // forever.
    EXPECT_EQ(rewritten("ab", REWRITE_RESPONSE_BODY), "-a-b-");
    configure({{"b", ""}});
    // The b before the NUL is removed and the one behind it stays, yet the bytes from the NUL on
    // are kept: five bytes become four.
    EXPECT_EQ(rewritten(std::string("abc\0b", 5), REWRITE_RESPONSE_BODY), std::string("ac\0b", 4));
}

TEST_F(RewriteSectionTest, HeaderValuesFromVariablesStayOnTheirLine) {
    // The decoded host can carry CR LF; the administrator's own \r\n stays.
    configure({{"^Host:[^\\r]*", "Host: @HOST@\\r\\nX-Via: q", REWRITE_REQUEST_HEADER}});
    // These are real CR and LF bytes, unlike the backslash escapes in the replacement. Left in
    // place, they would start a header line of their own.
    connection->variables["HOST"] = "evil.test\r\nX-Injected: 1";
    // The ^ matches at the start of the second line, and [^\r]* stops before the CR, so the line
    // keeps its own ending.
    EXPECT_EQ(rewritten("GET / HTTP/1.1\r\nHost: a\r\n\r\n", REWRITE_REQUEST_HEADER),
              "GET / HTTP/1.1\r\nHost: evil.testX-Injected: 1\r\nX-Via: q\r\n\r\n");
    // A body keeps what the variable holds.
    configure({{"here", "@HOST@"}});
    EXPECT_EQ(rewritten("here", REWRITE_RESPONSE_BODY), "evil.test\r\nX-Injected: 1");
}

TEST_F(RewriteSectionTest, HeaderLogLinesMaskCredentialsAndCookies) {
    configure({{"X-Old", "X-New", REWRITE_REQUEST_HEADER | REWRITE_RESPONSE_HEADER}});
    // The modified header goes out as a debug line, which only the log
    // itself (here standard output) receives.
    int saved_level = loglevel, saved_daemonize = daemonize;
    // Level and daemonize are globals shared with the other tests, hence the saved values, which
    // are put back before the first check.
    loglevel = LOG_DEBUG | LOG_HEADER | LOG_REWRITE;
    daemonize = 0;
    testing::internal::CaptureStdout();
    rewritten("GET / HTTP/1.1\r\nX-Old: 1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\nCookie: sid=s3cret\r\n\r\n",
              REWRITE_REQUEST_HEADER);
    std::string written = testing::internal::GetCapturedStdout();
    loglevel = saved_level;
    daemonize = saved_daemonize;
    EXPECT_NE(written.find("X-Old matched 1 times in client header"), std::string::npos) << written;
    EXPECT_NE(written.find("modified: request headers:"), std::string::npos) << written;
    // X-New shows that the header is logged after the rewrite. Of the credentials only the scheme
    // stays, and of the cookie only its name.
    EXPECT_NE(written.find("X-New: 1\r\nProxy-Authorization: Basic\r\nCookie: sid\r\n"), std::string::npos) << written;
    // This search and the next run over all captured output, so a secret in another log line would
    // fail the test too.
    EXPECT_EQ(written.find("dXNlcjpwYXNz"), std::string::npos) << written;
    EXPECT_EQ(written.find("s3cret"), std::string::npos) << written;
}

TEST_F(RewriteSectionTest, BypassAndTheSwitchStopEverything) {
    // The rule itself is enabled here, so the section's own switch is what stops it; further down
    // the section is on and the connection's bypass does the same.
    configure({{"a", "b"}}, false);
    EXPECT_EQ(section->check_match(connection, REWRITE_RESPONSE_BODY), 0);
    EXPECT_EQ(rewritten("a", REWRITE_RESPONSE_BODY), "a");
    configure({{"a", "b"}});
    connection->bypass = BYPASS_REWRITE;
    EXPECT_EQ(section->check_match(connection, REWRITE_RESPONSE_BODY), 0);
    EXPECT_EQ(rewritten("a", REWRITE_RESPONSE_BODY), "a");
}

TEST_F(RewriteSectionTest, ProcessorsAnswerSoThatTheirStagesGoOn) {
    configure({{"a", "b", 15}});
    Filebuf body;
    body.Add("a", 1);
    EXPECT_EQ(rewrite_reqmod(connection, &body), 0);  // the scanners after it still run
    EXPECT_EQ(text_of(body), "b");
    Filebuf empty;
    EXPECT_EQ(rewrite_reqmod(connection, &empty), 0);
    EXPECT_EQ(empty.size, 0u);
    Filebuf header;
    // The seven bytes include the closing NUL, which must still be in the buffer after the
    // rewrite.
    header.Add("X-a: 1\0", 7);
    EXPECT_EQ(rewrite_reqheader(connection, &header), 1);
    // The first call already replaced the only a, so this one finds nothing to change and answers
    // 1 all the same.
    EXPECT_EQ(rewrite_respheader(connection, &header), 1);
    EXPECT_EQ(text_of(header), std::string("X-b: 1\0", 7));
    EXPECT_EQ(rewrite_buffcheck(connection, nullptr), 1);
    Filebuf response_body;
    response_body.Add("a", 1);
    EXPECT_EQ(rewrite_respmod(connection, &response_body), 1);
    EXPECT_EQ(text_of(response_body), "b");
}

TEST_F(RewriteSectionTest, TheWebInterfacesRequestsAreNeverRewritten) {
    configure({{"a", "b", 15}});
    // The hook claims each connection for the web interface. Compare the zeros below with the 1
    // that the same two calls give for ordinary traffic.
    connection_interface_test_set([](CONNECTION_T*) { return 1; });
    Filebuf body;
    body.Add("a", 1);
    EXPECT_EQ(rewrite_respmod(connection, &body), 0);
    EXPECT_EQ(rewrite_buffcheck(connection, nullptr), 0);
    EXPECT_EQ(text_of(body), "a");
}
