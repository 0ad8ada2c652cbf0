// Reading credentials values, hostile ones above all: every value gets an
// outcome, and only well-formed Basic text gives a user and a password.
#include "access_credentials.h"
#include "base64.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Each full group of three bytes takes four characters; the spare 8 hold a last partial group and
// the NUL. The 11 bytes of alice:right get 3 * 4 + 8 = 20 chars and use 16 and a NUL.
std::string base64_of(const std::string& plain) {
    std::vector<char> out(plain.size() / 3 * 4 + 8);
    to64frombits(out.data(), plain.data(), (int)plain.size());
    return out.data();
}

TEST(CredentialsParse, OutcomesOfValues) {
    // With the three characters of :pw this decodes to exactly CREDENTIALS_DECODED_MAX bytes. It
    // is a named variable because the case table keeps its c_str() pointer until the loop ends.
    const std::string longest_user(CREDENTIALS_DECODED_MAX - 3, 'u');
    // The rows pin both sides of several limits: bob: has four decoded bytes and is taken, a:b has
    // three and is refused; Basicx is read as Basic, Basicbasic is not. The first colon ends the
    // user, so alice:a:b gives the password a:b.
    struct Case {
        const char* what;
        std::string value;
        Credentials::Outcome outcome;
        const char* user;
        const char* password;
    } cases[] = {
        {"Basic", "Basic " + base64_of("alice:right"), Credentials::BASIC, "alice", "right"},
        {"password with colons", "Basic " + base64_of("alice:a:b"), Credentials::BASIC, "alice", "a:b"},
        {"empty password", "Basic " + base64_of("bob:"), Credentials::BASIC, "bob", ""},
        {"scheme read by prefix", "Basicx " + base64_of("al:pw"), Credentials::BASIC, "al", "pw"},
        {"control characters kept for the rule to judge", "Basic " + base64_of("a\nb:c\r"), Credentials::BASIC,
         "a\nb", "c\r"},
        {"NTLM", "NTLM TlRMTVNTUAABAAAA", Credentials::NTLM, "", ""},
        {"Negotiate", "Negotiate YIIB", Credentials::NEGOTIATE, "", ""},
        {"no blank", "Basic", Credentials::NO_BLANK, "", ""},
        {"empty", "", Credentials::NO_BLANK, "", ""},
        {"scheme case matters", "basic " + base64_of("alice:right"), Credentials::UNKNOWN_SCHEME, "", ""},
        {"word too long", "Basicbasic " + base64_of("alice:right"), Credentials::UNKNOWN_SCHEME, "", ""},
        {"other scheme", "Digest username=x", Credentials::UNKNOWN_SCHEME, "", ""},
        {"not base64", "Basic !!!!****", Credentials::BAD_BASIC, "", ""},
        {"no colon", "Basic " + base64_of("alicepassword"), Credentials::BAD_BASIC, "", ""},
        {"under four bytes", "Basic " + base64_of("a:b"), Credentials::BAD_BASIC, "", ""},
        {"truncated group", "Basic YWxpY2U6cm", Credentials::BAD_BASIC, "", ""},
        {"NUL inside", "Basic " + base64_of(std::string("al\0ce:pw", 8)), Credentials::BAD_BASIC, "", ""},
        {"two blanks", "Basic  " + base64_of("alice:right"), Credentials::BAD_BASIC, "", ""},
        {"largest that fits", "Basic " + base64_of(longest_user + ":pw"), Credentials::BASIC, longest_user.c_str(),
         "pw"},
        {"oversized", "Basic " + base64_of(std::string(CREDENTIALS_DECODED_MAX, 'u') + ":pw"), Credentials::BAD_BASIC,
         "", ""},
        {"huge", "Basic " + std::string(1 << 20, 'A'), Credentials::BAD_BASIC, "", ""},
    };
    for (const Case& c : cases) {
        Credentials credentials = credentials_parse(c.value.c_str());
        EXPECT_EQ(credentials.outcome, c.outcome) << c.what;
        // Rows with an outcome other than BASIC expect both strings empty, so a refused value
        // cannot leave part of a name or password behind.
        EXPECT_EQ(credentials.user, c.user) << c.what;
        EXPECT_EQ(credentials.password, c.password) << c.what;
    }
    // A null pointer must be answered like a value without a blank, not read.
    EXPECT_EQ(credentials_parse(nullptr).outcome, Credentials::NO_BLANK);
}

}  // namespace
