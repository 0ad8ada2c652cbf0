// The DN cache: the bucket function over signed bytes, the three login
// forms of a lookup, and insert, purge and expire.
#include "ldap_profile.h"
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

namespace {

// One byte's term, worked out by hand for the rows below.
struct KeyCase {
    const char* name;
    // Handed on through c_str(), so a row's text ends at its first zero byte.
    std::string text;
    unsigned expected;
};

class DnCacheKey : public ::testing::TestWithParam<KeyCase> {};

// A byte b, upper-cased and taken as signed, adds 20*b + (b >> 4) + (b >> 2) + 8111, and the sum
// is reduced modulo the bucket count. The constant keeps the term of a negative byte positive: for
// -128 it is still 5511. Reading bytes as unsigned would move every login with non-ASCII bytes to
// another bucket.
TEST_P(DnCacheKey, SumsTheSignedUpperCasedBytes) {
    EXPECT_EQ(dn_cache_key(8111, GetParam().text.c_str()), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Table, DnCacheKey,
                         ::testing::Values(
                             // 'A' = 65: 1300 + 4 + 16 + 8111 = 9431, mod 8111 = 1320.
                             KeyCase{"upper", "A", 1320}, KeyCase{"lower counts as upper", "a", 1320},
                             // 'B' = 66: 1320 + 4 + 16 + 8111 = 9451; 9431 + 9451 = 18882 mod 8111.
                             KeyCase{"two bytes", "ab", 2660},
                             // 0x80 = -128: -2560 - 8 - 32 + 8111 = 5511 (arithmetic shifts).
                             KeyCase{"byte 0x80", "\x80", 5511}, KeyCase{"two bytes 0x80", "\x80\x80", 2911},
                             // 0xe9 = -23: -460 - 2 - 6 + 8111 = 7643; not upper-cased as a letter.
                             KeyCase{"byte 0xe9", "\xe9", 7643}, KeyCase{"empty", "", 0}),
                         [](const ::testing::TestParamInfo<KeyCase>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names. The row names contain blanks, so the index is used and the
                             // row name appears in the failure message instead.
                             return "row" + std::to_string(info.index);
                         });

TEST(DnCacheKeyWrap, TheSumWrapsAtThirtyTwoBits) {
    // 'Z' = 90 gives 9938 a byte: half a million of them pass 2^32.
    const std::string text(500000, 'z');
    // The sum is 4969000000. Cut to 32 bits it is 674032704, which gives bucket 493; without the
    // cut it would give 6736, so the two ways of counting cannot be confused.
    const uint64_t sum = 500000ull * 9938ull;
    // Makes sure that the input really passes 32 bits; otherwise the test would succeed without
    // testing the wrap.
    ASSERT_GT(sum, 0xffffffffull);
    EXPECT_EQ(dn_cache_key(8111, text.c_str()), (unsigned)((uint32_t)sum % 8111u));
}

// The whole DN goes in as a single profile, unlike in a refresh, which splits it into parts. The
// cache tests below look at login, DN and domain only.
groupinfo_t user_of(const std::string& login, const std::string& dn, const std::string& domain) {
    groupinfo_t user;
    user.login = login;
    user.udn = dn;
    user.domain = domain;
    user.profiles.push_back(dn);
    return user;
}

class DnCache : public ::testing::Test {
protected:
    DN_CACHE_TABLE* table = dn_cache_create(DN_CACHE_BUCKETS);
    ~DnCache() override { dn_cache_destroy(table); }
    // A failed ASSERT leaves only this helper, not the test that called it; the failure is still
    // recorded.
    void insert(const std::string& login, const std::string& dn, const std::string& domain) {
        groupinfo_t user = user_of(login, dn, domain);
        ASSERT_NE(dn_cache_insert_unlocked(table, &user), nullptr);
    }
    // Returns a copy of the DN, or a marker text for a miss, so that a table row can expect either
    // with one comparison.
    std::string found_dn(const char* login) {
        DN_CACHE_ENTRY* entry = dn_cache_search_unlocked(table, login);
        return entry ? entry->dn : "(none)";
    }
};

// Both entries share the login "john", so only the domain in the request tells them apart; the
// bare "john" gets the one inserted first. The domain may stand after an "@" or before a
// backslash, in either case of letters. A domain that no entry has gives a miss and does not fall
// back to the bare login.
TEST_F(DnCache, LoginFormsFindTheirEntry) {
    insert("john", "cn=john,dc=corp", "corp");
    insert("john", "cn=john,dc=other", "other");
    struct {
        const char* login;
        const char* dn;
    } rows[] = {
        {"john@corp", "cn=john,dc=corp"},
        {"john@other", "cn=john,dc=other"},
        {"JOHN@OTHER", "cn=john,dc=other"},
        {"CORP\\john", "cn=john,dc=corp"},
        {"other\\john", "cn=john,dc=other"},
        {"john", "cn=john,dc=corp"},
        {"john@@corp", "cn=john,dc=corp"},
        {"john@corp@ignored", "cn=john,dc=corp"},
        {"john@nowhere", "(none)"},
        {"nowhere\\john", "(none)"},
        {"@john", "(none)"},
        {"jane", "(none)"},
    };
    for (const auto& row : rows) EXPECT_EQ(found_dn(row.login), row.dn) << row.login;
    // The cast picks the overload that takes a login; a plain nullptr would fit the one taking a
    // user as well.
    EXPECT_EQ(dn_cache_search_unlocked(table, (const char*)nullptr), nullptr);
}

// The second insert differs from the first in letter case only and takes its place; the third has
// another DN and gets an entry of its own. Three inserts therefore leave two entries, which is the
// count that the final expire returns.
TEST_F(DnCache, InsertReplacesTheSameLoginAndDnOnly) {
    insert("john", "cn=john,dc=corp", "corp");
    insert("JOHN", "CN=JOHN,DC=CORP", "second");
    insert("john", "cn=john,ou=x,dc=corp", "third");
    groupinfo_t probe = user_of("john", "cn=john,dc=corp", "");
    // The search by user goes by login and DN: the probe's domain is empty, and still the entry
    // with the domain "second" is found.
    DN_CACHE_ENTRY* replaced = dn_cache_search_unlocked(table, &probe);
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->domain, "second");
    EXPECT_EQ(dn_cache_expire_unlocked(table, 0, replaced->time), 2);
}

TEST_F(DnCache, InsertRefusesAUserWithoutLogin) {
    groupinfo_t nameless = user_of("", "cn=x", "d");
    EXPECT_EQ(dn_cache_insert_unlocked(table, &nameless), nullptr);
    EXPECT_EQ(dn_cache_insert_unlocked(table, nullptr), nullptr);
}

// Unlike a search, a purge does not split its text into login and domain. It compares the whole
// text with the stored logins, ignoring case, and removes one entry per call, so the second "john"
// survives the first purge.
TEST_F(DnCache, PurgeByLoginTakesTheFirstEntryOfThatWholeText) {
    insert("john", "cn=john,dc=corp", "corp");
    insert("john", "cn=john,dc=other", "other");
    dn_cache_purge_unlocked(table, "john@corp");  // no stored login is that text
    EXPECT_EQ(found_dn("john"), "cn=john,dc=corp");
    dn_cache_purge_unlocked(table, "JOHN");
    EXPECT_EQ(found_dn("john"), "cn=john,dc=other");
    dn_cache_purge_unlocked(table, (const char*)nullptr);
    EXPECT_EQ(found_dn("john"), "cn=john,dc=other");
}

TEST_F(DnCache, ExpireKeepsWhatIsYoungerThanTheAge) {
    insert("old", "cn=old", "d");
    insert("young", "cn=young", "d");
    // The search returns a pointer to the entry inside the table, so this assignment changes the
    // stored time itself.
    dn_cache_search_unlocked(table, "old")->time = 1000;
    dn_cache_search_unlocked(table, "young")->time = 1001;
    // now 1600, age 600: stored at or before 1000 goes.
    EXPECT_EQ(dn_cache_expire_unlocked(table, 600, 1600), 1);
    EXPECT_EQ(found_dn("old"), "(none)");
    EXPECT_EQ(found_dn("young"), "cn=young");
    // An age of 0 empties the table whatever the time: 1001 + 0 is later than the given time 0,
    // and yet the entry goes.
    EXPECT_EQ(dn_cache_expire_unlocked(table, 0, 0), 1);
    EXPECT_EQ(found_dn("young"), "(none)");
}

}  // namespace
