// Directory rules: the domain part of a login, the order of the validity
// tests, and what each kind of record binds with.
#include "ldap_rule.h"
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// An "@" is looked for before a backslash, so "a\b@c" has the domain "c". The first "@" ends the
// login, which leaves "corp@x" whole as a domain. In a DN the domain starts at the first "dc="
// part, in either case, and runs to the end; a DN without one still counts as a DN, with an empty
// domain.
TEST(LdapUserDomain, FormsAndDomainParts) {
    struct {
        const char* login;
        int form;
        const char* domain;
    } rows[] = {
        {"john", LOGIN_PLAIN, ""},
        {"john@corp.com", LOGIN_AT_DOMAIN, "corp.com"},
        {"john@corp@x", LOGIN_AT_DOMAIN, "corp@x"},
        {"CORP\\john", LOGIN_DOMAIN_BACKSLASH, "CORP"},
        {"a\\b@c", LOGIN_AT_DOMAIN, "c"},
        {"cn=john,ou=x,DC=corp,dc=com", LOGIN_DN, "DC=corp,dc=com"},
        {"cn=john,ou=x", LOGIN_DN, ""},
        {"", LOGIN_PLAIN, ""},
    };
    for (const auto& row : rows) {
        // Zeroed for each row, so a login without a domain reads as an empty text and not as the
        // domain of the row before.
        char buffer[LDAP_DOMAIN_BUFFER] = {};
        EXPECT_EQ(get_user_domain(row.login, buffer), row.form) << row.login;
        EXPECT_STREQ(buffer, row.domain) << row.login;
        EXPECT_EQ(LdapAuth::user_domain(row.login), row.domain) << row.login;
    }
}

// The bound depends on the form of the login. After an "@" both functions keep 1022 characters of
// the 3000; before a backslash get_user_domain keeps 2047, but LdapAuth::user_domain only 1023.
// The two therefore agree on short domains and can differ on long ones.
TEST(LdapUserDomain, LongDomainsAreCutToTheirBounds) {
    const std::string at_login = "u@" + std::string(3000, 'd');
    char buffer[LDAP_DOMAIN_BUFFER] = {};
    EXPECT_EQ(get_user_domain(at_login.c_str(), buffer), LOGIN_AT_DOMAIN);
    EXPECT_EQ(strlen(buffer), 1022u);
    EXPECT_EQ(LdapAuth::user_domain(at_login.c_str()).size(), 1022u);
    const std::string backslash_login = std::string(3000, 'd') + "\\u";
    char buffer2[LDAP_DOMAIN_BUFFER] = {};
    get_user_domain(backslash_login.c_str(), buffer2);
    EXPECT_EQ(strlen(buffer2), 2047u);
    EXPECT_EQ(LdapAuth::user_domain(backslash_login.c_str()).size(), 1023u);
}

// A rule that passes every test; each row breaks one or more.
LdapAuth valid_rule() {
    // The constructor only supplies an object to start from; the assignments below set each field
    // that a row of the validity test spoils, apart from the proxy host.
    LdapAuth rule("seed", "", "");
    rule.enabled = 1;
    rule.port = 389;
    rule.base_dn = "dc=corp";
    rule.server = "ldap.corp";
    rule.login_attributes.push_back("uid");
    rule.domain = "corp";
    return rule;
}

// The unspoilt rule is checked first. Without that, a rule refused for some other reason would let
// every row below pass.
TEST(LdapRuleValid, EachTestRefusesOnItsOwn) {
    EXPECT_EQ(ldap_rule_valid(valid_rule(), "proxy1"), 1);
    struct {
        const char* name;
        void (*spoil)(LdapAuth&);
        const char* proxy_name;
    } rows[] = {
        {"disabled", [](LdapAuth& r) { r.enabled = 0; }, "proxy1"},
        {"port 0", [](LdapAuth& r) { r.port = 0; }, "proxy1"},
        {"negative port", [](LdapAuth& r) { r.port = -1; }, "proxy1"},
        {"no base", [](LdapAuth& r) { r.base_dn.clear(); }, "proxy1"},
        {"no server", [](LdapAuth& r) { r.server.clear(); }, "proxy1"},
        {"no login attribute", [](LdapAuth& r) { r.login_attributes.clear(); }, "proxy1"},
        {"this proxy, other case", [](LdapAuth& r) { r.proxy_host = "PROXY1"; }, "proxy1"},
        {"no domain", [](LdapAuth& r) { r.domain.clear(); }, "proxy1"},
    };
    for (const auto& row : rows) {
        // A fresh rule for each row, so that one row's damage does not carry over and hide a test
        // that no longer refuses.
        LdapAuth rule = valid_rule();
        row.spoil(rule);
        EXPECT_EQ(ldap_rule_valid(rule, row.proxy_name), 0) << row.name;
    }
    // A rule is refused only when its proxy host equals the given proxy name, compared without
    // case. Another name leaves it valid, and so does an empty proxy name.
    LdapAuth elsewhere = valid_rule();
    elsewhere.proxy_host = "proxy2";
    EXPECT_EQ(ldap_rule_valid(elsewhere, "proxy1"), 1);
    EXPECT_EQ(ldap_rule_valid(elsewhere, ""), 1);
}

TEST(LdapRecords, SingleUserAndUserRecordsBindAsTheirOwn) {
    LdapAuth rule = valid_rule();
    rule.size_limit = 500;
    rule.bind_name = "cn=service";
    rule.clear_password = "secret";
    rule.valid = 1;
    // Made from a rule and a login: server settings and password are copied, but the login
    // replaces the service name as bind name, and the search limit is 1 although the rule's size
    // limit is 500.
    LdapAuth single(rule, "alice");
    EXPECT_EQ(single.bind_name, "alice");
    EXPECT_EQ(single.clear_password, "secret");
    EXPECT_EQ(single.search_limit, 1);
    EXPECT_EQ(single.base_dn, "dc=corp");

    // Made from a login, a password and a DN: the DN becomes the bind name, while bind_dn holds
    // the login as typed. The domain is taken from the login, and the port is 389 without being
    // given.
    LdapAuth user("alice@corp.test", "pw", "uid=alice,dc=corp");
    EXPECT_EQ(user.bind_name, "uid=alice,dc=corp");
    EXPECT_EQ(user.clear_password, "pw");
    EXPECT_EQ(user.domain, "corp.test");
    EXPECT_EQ(user.bind_dn, "alice@corp.test");
    EXPECT_EQ(user.port, 389);
    EXPECT_EQ(user.search_limit, 1);
}

}  // namespace
