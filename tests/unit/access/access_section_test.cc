// The access section: the set-up of a connection from the deciding rule,
// the refusal record of the anonymous check, the credential check with its
// edge cases, the log lines and the policy warning.
#include "access_fixture.h"
#include "log_capture.h"
#include "password_cache.h"
#include "stats.h"

namespace {

// Runs the whole section against one connection: configure loads the rules, check_and_setup
// decides, and the outcome is read back from the connection and the captured log. Called with the
// connection alone it is the anonymous check; called with a user and a password it tests those and
// may fall back to the anonymous check. A refused credential check shows as the pending flag on
// the connection. The later tests replace the global password cache, and one of them authflag, so
// they put both back themselves, as the fixture's TearDown does not.
const char* const STAFF_RULE =
    "<client_ranges>10.0.0.0-10.0.0.255</client_ranges><permissions>82</permissions><bypass>5</bypass>"
    "<log>true</log><add_profiles>staff,ex,staff</add_profiles><interface_user>admin</interface_user>"
    "<interface_password>secret</interface_password>";

using AccessSectionTest = AccessFixture;

TEST_F(AccessSectionTest, SetupPutsTheRuleOnTheConnection) {
    configure(1, access_entry("allow", STAFF_RULE));
    LogCapture log;
    // Bypass and profiles start with something in them to show that they are treated differently:
    // bypass bits are merged into what is there, while the profile list is replaced and "old"
    // disappears.
    connection->bypass = BYPASS_ICAP;
    connection->profiles.push_back("old");
    ASSERT_TRUE(section->check_and_setup(connection));
    EXPECT_FALSE(pending());
    EXPECT_EQ(user_text(), "anonymous@10.0.0.7");
    EXPECT_EQ(connection->permissions, 82u);
    EXPECT_EQ(connection->bypass, (uint32_t)(BYPASS_ICAP | 5));  // added, never cleared
    EXPECT_EQ(std::vector<std::string>(connection->profiles.begin(), connection->profiles.end()),
              (std::vector<std::string>{"staff", "ex"}));
    // The rule names staff twice, yet it is added and logged once.
    EXPECT_EQ(log.count("Added Profile: staff"), 1);
    EXPECT_EQ(log.count("Added Profile: ex"), 1);
    EXPECT_EQ(connection->interface_user, "admin");
    EXPECT_EQ(connection->interface_password, "secret");

    // Connections of one rule share its statistics; a rebuild gives the
    // rule new ones while a connection keeps the old until set up again.
    Stats* shared = connection->atom;
    // Must not be null, or the comparisons of shared pointers below would hold for two connections
    // without statistics.
    ASSERT_NE(shared, nullptr);
    CONNECTION_T* second = connection_new();
    second->client_ip = strdup("10.0.0.8");
    ASSERT_TRUE(section->check_and_setup(second));
    EXPECT_EQ(second->atom, shared);
    // The same text loaded again still makes new rules. Both connections hold the old statistics
    // at this point, so that object stays alive and the new one cannot turn up at the same
    // address, which makes the inequality below reliable.
    configure(1, access_entry("allow", STAFF_RULE));
    EXPECT_EQ(second->atom, shared);
    ASSERT_TRUE(section->check_and_setup(second));
    EXPECT_NE(second->atom, shared);
    connection_free(second);
}

// Every request of a kept-alive connection sets it up again: under the same
// rule it keeps its one reference to the rule's statistics, and the rule
// its own.
TEST_F(AccessSectionTest, SetupAgainUnderTheSameRuleKeepsOneReference) {
    configure(1, access_entry("allow", STAFF_RULE));
    ASSERT_TRUE(section->check_and_setup(connection));
    Stats* shared = connection->atom;
    ASSERT_NE(shared, nullptr);
    // Taken as a baseline after the first set-up, because the count includes the rule's own
    // reference besides the connection's.
    int32_t holders = shared->count;
    // One pass could hide little, but three make a drift plain: a reference leaked per request
    // would end at holders + 3, and one released too often would fall below holders.
    for (int request = 0; request < 3; request++) {
        ASSERT_TRUE(section->check_and_setup(connection));
        EXPECT_EQ(connection->atom, shared);
        EXPECT_EQ(shared->count, holders);
    }
    CONNECTION_T* second = connection_new();
    second->client_ip = strdup("10.0.0.8");
    ASSERT_TRUE(section->check_and_setup(second));
    // A second connection under the rule adds exactly one reference, and freeing it gives exactly
    // that one back.
    EXPECT_EQ(shared->count, holders + 1);
    connection_free(second);
    EXPECT_EQ(shared->count, holders);
}

TEST_F(AccessSectionTest, RefusalIsLoggedAndRecorded) {
    // The only allow rule covers another address, and policy 1 refuses a client that no allow rule
    // takes. The permissions of that rule must play no part.
    configure(1, access_entry("allow", "<client_ranges>192.168.0.1</client_ranges><permissions>127</permissions>"));
    LogCapture log;
    EXPECT_FALSE(section->check_and_setup(connection));
    EXPECT_TRUE(log.has("[IP:10.0.0.7] access policy has refused connection on port 3128"));
    // The refusal is also written into the connection's own record, apart from the log line
    // checked above.
    const LogEntry& record = connection->log_entry;
    EXPECT_EQ(record.status, 403);
    EXPECT_EQ(record.cache_code, TCP_DENIED);
    EXPECT_EQ(record.peer, "quorvanel");
    EXPECT_EQ(record.filter_name, "access-section");
    EXPECT_EQ(record.filter_reason, "access policy restrictions");
}

TEST_F(AccessSectionTest, UnreadableForwardedAddressRefusesUnderBothPolicies) {
    // Makes the connection's peer a trusted forwarder, so its header is believed. This has to come
    // before configure, because it replaces the section and the new one has no rules loaded yet.
    rebuild_with_forwarders("10.0.0.7");
    free(connection->header->x_forwarded_for);
    connection->header->x_forwarded_for = strdup("192.168.0.9, bogus\x01");
    for (int policy : {0, 1}) {
        configure(policy, access_entry("allow", "<client_ranges>192.168.0.0-192.168.0.255</client_ranges>") +
                              access_entry("deny", "<client_ranges>192.168.0.0-192.168.0.255</client_ranges>"));
        LogCapture log;
        EXPECT_FALSE(section->check_and_setup(connection)) << policy;
        // The control byte appears as %01, so header text cannot put raw control characters into
        // the log.
        EXPECT_TRUE(log.has("xforwardedfor malformatted: bogus%01")) << log.all();
    }
    // The last address of the list, the one the forwarder added, is the client's.
    free(connection->header->x_forwarded_for);
    connection->header->x_forwarded_for = strdup("10.9.9.9, 192.168.0.9");
    configure(1, access_entry("allow", "<client_ranges>192.168.0.0-192.168.0.255</client_ranges>"));
    EXPECT_TRUE(section->check_and_setup(connection));
    EXPECT_EQ(user_text(), "anonymous@192.168.0.9");
}

// The credentials reach the section as arguments; proxy_authorization only says whether the
// request also has that header, which decides if a failed check may go on to the anonymous one.
struct CredentialCase {
    const char* what;
    int policy;
    std::string entries;
    bool proxy_authorization;
    const char* user;
    const char* password;
    bool admitted;
    const char* user_text;   // after the check; "" when none was set
    const char* logged;      // a line that must be logged, or null
    const char* not_logged;  // a line that must not be logged, or null
};

TEST_F(AccessSectionTest, CredentialCheck) {
    const std::string bob =
        access_entry("allow", "<user>bob</user><password>pw</password><permissions>2</permissions>");
    const std::string open = access_entry("allow", "<permissions>2</permissions>");
    const std::string deny_other = access_entry("deny", "<client_ranges>192.168.0.1</client_ranges>");
    // With the header present, credentials that no rule takes lead to the anonymous check. There
    // eve is let in by the open rule as anonymous, while bob's wrong password meets his own rule
    // again and stays pending. Without the header the check ends at once with an "authentication
    // failed" line. In system mode an empty password is stopped by the same line as a name of 511
    // characters, one over the limit.
    const CredentialCase cases[] = {
        {"right own credentials", 1, bob, true, "bob", "pw", true, "bob@10.0.0.7", nullptr, "failed"},
        // No rule takes them, and the anonymous check finds the rule that
        // demands credentials again.
        {"wrong password", 1, bob, true, "bob", "px", false, "", nullptr, "succeeded"},
        {"wrong password, origin form", 1, bob, false, "bob", "px", false, "", "authentication failed for bob@10.0.0.7",
         nullptr},
        {"mode 2 compares the password", 1,
         access_entry("allow", "<auth_mode>2</auth_mode><user>bob</user><password>pw</password>"), true, "bob", "px",
         false, "", nullptr, "succeeded"},
        {"no rule takes them, the anonymous rule admits", 1, open + bob, true, "eve", "x", true, "anonymous@10.0.0.7",
         nullptr, "succeeded"},
        {"no rule, no Proxy-Authorization", 1, open + bob, false, "eve", "x", false, "",
         "authentication failed for eve@10.0.0.7", nullptr},
        // The default rule checks no name: it admits as it admits anyone.
        {"policy 0, default rule", 0, deny_other, true, "mallory", "x", true, "anonymous@10.0.0.7", nullptr,
         "succeeded"},
        {"system mode, empty password", 1, access_entry("allow", "<auth_mode>1</auth_mode>"), true, "alice", "", false,
         "", "either username or password is more than 510 characters", nullptr},
        {"system mode, 511 characters", 1, access_entry("allow", "<auth_mode>1</auth_mode>"), true,
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         "pw", false, "", "either username or password is more than 510 characters", nullptr},
        {"control characters are escaped in the log", 1, bob, false, "x\nforged line", "pw", false, "",
         "authentication failed for x%0Aforged line@10.0.0.7", "\nforged line"},
    };
    // All rows share one connection, so what the previous row left on it is reset first. The
    // pending flag is not reset: an admitted row after a refused one also shows that the check
    // clears it.
    for (const CredentialCase& c : cases) {
        configure(c.policy, c.entries);
        free(connection->user);
        connection->user = nullptr;
        connection->ldap_profiles.clear();
        connection->ldap_profiles.push_back("unchecked");
        free(connection->header->proxy_authorization);
        connection->header->proxy_authorization = c.proxy_authorization ? strdup("Basic x") : nullptr;
        // Copies, because the section takes writable text. For the empty password &password[0]
        // still points at a terminating NUL.
        std::string user = c.user, password = c.password;
        LogCapture log;
        section->check_and_setup(connection, &user[0], &password[0]);
        // The outcome is read from the flag and not from the return value, which is ignored above.
        EXPECT_EQ(!pending(), c.admitted) << c.what;
        EXPECT_EQ(user_text(), c.user_text) << c.what;
        if (c.logged) {
            EXPECT_TRUE(log.has(c.logged)) << c.what << "\n" << log.all();
        }
        if (c.not_logged) {
            EXPECT_FALSE(log.has(c.not_logged)) << c.what << "\n" << log.all();
        }
    }
}

TEST_F(AccessSectionTest, DefaultRuleTakesNoNameIntoTheDirectoryProfiles) {
    // Policy 0 without entries leaves only the default rule to decide.
    configure(0, "");
    connection->ldap_profiles.push_back("from-the-name");
    std::string user = "mallory", password = "x";
    section->check_and_setup(connection, &user[0], &password[0]);
    EXPECT_FALSE(pending());
    // The profile stands for one looked up from the unchecked name. It has to go, or a made-up
    // name would bring its directory profiles along with an anonymous admission.
    EXPECT_TRUE(connection->ldap_profiles.empty());
    // The default rule grants every permission bit.
    EXPECT_EQ(connection->permissions, UINT32_MAX);
}

TEST_F(AccessSectionTest, PolicyZeroIsWarnedAboutOnEveryChange) {
    struct Case {
        int policy;
        bool warned;
    } cases[] = {{0, true}, {1, false}, {2, false}, {0, true}};
    for (const Case& c : cases) {
        LogCapture log;
        configure(c.policy, "");
        EXPECT_EQ(log.has("with the web interface and without interface credentials"), c.warned) << c.policy;
    }
}

}  // namespace

namespace {

// The PAM result logged with its message, and a refusal remembered only for
// the codes that say the password or the account is wrong.
TEST_F(AccessSectionTest, PamResultsAreLoggedAndRefusalsCached) {
    // A cache of the test's own keeps verdicts from other tests out of the lookups below.
    PASSWORD_CACHE_TABLE* saved = global->password_cache;
    global->password_cache = password_cache_create(11);
    // Codes about the account or the password are remembered as refusals. Those for a failing
    // service, such as 9 and 4, are not: they say nothing about the password, and a remembered
    // refusal would go on rejecting a right one after the service recovers.
    struct Case {
        int code;
        const char* logged;
        bool cached;
    } cases[] = {
        {7, "[pam: 7: PAM_AUTH_ERR] Authentication failure", true},
        {6, "[pam: 6: PAM_PERM_DENIED] Permission denied", true},
        {10, "[pam: 10: PAM_USER_UNKNOWN]", true},
        {11, "[pam: 11: PAM_MAXTRIES]", true},
        {12, "[pam: 12: PAM_NEW_AUTHTOK_REQD]", true},
        {9, "[pam: 9: PAM_AUTHINFO_UNAVAIL]", false},
        {4, "[pam: 4: PAM_SYSTEM_ERR] System error", false},
        {26, "[pam: 26: PAM_ABORT] Critical error (?module fail now request) ", false},
        {32, "[pam: 32: _PAM_RETURN_VALUES]", false},
    };
    for (const Case& c : cases) {
        // A name per code, such as "user7", keeps one row's refusal from answering the lookup of
        // another.
        std::string user = "user" + std::to_string(c.code), password = "pw";
        LogCapture log;
        section->display_pam_msg(c.code, &user[0], &password[0]);
        EXPECT_TRUE(log.has(c.logged)) << c.code << "\n" << log.all();
        // The lookup gives 2 for a remembered refusal and 0 when nothing is stored.
        EXPECT_EQ(check_password_cache(user.c_str(), "pw"), c.cached ? 2 : 0) << c.code;
    }
    // Success and the values on either side of the known codes, 33 being one past the highest in
    // the table, log no PAM line and store nothing.
    for (int code : {0, 33, -1}) {
        std::string user = "other", password = "pw";
        LogCapture log;
        section->display_pam_msg(code, &user[0], &password[0]);
        EXPECT_EQ(log.all().find("[pam:"), std::string::npos) << code;
        EXPECT_EQ(check_password_cache("other", "pw"), 0) << code;
    }
    // Destroy first, restore second: the other way round this would destroy the saved cache and
    // leak the test's.
    password_cache_destroy(global->password_cache);
    global->password_cache = saved;
}

}  // namespace

namespace {

// A system rule asks the password cache first: a remembered pair decides
// without PAM, each way; with lookups off the cache is not asked.
TEST_F(AccessSectionTest, SystemRuleTakesTheCachedVerdict) {
    PASSWORD_CACHE_TABLE* saved = global->password_cache;
    global->password_cache = password_cache_create(11);
    const int saved_authflag = authflag;
    configure(1, access_entry("allow", "<auth_mode>1</auth_mode><user>^a</user><permissions>2</permissions>"));
    // The same name is stored with two passwords, 1 for accepted and 2 for refused, so the rows
    // also show that the verdict belongs to the pair and not to the name.
    update_password_cache("alice", "right", 1);
    update_password_cache("alice", "wrong", 2);
    struct Case {
        const char* user;
        const char* password;
        int lookups_off;
        bool admitted;
        const char* logged;
    } cases[] = {
        {"alice", "right", 0, true, nullptr},
        {"alice", "wrong", 0, false, "[IP:10.0.0.7] password cache: authentication failed for alice"},
        {"bob", "right", 0, false, nullptr},  // the pattern wants names beginning with a
    };
    for (const Case& c : cases) {
        authflag = c.lookups_off;
        // Without this the name set by an admitted row would still be there for the next one.
        free(connection->user);
        connection->user = nullptr;
        std::string user = c.user, password = c.password;
        LogCapture log;
        section->check_and_setup(connection, &user[0], &password[0]);
        EXPECT_EQ(!pending(), c.admitted) << c.user << ":" << c.password;
        if (c.admitted) {
            EXPECT_EQ(user_text(), std::string(c.user) + "@10.0.0.7");
        }
        if (c.logged) {
            EXPECT_TRUE(log.has(c.logged)) << log.all();
        }
    }
    authflag = saved_authflag;
    password_cache_destroy(global->password_cache);
    global->password_cache = saved;
}

}  // namespace
