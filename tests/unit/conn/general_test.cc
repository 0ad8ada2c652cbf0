// The "general" and "ftp" sections built from the shipped description: rule
// lookup, per-request getters and their defaults, process-wide values, and
// the users of those values (response compression, HTML line breaks).
#include "shipped_description.h"
#include "connection.h"
#include "filebuf.h"
#include "ftp_settings.h"
#include "general.h"
#include "global.h"
#include "header.h"
#include "misc.h"
#include "serverpool.h"
#include "settings.h"
#include "urlcommand.h"
#include "xml.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// Goes into each configuration these tests load for the general section. The numbers 4, 7 and 9
// are what later checks look for after a load.
const char* const GLOBALS =
    "<hostname>proxy.example</hostname><tempdir>/var/tmp</tempdir><linelength>4</linelength>"
    "<poolsize>7</poolsize><pooltimeout>9</pooltimeout>";

// One rule entry: every field at a neutral value, `extra` elements first so
// they win (the first element of a name is the one read).
std::string rule(const std::string& extra) {
    // With "<via>1</via>" as extra, the entry holds via twice, first 1 and then 0, and reads as 1.
    // A test therefore states just the fields it is about.
    return "<rule>" + extra +
           "<enabled>1</enabled><comment/><ldapprofiles/><profiles/><ctimeout>0</ctimeout><timeout>0</timeout>"
           "<keeptimeout>0</keeptimeout><maxdbuffer>0</maxdbuffer><maxubuffer>0</maxubuffer>"
           "<bufferwait>0</bufferwait><cportrange/><encodemime/><compressout>0</compressout>"
           "<compressin>0</compressin><xforwardedfor>0</xforwardedfor><via>0</via></rule>";
}

// The section belongs to the fixture and is not the one in force: a test that needs code reading
// the global pointer has to set general_section itself. The connection is fresh for each test, so
// it holds no profiles until one is given.
class GeneralTest : public ::testing::Test {
protected:
    std::unique_ptr<GeneralSection> section;
    CONNECTION_T* connection = nullptr;

    void SetUp() override {
        // Has to come before the section is made, because sections are built from this
        // description.
        shipped_description();
        section = std::make_unique<GeneralSection>();
        connection = connection_new();
    }
    void TearDown() override {
        connection_free(connection);
        // A test may have put this section in force. The pointer is cleared before the section is
        // destroyed, and the line length is reset because loading hands it to the HTML code, where
        // it would outlast the section.
        if (general_section == section.get()) {
            general_section = nullptr;
            html_linelength_set(0);
        }
    }
    // Can be called repeatedly on the same section. A failed ASSERT returns from this helper
    // alone, so the calling test carries on after it.
    void load(const std::string& rules) {
        auto doc = document_from(std::string("<quorvanel><general>") + GLOBALS + rules + "</general></quorvanel>");
        ASSERT_EQ(section->load(doc.get(), 1), 1);
    }
};

TEST_F(GeneralTest, WithoutRulesEveryRequestGetsTheDefaults) {
    load("");
    // The call both fills in the connection's three timeouts and returns the connect timeout,
    // which lets later tests tell from one number which rule answered.
    EXPECT_EQ(section->set_general_properties(connection), 60);
    EXPECT_EQ(connection->ctimeout, 60);
    EXPECT_EQ(connection->timeout, 60);
    EXPECT_EQ(connection->keeptimeout, 60);
    EXPECT_EQ(section->maxdbuffer_get(connection), 0u);
    EXPECT_EQ(section->maxubuffer_get(connection), 0u);
    EXPECT_EQ(section->bufferwait_get(connection), 0);
    // Without a rule the port check permits and the type check refuses, so the two defaults point
    // in opposite directions.
    EXPECT_EQ(section->cportrange_check(connection, 1), 1);
    EXPECT_EQ(section->cportrange_check(connection, 8443), 1);
    EXPECT_EQ(section->encodemime_check(connection, (char*)"text/html"), 0);
    EXPECT_EQ(section->compressout_get(connection), 0);
    EXPECT_EQ(section->compressin_get(connection), 0);
    EXPECT_EQ(section->xforwardedfor_get(connection), 0);
    EXPECT_EQ(section->via_get(connection), 0);
}

TEST_F(GeneralTest, RuleValuesReachEveryGetter) {
    // Each timeout gets its own value so that swapped fields would show. Sizes take binary
    // suffixes: 2M is 2097152 and 10K is 10240.
    load(rule("<ctimeout>5</ctimeout><timeout>6</timeout><keeptimeout>7</keeptimeout>"
              "<maxdbuffer>2M</maxdbuffer><maxubuffer>10K</maxubuffer><bufferwait>3</bufferwait>"
              "<compressout>1</compressout><compressin>1</compressin><xforwardedfor>1</xforwardedfor><via>1</via>"));
    EXPECT_EQ(section->set_general_properties(connection), 5);
    EXPECT_EQ(connection->ctimeout, 5);
    EXPECT_EQ(connection->timeout, 6);
    EXPECT_EQ(connection->keeptimeout, 7);
    EXPECT_EQ(section->maxdbuffer_get(connection), 2u * 1024 * 1024);
    EXPECT_EQ(section->maxubuffer_get(connection), 10u * 1024);
    EXPECT_EQ(section->bufferwait_get(connection), 3);
    EXPECT_EQ(section->compressout_get(connection), 1);
    EXPECT_EQ(section->compressin_get(connection), 1);
    EXPECT_EQ(section->xforwardedfor_get(connection), 1);
    EXPECT_EQ(section->via_get(connection), 1);
}

// What a value means decides what it may be: -1 for the connect and read
// timeouts is no limit, a line length below 1 no breaks; a negative pool
// size, pool time, keep-alive or buffer wait means nothing and is refused,
// like a number the field cannot hold.
TEST_F(GeneralTest, ValuesOutsideWhatTheirFieldMeansAreRefused) {
    // The accepted extremes sit right at the field's limit: 2147483647 is the largest int, and
    // 4095M is 4293918720, which still fits 32 unsigned bits where 4096M would not. The refused
    // pool timeout of 2147483648 is one past the int range.
    const struct {
        const char* globals;  // read before the usual ones
        const char* rule;
        bool loads;
    } cases[] = {
        {"", "<ctimeout>-1</ctimeout><timeout>-1</timeout>", true},
        {"<linelength>-3</linelength>", "", true},
        {"", "<ctimeout>2147483647</ctimeout><maxdbuffer>4095M</maxdbuffer>", true},
        {"", "<ctimeout>-2</ctimeout>", false},
        {"", "<timeout>-5</timeout>", false},
        {"", "<ctimeout>99999999999999999999</ctimeout>", false},
        {"", "<keeptimeout>-1</keeptimeout>", false},
        {"", "<bufferwait>-1</bufferwait>", false},
        {"", "<maxdbuffer>99999999999G</maxdbuffer>", false},
        {"", "<maxubuffer>-1M</maxubuffer>", false},
        {"<poolsize>-1</poolsize>", "", false},
        {"<pooltimeout>2147483648</pooltimeout>", "", false},
        {"<pooltimeout>-1</pooltimeout>", "", false},
    };
    for (const auto& c : cases) {
        // The case's own globals come before the shared ones, so a poolsize of -1 is read in place
        // of the 7 that follows it.
        auto doc = document_from(std::string("<quorvanel><general>") + c.globals + GLOBALS + rule(c.rule) +
                                 "</general></quorvanel>");
        EXPECT_EQ(section->load(doc.get(), 1), c.loads ? 1 : 0) << c.globals << c.rule;
    }
}

TEST_F(GeneralTest, ProcessWideValues) {
    load("");
    EXPECT_EQ(section->linelength_get(), 4);
    EXPECT_EQ(section->poolsize_get(), 7);
    EXPECT_EQ(section->pooltimeout_get(), 9);
    EXPECT_EQ(section->proxy_hostname_get(), "proxy.example");
    EXPECT_EQ(section->tempdir_get(), "/var/tmp");
    // The field itself is a pointer to the string, and it must agree with what the getter returns.
    EXPECT_EQ(*section->proxy_hostname, "proxy.example");
}

// Access realms, forwarding and profile rules all name this proxy through
// one function: the command line's name first, else the section's.
TEST_F(GeneralTest, TheOwnNameIsTheCommandLinesElseTheSections) {
    load("");
    // The command-line name is a fixed global array, so the whole of it is copied here and
    // restored at the end.
    char saved[sizeof proxyhost];
    memcpy(saved, proxyhost, sizeof proxyhost);
    GeneralSection* saved_section = general_section;
    struct Case {
        const char* command_line;
        bool with_section;
        const char* own_name;
    } cases[] = {
        {"cmdline.example", true, "cmdline.example"},
        {"", true, "proxy.example"},
        {"cmdline.example", false, "cmdline.example"},
        {"", false, ""},
    };
    // Covers both sources present, each one alone, and neither. With neither, the name is empty.
    for (const Case& c : cases) {
        strcpy(proxyhost, c.command_line);
        general_section = c.with_section ? section.get() : nullptr;
        EXPECT_EQ(proxy_own_name(), c.own_name) << c.command_line << "/" << c.with_section;
    }
    memcpy(proxyhost, saved, sizeof proxyhost);
    general_section = saved_section;
}

// The server pool does not read the section: the section tells it its
// bounds when it is made and whenever a configuration is loaded.
TEST_F(GeneralTest, PoolValuesReachTheServerPool) {
    global_create();
    // The pool lives on this stack, so the global pointer has to be restored before the test
    // returns.
    ServerPool pool;
    ServerPool* saved = global->serverpool;
    global->serverpool = &pool;
    // Known starting limits, so that the checks below see values brought by the section.
    // Construction is the first source and load the second, which replaces them with 7 and 9.
    pool.limits_set(1, 1);
    GeneralSection made;
    EXPECT_EQ(pool.size_limit_get(), made.poolsize_get());
    EXPECT_EQ(pool.idle_timeout_get(), made.pooltimeout_get());
    load("");
    EXPECT_EQ(pool.size_limit_get(), 7);
    EXPECT_EQ(pool.idle_timeout_get(), 9);
    global->serverpool = saved;
}

// The rules in the test carry their own position as connect timeout, so the expected number also
// names the rule that answered.
struct Choice {
    const char* name;
    const char* ldap_held;  // comma-separated; empty: none
    const char* held;
    int ctimeout;           // of the rule that answers; 60: none did
};

class GeneralChoiceTest : public GeneralTest, public ::testing::WithParamInterface<Choice> {};

// Rules in order: disabled (1), for staff (2), for LDAP group admins (3), for
// everyone but guests (4), for everyone (5).
TEST_P(GeneralChoiceTest, FirstEnabledMatchingRuleAnswers) {
    // For "sales", rule 1 is disabled, 2 and 3 ask for something not held, and 4 accepts since it
    // is not guest, giving 4. A request with no profiles at all does not satisfy the negated rule
    // and falls through to 5.
    load(rule("<enabled>0</enabled><ctimeout>1</ctimeout>") +
         rule("<profiles>staff</profiles><ctimeout>2</ctimeout>") +
         rule("<ldapprofiles>admins</ldapprofiles><ctimeout>3</ctimeout>") +
         rule("<profiles>!guest</profiles><ctimeout>4</ctimeout>") + rule("<ctimeout>5</ctimeout>"));
    const Choice& c = GetParam();
    // The two lists are kept apart: "admins" is matched as an LDAP group by rule 3, while "staff"
    // is matched as a plain profile by rule 2.
    connection->ldap_profiles = StringList(c.ldap_held, ',');
    connection->profiles = StringList(c.held, ',');
    EXPECT_EQ(section->set_general_properties(connection), c.ctimeout);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, GeneralChoiceTest,
    ::testing::Values(Choice{"NoProfilesSkipsDisabledAndRestrictedRules", "", "", 5},
                      Choice{"StaffProfile", "", "staff", 2},
                      Choice{"StaffAndAdminsTakesTheEarlierRule", "admins", "staff", 2},
                      Choice{"LdapGroup", "admins", "", 3},
                      Choice{"OtherProfileMatchesTheNegatedRule", "", "sales", 4},
                      Choice{"GuestSkipsTheNegatedRule", "", "guest", 5}),
    [](const ::testing::TestParamInfo<Choice>& info) { return std::string(info.param.name); });

TEST_F(GeneralTest, NoEnabledRuleLeavesTheDefaults) {
    // The first rule is disabled and the second asks for a profile the connection lacks. Both set
    // via to 1, so a 0 below shows that neither was used.
    load(rule("<enabled>0</enabled><ctimeout>1</ctimeout><via>1</via>") +
         rule("<profiles>staff</profiles><ctimeout>2</ctimeout><via>1</via>"));
    EXPECT_EQ(section->set_general_properties(connection), 60);
    EXPECT_EQ(section->via_get(connection), 0);
    // A null connection is accepted and gets the default connect timeout.
    EXPECT_EQ(section->set_general_properties(nullptr), 60);
}

TEST_F(GeneralTest, OnlyTheFirstMatchingRuleIsConsultedEvenForZeroValues) {
    // A zero in the matching rule is an answer and not a gap to fill from the next rule: via stays
    // 0 and the buffer stays 0 although the second rule offers 1 and 5.
    load(rule("<via>0</via><maxdbuffer>0</maxdbuffer>") + rule("<via>1</via><maxdbuffer>5</maxdbuffer>"));
    EXPECT_EQ(section->via_get(connection), 0);
    EXPECT_EQ(section->maxdbuffer_get(connection), 0u);
}

TEST_F(GeneralTest, ConnectPortRanges) {
    // An empty list permits every port, while a filled one permits just what it names. Ranges
    // include their upper end, so 8000-8080 takes 8080, and 7999 lies just below it.
    struct Case {
        const char* list;
        int port;
        int allowed;
    } cases[] = {
        {"", 8443, 1}, {"443,563", 8443, 0}, {"443,563", 443, 1}, {"443,563", 563, 1}, {"8000-8080", 8080, 1},
        {"8000-8080", 7999, 0},
    };
    for (const Case& c : cases) {
        load(rule(std::string("<cportrange>") + c.list + "</cportrange>"));
        EXPECT_EQ(section->cportrange_check(connection, c.port), c.allowed) << c.list << " " << c.port;
    }
}

TEST_F(GeneralTest, CompressibleTypes) {
    // Matching ignores case, so "text/.*" accepts "TEXT/HTML". An empty expression matches
    // nothing, the reverse of an empty port list, and a null type is never compressible.
    struct Case {
        const char* expression;
        const char* mime;
        int compressible;
    } cases[] = {
        {"text/.*", "TEXT/HTML", 1},
        {"text/.*", "image/png", 0},
        {"", "text/html", 0},
        {"text/.*", nullptr, 0},
        {"^application/(json|xml)$", "application/json", 1},
    };
    for (const Case& c : cases) {
        load(rule(std::string("<encodemime>") + c.expression + "</encodemime>"));
        EXPECT_EQ(section->encodemime_check(connection, c.mime), c.compressible)
            << c.expression << " " << (c.mime ? c.mime : "(null)");
    }
}

// The largest body held whole is the rule's download buffer; "process"
// raises it to its own bound, and never lowers a larger buffer.
TEST_F(GeneralTest, TheLargestBodyHeldWholeIsTheBufferOrTheProcessBound) {
    // The limit is wider than the setting, so the largest 32-bit value must come through
    // unchanged. The last row puts the rule one byte above the process bound, and the larger of
    // the two wins.
    const struct {
        unsigned maxdbuffer;
        bool process;
        uint64_t limit;
    } cases[] = {
        {65536, false, 65536},
        {0, false, 0},  // no buffer: nothing is held
        {0xFFFFFFFFu, false, 0xFFFFFFFFu},
        {65536, true, PROCESS_BUFFER_MAX},
        {0, true, PROCESS_BUFFER_MAX},
        {unsigned(PROCESS_BUFFER_MAX) + 1, true, PROCESS_BUFFER_MAX + 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(download_buffer_limit(c.maxdbuffer, c.process), c.limit)
            << c.maxdbuffer << (c.process ? " process" : "");

    // The connection's rule and commands, and nothing without a section.
    general_section = nullptr;
    EXPECT_EQ(download_buffer_limit_of(connection), 0u);
    load(rule("<maxdbuffer>1000</maxdbuffer>"));
    general_section = section.get();
    EXPECT_EQ(download_buffer_limit_of(connection), 1000u);
    char host[] = "xx--process.example.org";
    // The parsed host carries the "process" command, which lifts the limit from the rule's 1000 to
    // the process bound.
    connection->url_commands = url_command_parse(host);
    EXPECT_EQ(download_buffer_limit_of(connection), PROCESS_BUFFER_MAX);
    url_command_free(connection->url_commands);
    // Cleared after the free so that connection_free in TearDown does not meet a dangling pointer.
    connection->url_commands = nullptr;
}

TEST_F(GeneralTest, ReloadReplacesTheRules) {
    load(rule("<ctimeout>5</ctimeout>"));
    // If the old rule survived, it would come first and answer 5. The empty load after this must
    // likewise remove the 8 and bring back the default of 60.
    load(rule("<ctimeout>8</ctimeout>"));
    EXPECT_EQ(section->set_general_properties(connection), 8);
    load("");
    EXPECT_EQ(section->set_general_properties(connection), 60);
}

TEST_F(GeneralTest, ResponsesAreCompressedOnlyWhenTheRuleAndTheClientAgree) {
    // The encoder gets just the connection, so the rule has to reach it through the section in
    // force.
    general_section = section.get();
    struct Case {
        const char* name;
        int compressout;
        const char* accept;
        uint32_t flags;
        const char* coding;  // null: left alone
    } cases[] = {
        {"gzip", 1, "gzip, deflate", 0, "gzip"},
        {"deflate", 1, "deflate", 0, "deflate"},
        {"rule off", 0, "gzip", 0, nullptr},
        {"client silent", 1, nullptr, 0, nullptr},
        {"proxy asked for it", 1, "gzip", CONN_ASKED_ENCODING, nullptr},
    };
    for (const Case& c : cases) {
        // A download buffer that holds the decoded body: decoding stops at it.
        load(rule("<compressout>" + std::to_string(c.compressout) + "</compressout><maxdbuffer>4000</maxdbuffer>"));
        connection->header = header_new();
        connection->rheader = header_new();
        // Assigned and not added, so that a flag from the previous case does not carry over.
        connection->flags = c.flags;
        header_text_set(&connection->header->accept_encoding, c.accept);
        Filebuf body;
        // Four thousand equal letters compress well, which makes the check for a smaller body
        // dependable.
        std::string text(4000, 'a');
        body.Add(text.data(), (unsigned)text.size());
        EXPECT_EQ(body.Encode(connection), c.coding ? 1 : 0) << c.name;
        if (c.coding) {
            ASSERT_NE(connection->rheader->content_encoding, nullptr) << c.name;
            EXPECT_STREQ(connection->rheader->content_encoding, c.coding) << c.name;
            EXPECT_LT(body.size, text.size()) << c.name;
            // Keeps the compressed bytes so that the refused decode can be shown to leave the body
            // unchanged.
            std::string coded(body.data, body.size);
            // One byte less than the 4000 the body decodes to, so decoding gives up and returns 0.
            // At exactly 4000 it succeeds, so the limit itself is still allowed.
            load(rule("<maxdbuffer>3999</maxdbuffer>"));
            EXPECT_EQ(body.Decode(connection), 0) << c.name;
            EXPECT_EQ(std::string(body.data, body.size), coded) << c.name << ": left as it came";
            load(rule("<maxdbuffer>4000</maxdbuffer>"));
            EXPECT_EQ(body.Decode(connection), 1) << c.name;
            EXPECT_EQ(std::string(body.data, body.size), text) << c.name;
        } else {
            EXPECT_EQ(connection->rheader->content_encoding, nullptr) << c.name;
            EXPECT_EQ(body.size, text.size()) << c.name;
        }
        http_header_free(connection->header);
        http_header_free(connection->rheader);
        // Both headers were made for this case and are freed above. Clearing the pointers keeps
        // TearDown from freeing the last pair again.
        connection->header = connection->rheader = nullptr;
    }
}

TEST_F(GeneralTest, LongWordsInHtmlBreakAtTheConfiguredLength) {
    // The length is process-wide state, so it is set here instead of relying on what earlier tests
    // left behind.
    html_linelength_set(0);  // no section in force yet
    general_section = nullptr;
    load("");  // line length 4, in a section that is not the one in force
    char* before = string_to_html("abcdefgh", TOHTML_BREAKS);
    EXPECT_STREQ(before, "abcdefgh");  // no section in force: no breaks
    free(before);
    general_section = section.get();
    // Making the section current does not by itself hand over its line length; it has to be loaded
    // while in force. With length 4, a break follows each run of four letters, including the last.
    load("");
    char* broken = string_to_html("abcdefgh", TOHTML_BREAKS);
    EXPECT_STREQ(broken, "abcd<br>efgh<br>");
    free(broken);
}

TEST(FtpSectionTest, ValuesFromTheConfiguration) {
    shipped_description();
    FtpSection section;
    auto doc = document_from(
        "<quorvanel><ftp><passive>0</passive><timeout>20</timeout><user>fetcher</user>"
        "<password>pw</password><sortorder>1</sortorder><sortfield>3</sortfield></ftp></quorvanel>");
    // The timeout, sort order and sort field all differ, so a value read into the wrong field
    // would be noticed.
    ASSERT_EQ(section.load(doc.get(), 1), 1);
    EXPECT_EQ(section.passive_get(), 0);
    EXPECT_EQ(section.timeout_get(), 20);
    EXPECT_EQ(section.sortorder_get(), 1);
    EXPECT_EQ(section.sortfield_get(), 3);
    EXPECT_EQ(*section.user, "fetcher");
    EXPECT_EQ(*section.password, "pw");
}

TEST(FtpSectionTest, FlawedNumberLeavesTheValuesAlone) {
    shipped_description();
    FtpSection section;
    // The value is taken from the section before the load, so the test does not depend on what the
    // default is. "soon" is not a number, so the load returns 0 and the earlier timeout stays.
    int timeout = section.timeout_get();
    auto doc = document_from("<quorvanel><ftp><timeout>soon</timeout></ftp></quorvanel>");
    EXPECT_EQ(section.load(doc.get(), 1), 0);
    EXPECT_EQ(section.timeout_get(), timeout);
}

}  // namespace
