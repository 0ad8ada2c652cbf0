// The "mime-filtering" section built from the shipped description: which
// rule decides a response under either policy, with profiles, host, path and
// type patterns; the block's variables and record; the section's switches.
#include "mime.h"
#include "connection.h"
#include "header.h"
#include "shipped_description.h"
#include "xml.h"
#include <gtest/gtest.h>
#include <memory>
#include <shared_mutex>
#include <string>

namespace {

// One entry; `fields` first, so they win over the neutral values after them.
std::string rule(const std::string& element, const std::string& comment, const std::string& fields) {
    // The comment doubles as the rule's identity, since decided() returns it. Both strings go into
    // the XML unescaped, so a pattern with < or & would need escaping by the caller. The empty
    // host, path and type elements set no condition.
    return "<" + element + ">" + fields + "<enabled>true</enabled><comment>" + comment +
           "</comment><ldap_profiles/><profiles/><host/><path/><mime_type/><template/></" + element + ">";
}
std::string allow(const std::string& comment, const std::string& fields) { return rule("allow", comment, fields); }
std::string deny(const std::string& comment, const std::string& fields) { return rule("deny", comment, fields); }

// Each test loads rules with load(), puts a parsed request and response on the connection with
// exchange(), then asks decided() for the rule or runs check_and_block() for its side effects. The
// fixture owns the connection and both headers.
class MimeSectionTest : public ::testing::Test {
protected:
    std::unique_ptr<MimeSection> section;
    CONNECTION_T* connection = nullptr;

    void SetUp() override {
        shipped_description();
        section = std::make_unique<MimeSection>();
        connection = connection_new();
    }
    void TearDown() override {
        // The headers are freed here and their pointers cleared before connection_free, so it
        // never meets a header that is already gone.
        http_header_free(connection->header);
        http_header_free(connection->rheader);
        connection->header = connection->rheader = nullptr;
        connection_free(connection);
    }
    // Non-zero `policy` blocks whatever no allow rule lists; zero passes whatever no deny rule
    // lists. A second load in the same test replaces the earlier rules.
    void load(int policy, const std::string& globals_extra, const std::string& entries) {
        std::string globals = "<enabled>true</enabled><policy>" + std::string(policy ? "allow_listed" : "deny_listed") +
                              "</policy>" + globals_extra;
        auto doc = document_from("<quorvanel><mime-filtering>" + globals + entries + "</mime-filtering></quorvanel>");
        // A failed ASSERT returns from this helper alone, not from the test that called it.
        ASSERT_EQ(section->load(doc.get(), 1), 1);
    }
    // A response from host and path, with the Content-Type line when given.
    void exchange(const std::string& host, const std::string& path, const char* type) {
        // Frees the headers of the previous exchange, so a test can call this in a loop on one
        // connection.
        http_header_free(connection->header);
        http_header_free(connection->rheader);
        std::string request = "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
        connection->header = http_header_parse_request(&request[0]);
        std::string response = "HTTP/1.1 200 OK\r\n";
        // A null type leaves the line out altogether, which is how the tests get a response with
        // no type.
        if (type) response += std::string("Content-Type: ") + type + "\r\n";
        response += "Content-Length: 1\r\n\r\n";
        connection->rheader = http_header_parse_response(&response[0]);
        ASSERT_NE(connection->header, nullptr);
        ASSERT_NE(connection->rheader, nullptr);
    }
    // The comment of the deciding rule, "Global Policy" for the policy's
    // own, "" when the response passes.
    std::string decided() {
        // The lock is held until the comment has been copied into the returned string, because
        // check() hands back a pointer rather than a copy.
        std::shared_lock<Section> guard(*section);
        const Mime* found = section->check(connection);
        if (!found) return "";
        // A result without an item stands for the policy itself rather than a listed rule, so it
        // has no comment to report.
        return found->item ? found->comment : "Global Policy";
    }
};

struct Case {
    const char* host;
    const char* path;
    const char* type;  // null: no Content-Type
    const char* profiles;
    const char* expected;
};

// A deny rule decides unless an allow rule also matches. For video/mp4 the video rule matches on
// both hosts, but media.test is saved by the media rule and other.test is not. Conditions within a
// rule must all hold: the .zip path is denied for staff and passes for guest.
TEST_F(MimeSectionTest, PassUnlessDeniedLetsAllowRulesMakeExceptions) {
    load(MIME_POLICY_DENY_LISTED, "",
         allow("media", "<host>media</host>") + deny("video", "<mime_type>^video/</mime_type>") +
             deny("exe", "<mime_type>application/x-msdownload</mime_type>") +
             deny("staff downloads", "<profiles>staff</profiles><path>\\.zip$</path>") +
             deny("junk host", "<host>^junk\\.test$</host>"));
    const Case cases[] = {
        {"media.test", "/a.mp4", "video/mp4", "", ""},       // the allow rule saves it
        {"other.test", "/a.mp4", "video/mp4", "", "video"},  // the deny rule decides
        {"other.test", "/setup", "application/x-msdownload", "", "exe"},
        {"other.test", "/page", "text/html", "", ""},  // no deny rule matches
        {"other.test", "/a.zip", "application/zip", "staff", "staff downloads"},
        {"other.test", "/a.zip", "application/zip", "guest", ""},  // not the rule's profile
        {"other.test", "/a.zip", "application/zip", "", ""},       // no profiles held
        {"other.test", "/a.mp4", nullptr, "", ""},                 // a type rule needs a type
        {"junk.test", "/x", nullptr, "", "junk host"},             // a rule without type takes any
        {"junk.test", "/x", "text/plain", "", "junk host"},
    };
    for (const Case& c : cases) {
        exchange(c.host, c.path, c.type);
        // Set anew for each row, so profiles from one row do not carry over; an empty string gives
        // an empty list.
        connection->profiles = StringList(c.profiles, ',');
        EXPECT_EQ(decided(), c.expected) << c.host << c.path << " " << (c.type ? c.type : "(none)");
    }
}

// Here a response must match an allow rule and no deny rule. /app.js passes the ^text/ rule but is
// then stopped by its path, so the deny rule is named; /img.png matches neither and falls to the
// policy.
TEST_F(MimeSectionTest, BlockUnlessAllowedFallsBackOnTheGlobalPolicy) {
    load(MIME_POLICY_ALLOW_LISTED, "",
         allow("pages", "<mime_type>^text/</mime_type>") + deny("scripts", "<path>\\.js$</path>"));
    const Case cases[] = {
        {"a.test", "/index.html", "text/html; charset=utf-8", "", ""},
        {"a.test", "/app.js", "text/javascript", "", "scripts"},   // allowed, then denied
        {"a.test", "/img.png", "image/png", "", "Global Policy"},  // no allow rule
        {"a.test", "/blank", nullptr, "", "Global Policy"},
    };
    for (const Case& c : cases) {
        exchange(c.host, c.path, c.type);
        EXPECT_EQ(decided(), c.expected) << c.path;
    }
    load(MIME_POLICY_ALLOW_LISTED, "", "");
    exchange("a.test", "/", "text/html");
    EXPECT_EQ(decided(), "Global Policy");  // no allow rules at all: everything is blocked
}

// The disabled rule stands first and its pattern would match text/html, so getting "bad" shows
// that it was skipped.
TEST_F(MimeSectionTest, DisabledRulesSectionAndBypassLetEverythingPass) {
    load(MIME_POLICY_DENY_LISTED, "",
         deny("off", "<enabled>false</enabled><mime_type>html</mime_type>") + deny("bad", "<mime_type>(</mime_type>"));
    exchange("a.test", "/", "text/html");
    // The pattern that does not compile is no condition: its rule takes every response.
    EXPECT_EQ(decided(), "bad");
    connection->bypass = BYPASS_MIME_FILTER;
    EXPECT_EQ(decided(), "");
    // Cleared again so that the last check passes because of the section's switch and not the
    // bypass bit.
    connection->bypass = 0;
    // Written out by hand because load() puts enabled true in front. The policy is allow_listed
    // with no rules, which would block everything if the section were on, so an empty answer can
    // come from the switch alone.
    auto doc = document_from(
        "<quorvanel><mime-filtering><enabled>false</enabled><policy>allow_listed</policy>"
        "</mime-filtering></quorvanel>");
    ASSERT_EQ(section->load(doc.get(), 1), 1);
    EXPECT_EQ(decided(), "");
}

TEST_F(MimeSectionTest, ABlockSetsTheVariablesAndTheDeniedRecord) {
    load(MIME_POLICY_DENY_LISTED, "", deny("exe", "<mime_type>msdownload</mime_type>"));
    exchange("a.test", "/setup.exe", "application/x-msdownload");
    // A value left by an earlier filter must be overwritten by the block.
    connection->variables["FILTER"] = "earlier";
    // False means blocked and true means the response may pass, the reverse of what
    // check_and_block returns in the limits section.
    EXPECT_FALSE(section->check_and_block(connection));
    EXPECT_EQ(connection->variables["FILTER"], "MiMe Filter");
    EXPECT_EQ(connection->variables["MIME"], "application/x-msdownload");
    EXPECT_EQ(connection->variables["REASON"], "application/x-msdownload");
    const LogEntry& log = connection->log_entry;
    EXPECT_EQ(log.filter_name, "mime-filter");
    EXPECT_EQ(log.filter_reason, "application/x-msdownload");
    EXPECT_EQ(log.status, 403);
    EXPECT_EQ(log.peer, "quorvanel");

    exchange("a.test", "/page", "text/html");
    // The passing case needs a connection without the variables and log record that the block just
    // left. exchange() fills the fixture's connection, so the parsed headers are swapped over to
    // the new one.
    CONNECTION_T* fresh = connection_new();
    std::swap(fresh->header, connection->header);
    std::swap(fresh->rheader, connection->rheader);
    EXPECT_TRUE(section->check_and_block(fresh));
    EXPECT_EQ(fresh->variables.count("FILTER"), 0u);
    EXPECT_EQ(fresh->log_entry.filter_name, "-");
    // Swapped back before the free, so the fixture's connection owns the headers again and
    // TearDown releases them once.
    std::swap(fresh->header, connection->header);
    std::swap(fresh->rheader, connection->rheader);
    connection_free(fresh);
}

// An empty allow list blocks everything, so the missing type reaches the report. The variable MIME
// and the reason use different placeholders, and the log record takes the same text as REASON.
TEST_F(MimeSectionTest, AResponseWithoutTypeIsReportedAsNone) {
    load(MIME_POLICY_ALLOW_LISTED, "", "");
    exchange("a.test", "/", nullptr);
    EXPECT_FALSE(section->check_and_block(connection));
    EXPECT_EQ(connection->variables["MIME"], "(UNKNOWN)");
    EXPECT_EQ(connection->variables["REASON"], "(none)");
    EXPECT_EQ(connection->log_entry.filter_reason, "(none)");
}

}  // namespace
