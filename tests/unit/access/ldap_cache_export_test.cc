// The lines of "/ldapcache": login, DN and profiles, and no value a
// directory chose can start a line of its own.
#include "ldap_cache_export.h"
#include "ldap_profile.h"
#include <gtest/gtest.h>
#include <string>

namespace {

DN_CACHE_ENTRY entry_of(const std::string& login, const std::string& dn, std::initializer_list<const char*> profiles) {
    DN_CACHE_ENTRY entry;
    entry.login = login;
    entry.dn = dn;
    for (const char* profile : profiles) entry.profiles.push_back(profile);
    return entry;
}

TEST(LdapCacheLine, TabSeparatedWithProfilesJoinedByCommas) {
    EXPECT_EQ(ldap_cache_line(entry_of("alice", "uid=alice,dc=corp", {})), "alice\tuid=alice,dc=corp\n");
    EXPECT_EQ(ldap_cache_line(entry_of("alice", "uid=alice,dc=corp", {"uid=alice", "dc=corp", "cn=<staff>"})),
              "alice\tuid=alice,dc=corp\tuid=alice,dc=corp,cn=<staff>\n");
}

TEST(LdapCacheLine, ControlBytesBecomeBlanksOtherBytesStay) {
    DN_CACHE_ENTRY forged = entry_of("eve\nmallory\tx", "uid=eve\r\x7f,dc=corp", {"cn=\x01g\xc3\xa9"});
    EXPECT_EQ(ldap_cache_line(forged), "eve mallory x\tuid=eve  ,dc=corp\tcn= g\xc3\xa9\n");
}

}  // namespace
