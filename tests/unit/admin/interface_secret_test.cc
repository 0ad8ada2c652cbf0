// The login value and the form token made from the start-up secret: what
// keeps them valid, what ends them, and what they give away.
#include "interface_secret.h"
#include <gtest/gtest.h>

namespace {

// As long as the secret interface_secret() draws, but fixed, so that the results can be repeated.
const std::string SECRET(32, 'k');
// A fixed moment passed in as the current time; the expiry cases then do not depend on the clock.
const time_t NOW = 1797508800;

}  // namespace

// A login value is the expiry in seconds, a dot and a mac over secret, user, password and expiry.
// A change to any of these makes it invalid, and so does time: with expiry NOW + 100 it holds at
// NOW + 99 and no longer at NOW + 100.
TEST(InterfaceSecret, LoginValueHoldsForItsCredentialsUntilItExpires) {
    const std::string value = interface_login_value(SECRET, "admin", "secret", NOW + 100);
    // rfind() with position 0 looks at the start only, so the value must begin with "1797508900.".
    EXPECT_EQ(value.rfind(std::to_string(NOW + 100) + ".", 0), 0u) << value;
    EXPECT_EQ(value.find("secret"), std::string::npos);
    EXPECT_EQ(value.find("admin"), std::string::npos);
    std::string forged_expiry = value;
    // Replaces the last digit before the dot: 1797508900 becomes 1797508909. That is still in the
    // future, so only the mac, left as it was, can give the change away.
    forged_expiry[forged_expiry.find('.') - 1] = '9';
    const struct {
        const char* name;
        std::string secret;
        std::string user;
        std::string password;
        std::string value;
        time_t now;
        bool valid;
    } cases[] = {
        {"as issued", SECRET, "admin", "secret", value, NOW, true},
        {"a second before it expires", SECRET, "admin", "secret", value, NOW + 99, true},
        {"at its expiry", SECRET, "admin", "secret", value, NOW + 100, false},
        {"after a restart (another secret)", std::string(32, 'j'), "admin", "secret", value, NOW, false},
        {"password changed", SECRET, "admin", "secreT", value, NOW, false},
        {"user changed", SECRET, "Admin", "secret", value, NOW, false},
        {"expiry pushed out", SECRET, "admin", "secret", forged_expiry, NOW, false},
        {"mac cut short", SECRET, "admin", "secret", value.substr(0, value.size() - 1), NOW, false},
        {"no expiry", SECRET, "admin", "secret", value.substr(value.find('.')), NOW, false},
        {"no mac", SECRET, "admin", "secret", std::to_string(NOW + 100), NOW, false},
        {"empty", SECRET, "admin", "secret", "", NOW, false},
        {"expiry not a number", SECRET, "admin", "secret", "-1." + value.substr(value.find('.') + 1), NOW, false},
        {"huge expiry", SECRET, "admin", "secret", std::string(40, '9') + ".00", NOW, false},
    };
    for (const auto& c : cases) {
        time_t expiry = 0;
        EXPECT_EQ(interface_login_value_valid(c.secret, c.user, c.password, c.value, c.now, &expiry), c.valid)
            << c.name;
        if (c.valid) {
            // The expiry is written for the caller, and is compared only for values that were
            // accepted.
            EXPECT_EQ(expiry, NOW + 100) << c.name;
        }
    }
    // User and password are framed: moving text between them is another login.
    EXPECT_NE(interface_login_value(SECRET, "ad", "minsecret", NOW),
              interface_login_value(SECRET, "admin", "secret", NOW));
    // Very long credentials are taken whole, not refused.
    std::string long_user(5000, 'u');
    // Null is passed for the expiry, as a caller that needs only the answer may do.
    EXPECT_TRUE(interface_login_value_valid(SECRET, long_user, "p",
                                            interface_login_value(SECRET, long_user, "p", NOW + 1), NOW, nullptr));
}

// The same secret and login give the same token each time, so a form sent out earlier still fits
// while that login lasts. A login issued with an expiry one second later already has another
// token.
TEST(InterfaceSecret, FormTokenIsBoundToTheSecretAndTheLogin) {
    const std::string login = interface_login_value(SECRET, "admin", "secret", NOW + 100);
    const std::string token = interface_form_token(SECRET, login);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token, interface_form_token(SECRET, login));
    EXPECT_NE(token, interface_form_token(std::string(32, 'j'), login));
    EXPECT_NE(token, interface_form_token(SECRET, interface_login_value(SECRET, "admin", "secret", NOW + 101)));
    // Empty text stands for "no login in force"; its token differs from that of a real login but
    // still depends on the secret.
    EXPECT_NE(token, interface_form_token(SECRET, ""));
    EXPECT_NE(interface_form_token(SECRET, ""), interface_form_token(std::string(32, 'j'), ""));
}

TEST(InterfaceSecret, SecretIsDrawnOnceAndIsNotTrivial) {
    const std::string& secret = interface_secret();
    EXPECT_EQ(secret.size(), 32u);
    // The addresses are compared, not the contents: later calls must return the same object, or
    // values made earlier in the run would stop being valid.
    EXPECT_EQ(&secret, &interface_secret());
    // A buffer that was never filled would look like this.
    EXPECT_NE(secret, std::string(32, '\0'));
}

// The length counts as well as the characters: "ab" is not taken for "abc", and two empty texts
// are the same.
TEST(InterfaceSecret, SameComparesWholeTexts) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false}, {"", "", true}, {"", "a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(interface_same(c.a, c.b), c.same) << c.a << " " << c.b;
}
