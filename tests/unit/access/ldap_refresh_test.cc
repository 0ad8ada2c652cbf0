// The refresh's plain parts: filters and their escaping, the attributes
// asked for, and how users and group memberships become LDAP profiles.
#include "ldap_refresh.h"
#include "global.h"
#include "ldap_profile.h"
#include "ldap_rule.h"
#include <gtest/gtest.h>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace {

// Copies the list into a vector, which GoogleTest can compare and print element by element when a
// test fails.
std::vector<std::string> texts(const StringList& list) { return std::vector<std::string>(list.begin(), list.end()); }

LdapAuth record_of(const std::string& user_filter, const std::string& login_attributes, int search_limit,
                   const std::string& bind_name) {
    // This constructor makes a record for one user, with a search limit of 1 and its third
    // argument as the bind name. Both fields are therefore set again below; a record left as built
    // could not ask for every user.
    LdapAuth record("seed", "", "");
    record.user_filter = user_filter;
    record.login_attributes = StringList(login_attributes, ',');
    record.search_limit = search_limit;
    record.bind_name = bind_name;
    return record;
}

// In a filter, a star, a parenthesis, a backslash or a zero byte in a value would be read as
// syntax, so each becomes a backslash and two hex digits. Bytes above 0x7f stay as they are. The
// row with the zero byte gives its length, since a plain literal would end at that byte.
TEST(LdapFilterEscape, ReservedCharactersBecomeHexPairs) {
    struct {
        std::string value;
        std::string escaped;
    } rows[] = {
        {"alice", "alice"},
        {"a*b", "a\\2ab"},
        {"(x)", "\\28x\\29"},
        {"dom\\user", "dom\\5cuser"},
        {std::string("a\0b", 3), "a\\00b"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& row : rows) EXPECT_EQ(ldap_filter_escape(row.value), row.escaped) << row.value;
}

// The search limit decides the form. Above 1, each login attribute is asked for with a star, which
// matches every user that has it; at 1 or less, the bind name is taken as the login and escaped.
// The name "bob*)(uid=*" therefore stays inside its own term and cannot close it to add another
// condition.
TEST(LdapUserFilter, EveryUserOrOneEscapedLogin) {
    struct {
        LdapAuth record;
        std::string filter;
    } rows[] = {
        {record_of("", "uid", 1000, "cn=service"), "(|(uid=*))"},
        {record_of("&(objectClass=person)", "uid,mail", 2, ""), "(&(objectClass=person)(|(uid=*)(mail=*)))"},
        // A single-user record, and a rule copy whose limit is 1 or less.
        {record_of("&(objectClass=person)", "uid,mail", 1, "bob*)(uid=*"),
         "(&(objectClass=person)(|(uid=bob\\2a\\29\\28uid=\\2a)(mail=bob\\2a\\29\\28uid=\\2a)))"},
        {record_of("", "uid", 0, "cn=service"), "(|(uid=cn=service))"},
    };
    for (const auto& row : rows) EXPECT_EQ(ldap_user_filter(row.record), row.filter);
}

// The configured filter is put before the login part, and the two are enclosed in one pair of
// parentheses. A filter cut short would lose its closing parentheses and be invalid, so its length
// must not matter.
TEST(LdapUserFilter, LongFiltersAreSentWhole) {
    const std::string long_filter = "&(description=" + std::string(600, 'x') + ")";
    std::string filter = ldap_user_filter(record_of(long_filter, "uid", 1000, ""));
    EXPECT_EQ(filter, "(" + long_filter + "(|(uid=*)))");
    EXPECT_GT(filter.size(), 600u);
}

// Two login and ten group attributes make twelve, of which the first ten are kept: a10 and a11
// drop out. Logins come first, so a long list of groups cannot push them out.
TEST(LdapSearchAttributes, LoginsThenGroupsAtMostTen) {
    LdapAuth record = record_of("", "uid,mail", 1000, "");
    record.group_attributes = StringList("memberOf,a3,a4,a5,a6,a7,a8,a9,a10,a11", ',');
    std::vector<std::string> expected = {"uid", "mail", "memberOf", "a3", "a4", "a5", "a6", "a7", "a8", "a9"};
    EXPECT_EQ(ldap_search_attributes(record), expected);
}

// A repeated part keeps its first position, so the second OU=Sales adds nothing; the double comma
// and the one at the end leave no empty part.
TEST(LdapDnParts, PartsInOrderWithoutEmptyOrRepeated) {
    std::vector<std::string> expected = {"CN=John", "OU=Sales", "DC=corp"};
    EXPECT_EQ(texts(ldap_dn_parts("CN=John,,OU=Sales,DC=corp,OU=Sales,")), expected);
}

// The user and the group share DC=corp and DC=com, which the profiles already hold from the user's
// own DN. Of the group's four parts only CN=Staff and OU=Groups are new, and they are added at the
// end.
TEST(LdapGroupPool, UsersStartWithTheirDnPartsAndGainGroupParts) {
    LdapGroupPool pool;
    pool.user_insert("john", "CN=John,OU=Sales,DC=corp,DC=com", "corp");
    pool.group_insert("CN=John,OU=Sales,DC=corp,DC=com", "CN=Staff,OU=Groups,DC=corp,DC=com", "corp");
    ASSERT_EQ(pool.users.size(), 1u);
    std::vector<std::string> expected = {"CN=John", "OU=Sales", "DC=corp", "DC=com", "CN=Staff", "OU=Groups"};
    EXPECT_EQ(texts(pool.users[0].profiles), expected);
}

// A member value is compared with each user's DN and login, letter case included. A domain given
// with it limits the match to users of that domain, while an empty one lets it reach both users
// named "john". The expected lists also fix the order: DN parts first, then groups as they were
// inserted.
TEST(LdapGroupPool, MembershipMatchesDnOrLoginExactlyWithinTheDomain) {
    LdapGroupPool pool;
    pool.user_insert("john", "uid=john,dc=corp", "corp");
    pool.user_insert("mary", "uid=mary,dc=corp", "corp");
    pool.user_insert("john", "uid=john,dc=other", "other");
    pool.group_insert("UID=JOHN,DC=CORP", "cn=case", "corp");  // DN differs in case only: no match
    pool.group_insert("john", "cn=bylogin", "corp");           // login, this domain only
    pool.group_insert("uid=mary,dc=corp", "cn=bydn", "");      // no domain given: any
    pool.group_insert("john", "cn=anydomain", "");
    std::vector<std::string> john_corp = {"uid=john", "dc=corp", "cn=bylogin", "cn=anydomain"};
    std::vector<std::string> mary = {"uid=mary", "dc=corp", "cn=bydn"};
    std::vector<std::string> john_other = {"uid=john", "dc=other", "cn=anydomain"};
    EXPECT_EQ(texts(pool.users[0].profiles), john_corp);
    EXPECT_EQ(texts(pool.users[1].profiles), mary);
    EXPECT_EQ(texts(pool.users[2].profiles), john_other);
}

// Users are compared without regard to case, unlike the members of a group. The second insert is
// thus a duplicate, and the next two are refused for an empty login or an empty DN. The two
// profiles left are the parts of the user's own DN.
TEST(LdapGroupPool, DuplicatesIgnoreCaseAndEmptyValuesAddNothing) {
    LdapGroupPool pool;
    pool.user_insert("john", "uid=john,dc=corp", "corp");
    pool.user_insert("JOHN", "UID=john,dc=corp", "CORP");
    pool.user_insert("", "uid=x", "corp");
    pool.user_insert("x", "", "corp");
    pool.group_insert("", "cn=g", "corp");
    pool.group_insert("john", "", "corp");
    ASSERT_EQ(pool.users.size(), 1u);
    EXPECT_EQ(pool.users[0].profiles.size(), 2u);
}

// The "@" in the DN must not be read as the start of a domain. If the stored DN were cut there,
// the second group would no longer find its member, which is why two groups are inserted.
TEST(LdapGroupPool, AUserWithAnAtSignInItsDnKeepsItsWholeDn) {
    LdapGroupPool pool;
    pool.user_insert("ann", "cn=ann@corp.test,dc=corp", "corp.test");
    pool.group_insert("cn=ann@corp.test,dc=corp", "cn=g1,dc=corp", "corp.test");
    pool.group_insert("cn=ann@corp.test,dc=corp", "cn=g2,dc=corp", "corp.test");
    std::vector<std::string> expected = {"cn=ann@corp.test", "dc=corp", "cn=g1", "cn=g2"};
    EXPECT_EQ(texts(pool.users[0].profiles), expected);
    EXPECT_EQ(pool.users[0].udn, "cn=ann@corp.test,dc=corp");
}

TEST(LdapGroupPool, ShowUsersReplacesTheCachedEntryOfTheSameLoginAndDn) {
    global_create();
    DN_CACHE_TABLE* saved = global->dn_cache;
    // The shared cache is replaced by an empty table for the length of the test, so entries left
    // by other tests cannot change the count below.
    global->dn_cache = dn_cache_create(DN_CACHE_BUCKETS);
    {
        LdapGroupPool first;
        first.user_insert("john", "uid=john,dc=corp", "corp");
        first.show_users();
        // A new pool stands for a later refresh that has learned of a group. It must replace the
        // cached entry, or the user would keep the old profiles.
        LdapGroupPool second;
        second.user_insert("john", "uid=john,dc=corp", "corp");
        second.group_insert("john", "cn=staff", "corp");
        second.show_users();
    }
    {
        std::shared_lock<std::shared_mutex> guard(global->dn_cache_lock);
        DN_CACHE_ENTRY* entry = dn_cache_search_unlocked(global->dn_cache, "john@corp");
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(entry->profiles.has("cn=staff"));
        // A count of 1 shows that the second call replaced the entry: had it added one beside the
        // first, age 0 would have removed two.
        EXPECT_EQ(dn_cache_expire_unlocked(global->dn_cache, 0, entry->time), 1);
    }
    dn_cache_destroy(global->dn_cache);
    // Put back only after the test's own table is destroyed, so the tests that follow get the
    // table they had before.
    global->dn_cache = saved;
}

}  // namespace
