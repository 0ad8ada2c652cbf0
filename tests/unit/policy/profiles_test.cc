// The "profiles" section built from the shipped description: rules read
// from a configuration, the walk over a connection that later rules see the
// changes of earlier ones in, the log record's profiles text, and the
// general rule's timeouts applied after the walk.
#include "profiles.h"
#include "connection.h"
#include "general.h"
#include "header.h"
#include "log_capture.h"
#include "settings.h"
#include "shipped_description.h"
#include "xml.h"
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// One profile entry: `fields` first, so they win over the neutral values
// after them (the first element of a name is the one read).
std::string entry(const std::string& fields) {
    // The neutral values are an enabled rule with empty conditions, inactive time parts and no
    // changes, so an entry applies to every connection unless `fields` restricts it.
    return "<profile>" + fields +
           "<enabled>true</enabled><comment/><log>false</log><ldap_profiles/><profiles/><scheme/><host/><path/>"
           "<response_type/><ports/><url_commands/><proxy_host/><request_header/><response_header/>"
           "<month active=\"false\">0,11</month><day_of_month active=\"false\">1,31</day_of_month>"
           "<weekday active=\"false\">0,6</weekday><hour active=\"false\">0,23</hour>"
           "<minute active=\"false\">0,59</minute><recurring>true</recurring><add_profiles/><remove_profiles/>"
           "</profile>";
}

// Gives each test its own section and connection. The global proxyhost is put back afterwards,
// because one test overwrites it and the others must not see that.
class ProfileSectionTest : public ::testing::Test {
protected:
    std::unique_ptr<ProfileSection> section;
    CONNECTION_T* connection = nullptr;
    // sizeof covers the whole array, so the copies in SetUp and TearDown save and restore all of
    // its bytes.
    char saved_proxyhost[sizeof proxyhost];

    void SetUp() override {
        // Comes first because the section is built from this description.
        shipped_description();
        section = std::make_unique<ProfileSection>();
        connection = connection_new();
        memcpy(saved_proxyhost, proxyhost, sizeof proxyhost);
    }
    void TearDown() override {
        http_header_free(connection->header);
        // Cleared so that connection_free does not find a pointer to the header just freed.
        connection->header = nullptr;
        connection_free(connection);
        memcpy(proxyhost, saved_proxyhost, sizeof proxyhost);
    }
    void load(const std::string& entries) {
        // The document goes out of scope at the end of this helper while the section is used
        // afterwards, so the section must not keep pointers into it. load returns 1 when the
        // configuration was accepted.
        auto doc = document_from("<quorvanel><profiles>" + entries + "</profiles></quorvanel>");
        ASSERT_EQ(section->load(doc.get(), 1), 1);
    }
    void request(std::string text) {
        http_header_free(connection->header);
        connection->header = http_header_parse_request(&text[0]);
        ASSERT_NE(connection->header, nullptr);
    }
    std::string active() const { return profiles_log_text(connection->profiles); }
};

TEST_F(ProfileSectionTest, LaterRulesSeeTheNamesEarlierOnesGave) {
    // For a.test the first rule gives "ex", the second finds it and gives "ex2", and the third is
    // refused because "ex" is now held.
    load(entry("<host>a\\.test$</host><add_profiles>ex</add_profiles><log>true</log>") +
         entry("<profiles>ex</profiles><add_profiles>ex2</add_profiles>") +
         entry("<profiles>!ex</profiles><add_profiles>other</add_profiles>"));
    request("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n");
    LogCapture lines;
    section->profiles_update(connection);
    EXPECT_EQ(active(), "ex,ex2");
    EXPECT_EQ(connection->log_entry.profiles, "ex,ex2");
    EXPECT_EQ(lines.count("Added Profile: ex"), 1);  // the second rule does not log

    request("GET http://b.test/ HTTP/1.1\r\nHost: b.test\r\n\r\n");
    // Names stay on the connection between calls, so without this the "ex" of the first request
    // would still be there and the second rule would apply again.
    connection->profiles.clear();
    section->profiles_update(connection);
    EXPECT_EQ(connection->log_entry.profiles, "");  // "!ex" wants a held list, if only of other names
    connection->profiles = StringList("staff", ',');
    section->profiles_update(connection);
    EXPECT_EQ(connection->log_entry.profiles, "staff,other");
}

TEST_F(ProfileSectionTest, NamesStayAcrossCallsUntilARuleRemovesThem) {
    // "/in" adds the name, "/elsewhere" matches neither rule and so leaves it alone, and "/out"
    // removes it.
    load(entry("<path>^/in</path><add_profiles>inside</add_profiles>") +
         entry("<path>^/out</path><remove_profiles>inside</remove_profiles>"));
    request("GET http://a.test/in HTTP/1.1\r\n\r\n");
    section->profiles_update(connection);
    request("GET http://a.test/elsewhere HTTP/1.1\r\n\r\n");
    section->profiles_update(connection);
    EXPECT_EQ(active(), "inside");
    request("GET http://a.test/out HTTP/1.1\r\n\r\n");
    section->profiles_update(connection);
    EXPECT_EQ(active(), "");
    EXPECT_EQ(connection->log_entry.profiles, "");
}

TEST_F(ProfileSectionTest, LdapProfilesAreReadAndNeverChanged) {
    // The rule matches through the LDAP name and also asks to remove that name. Removal works on
    // the connection's own profiles, so the LDAP list is the same afterwards.
    load(
        entry("<ldap_profiles>admins</ldap_profiles><add_profiles>admin</add_profiles>"
              "<remove_profiles>admins</remove_profiles>"));
    connection->ldap_profiles = StringList("admins", ',');
    section->profiles_update(connection);
    EXPECT_EQ(active(), "admin");
    EXPECT_EQ(profiles_log_text(connection->ldap_profiles), "admins");
}

TEST_F(ProfileSectionTest, APatternThatDoesNotCompileIsLoggedAndActsAsAbsent) {
    // Opened before load, because the pattern is compiled, and its failure logged, while the
    // section loads.
    LogCapture lines;
    load(entry("<host>(unclosed</host><add_profiles>everyone</add_profiles>"));
    EXPECT_TRUE(lines.has("failed to compile regular expression: (unclosed"));
    section->profiles_update(connection);  // no request header, so no host either
    EXPECT_EQ(active(), "everyone");
}

TEST_F(ProfileSectionTest, TheProxyHostIsTheCommandLinesElseTheGeneralSections) {
    // The two rules name different hosts, so the profile that appears tells which source the
    // proxy's host name was taken from.
    load(entry("<proxy_host>^cmdline\\.example$</proxy_host><add_profiles>cmd</add_profiles>") +
         entry("<proxy_host>^general\\.example$</proxy_host><add_profiles>gen</add_profiles>"));
    // The global is pointed at a local object below, so the old value has to be put back before
    // the test ends.
    GeneralSection* saved = general_section;
    GeneralSection general;
    auto doc = document_from(
        "<quorvanel><general><hostname>general.example</hostname><tempdir>/tmp</tempdir>"
        "<linelength>0</linelength><poolsize>1</poolsize><pooltimeout>1</pooltimeout>"
        "</general></quorvanel>");
    ASSERT_EQ(general.load(doc.get(), 1), 1);
    general_section = &general;
    // An empty string means that no host was given on the command line, so the general section's
    // name is used.
    proxyhost[0] = 0;
    section->profiles_update(connection);
    EXPECT_EQ(active(), "gen");
    strcpy(proxyhost, "cmdline.example");
    section->profiles_update(connection);
    // "gen" was left by the first call and "cmd" is appended behind it, although the rule for
    // "cmd" stands first in the configuration.
    EXPECT_EQ(active(), "gen,cmd");
    general_section = saved;
}

// The general rule's timeouts follow the profiles the walk has just given.
TEST_F(ProfileSectionTest, TheGeneralRuleOfTheNewProfilesSetsTheTimeouts) {
    // This rule has no conditions, so the walk gives "slow" to the connection. The general rule
    // below asks for "slow", and can only match if it is looked up after the walk.
    load(entry("<add_profiles>slow</add_profiles>"));
    GeneralSection* saved = general_section;
    GeneralSection general;
    auto doc = document_from(
        "<quorvanel><general><hostname/><tempdir>/tmp</tempdir><linelength>0</linelength><poolsize>1</poolsize>"
        "<pooltimeout>1</pooltimeout><rule><enabled>1</enabled><comment/><ldapprofiles/><profiles>slow</profiles>"
        "<ctimeout>7</ctimeout><timeout>8</timeout><keeptimeout>9</keeptimeout><maxdbuffer>0</maxdbuffer>"
        "<maxubuffer>0</maxubuffer><bufferwait>0</bufferwait><cportrange/><encodemime/><compressout>0</compressout>"
        "<compressin>0</compressin><xforwardedfor>0</xforwardedfor><via>0</via></rule></general></quorvanel>");
    ASSERT_EQ(general.load(doc.get(), 1), 1);
    general_section = &general;
    // The call returns the ctimeout and stores the other two on the connection. The values 7, 8
    // and 9 differ, so a mix-up between them would show.
    EXPECT_EQ(section->profiles_update(connection), 7);
    EXPECT_EQ(connection->timeout, 8);
    EXPECT_EQ(connection->keeptimeout, 9);
    general_section = saved;
}

// The time parts are read only when switched on, within their bounds.
TEST_F(ProfileSectionTest, TimePartsLoadIntoTheRulesWindow) {
    load(
        entry("<hour active=\"true\">9,17</hour><weekday active=\"true\">1,5</weekday>"
              "<recurring>false</recurring>"));
    // Builds the rule from the stored fields as loaded. The window is filled by that constructor,
    // with no call to window_build here.
    const Item& item = section->subsection_get("profile")->items.front();
    Profile rule(item.fields);
    EXPECT_EQ(rule.recurring, 0);
    EXPECT_TRUE(rule.start.hour.set && rule.end.hour.set);
    EXPECT_EQ(rule.start.hour.value, 9);
    EXPECT_EQ(rule.end.hour.value, 17);
    EXPECT_EQ(rule.start.wday.value, 1);
    EXPECT_EQ(rule.end.wday.value, 5);
    // These parts have ranges in the neutral values, but with active="false" they must not reach
    // the window.
    EXPECT_FALSE(rule.start.month.set || rule.start.mday.set || rule.start.minute.set);

    // Hours end at 23, so 24 makes the whole load fail with 0. The load helper is not used because
    // it insists on success.
    auto out_of_bounds =
        document_from("<quorvanel><profiles>" + entry("<hour active=\"true\">9,24</hour>") + "</profiles></quorvanel>");
    EXPECT_EQ(section->load(out_of_bounds.get(), 1), 0);
}

}  // namespace
