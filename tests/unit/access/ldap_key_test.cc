// A rule's bind password recovered with the installation key: the stored
// form "/password" makes gives the password back to the rule copy, and
// without the key nothing is recovered.
#include "ldap_key.h"
#include "ldap_rule.h"
#include "secret_obscuring.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::string stored_of(const std::string& secret, const std::string& key) {
    std::vector<unsigned char> key_bytes = obscuring_key(key);
    std::vector<unsigned char> out(OBSCURING_STORED_BUFFER + 1, 0);
    int n = quorvanel_privatise(reinterpret_cast<const unsigned char*>(secret.data()), key_bytes.data(), OBSCURING_IV,
                                out.data(), (int)secret.size());
    EXPECT_GT(n, 0);
    return std::string(reinterpret_cast<const char*>(out.data()), 2 * n);
}

TEST(LdapPasswordRecover, TheKeyGivesThePasswordBackAndNothingElseDoes) {
    const std::string stored = stored_of("service-secret", "Key_one");
    EXPECT_EQ(ldap_password_recover(stored, "Key_one"), "service-secret");
    EXPECT_EQ(ldap_password_recover(stored, ""), "");
    EXPECT_NE(ldap_password_recover(stored, "Key_two"), "service-secret");
    EXPECT_EQ(ldap_password_recover("", "Key_one"), "");
    EXPECT_EQ(ldap_password_recover(stored.substr(1), "Key_one"), "");  // odd length
    EXPECT_EQ(ldap_password_recover("!!" + stored, "Key_one"), "");     // no code
}

TEST(LdapPasswordRecover, TheClearTextIsCutAtItsBound) {
    const std::string secret(767, 'p');
    EXPECT_EQ(ldap_password_recover(stored_of(secret, "Key_one"), "Key_one"),
              std::string(LDAP_PASSWORD_MAX < 767 ? LDAP_PASSWORD_MAX : 767, 'p'));
    // A secret with a zero byte reads as text up to it.
    EXPECT_EQ(ldap_password_recover(stored_of(std::string("ab\0cd", 5), "Key_one"), "Key_one"), "ab");
}

}  // namespace
