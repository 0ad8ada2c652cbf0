// The "ldap" section built from the shipped description: its rules in
// configuration order with their validity, and what update() says about
// rules that cannot work as configured, never showing a stored password.
#include "ldap_section.h"
#include "global.h"
#include "log_capture.h"
#include "settings.h"
#include "shipped_description.h"
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// Every BOOL field needs its element; ssl is off unless given.
std::string rule(const std::string& fields) {
    return "<directory>" + fields + (fields.find("<ssl>") == std::string::npos ? "<ssl>false</ssl>" : "") +
           "</directory>";
}

const char* const COMPLETE =
    "<enabled>true</enabled><server>127.0.0.1</server><port>3890</port><base_dn>dc=corp</base_dn>"
    "<domain>corp.test</domain><login_attributes>uid</login_attributes>";

class LdapSectionTest : public ::testing::Test {
protected:
    std::unique_ptr<LdapSection> section;

    void SetUp() override {
        global_create();
        shipped_description();
        section = std::make_unique<LdapSection>();
        ldap_section = section.get();
    }
    void TearDown() override {
        ldap_section = nullptr;
        section.reset();
        sectionxml = nullptr;
    }
    // Loads the section switched off, so that no directory is asked.
    void configure(const std::string& rules) {
        auto config = document_from("<quorvanel><ldap><enabled>false</enabled>" + rules + "</ldap></quorvanel>");
        ASSERT_EQ(section->load(config.get(), 1), 1);
    }
};

TEST_F(LdapSectionTest, RulesKeepTheirOrderAndInvalidOnesStay) {
    configure(rule(COMPLETE) + rule("<enabled>true</enabled><server>x</server><port>389</port>") +
              rule(std::string(COMPLETE) + "<size_limit>5000</size_limit><bind_dn>cn=svc</bind_dn>"));
    ASSERT_EQ(section->rules.size(), 3u);
    EXPECT_EQ(section->rules[0]->valid, 1);
    EXPECT_EQ(section->rules[1]->valid, 0);
    EXPECT_EQ(section->rules[2]->valid, 1);
    EXPECT_EQ(section->rules[2]->search_limit, 5000);
    EXPECT_EQ(section->rules[2]->bind_name, "cn=svc");
    EXPECT_FALSE(section->is_ldap_enabled());
}

TEST_F(LdapSectionTest, AStoredPasswordWithoutAKeyIsReportedWithoutShowingIt) {
    LogCapture log;
    configure(rule(std::string(COMPLETE) + "<bind_dn>cn=svc</bind_dn><bind_password>StoredFormXyZ</bind_password>") +
              rule(std::string(COMPLETE) + "<ssl>true</ssl>"));
    EXPECT_TRUE(section->key_bytes.empty());
    EXPECT_TRUE(section->rules[0]->clear_password.empty());
    EXPECT_EQ(log.count("its service bind is refused"), 1) << log.all();
    EXPECT_EQ(log.count("asks for TLS"), 1) << log.all();
    EXPECT_FALSE(log.has("StoredFormXyZ"));
    // The service bind with a DN and no password is refused without a bind.
    EXPECT_FALSE(section->qvanel_ldap_bind(section->rules[0].get(), nullptr));
    // TLS rules get no connection.
    EXPECT_EQ(section->rule_ld(section->rules[1].get()), nullptr);
}

}  // namespace
