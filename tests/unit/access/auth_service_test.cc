// The authentication service's request and answers: values that could break
// out of their line never reach the service, each answer means what it must
// (a 200 without a user is no login), and the directory hint is split.
#include "auth_service.h"
#include <gtest/gtest.h>
#include <string>

namespace {

// Pins down how the exchange with the authentication service is written and read, with no
// connection opened. The request builder either fills the output text completely or refuses and
// leaves it empty. The status line and headers of an answer are reduced to one verdict, and a
// location text is split into a domain and a base DN. The three steps are tested separately and
// share no state.
TEST(AuthServiceRequest, TextAndRefusedValues) {
    std::string out;
    // Asserted, since the exact text compared next means nothing after a refusal.
    ASSERT_TRUE(auth_service_request("auth.test", "10.1.2.3", "NTLM TlRMTVNTUAABAAAA", out));
    EXPECT_EQ(out,
              "GET http://auth.test/authenticate HTTP/1.1\r\nHost: auth.test\r\nX-Forwarded-For: 10.1.2.3\r\n"
              "Proxy-Authorization: NTLM TlRMTVNTUAABAAAA\r\nConnection: Keep-Alive\r\n\r\n");
    // An IPv6 address counts as an address too.
    EXPECT_TRUE(auth_service_request("auth.test", "::1", "Negotiate YIIB", out));
    struct Case {
        const char* what;
        // These are std::string because a NUL must survive inside a value: the length 8 given in
        // that row covers "NTLM x", the NUL and the y. The overlong value is the maximum plus the
        // five characters of "NTLM ".
        std::string host, address, value;
    } refused[] = {
        {"CR LF in the value", "auth.test", "10.1.2.3", "NTLM x\r\nX-Admin: 1"},
        {"LF alone", "auth.test", "10.1.2.3", "NTLM x\nX: 1"},
        {"NUL in the value", "auth.test", "10.1.2.3", std::string("NTLM x\0y", 8)},
        {"empty value", "auth.test", "10.1.2.3", ""},
        {"value too long", "auth.test", "10.1.2.3", "NTLM " + std::string(AUTH_SERVICE_VALUE_MAX, 'A')},
        {"address is a name", "auth.test", "client.example", "NTLM x"},
        {"address with a line", "auth.test", "10.1.2.3\r\nX: 1", "NTLM x"},
        {"empty address", "auth.test", "", "NTLM x"},
        {"host with a line", "auth.test\r\nX: 1", "10.1.2.3", "NTLM x"},
        {"no host", "", "10.1.2.3", "NTLM x"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        // Filled beforehand to show that a refusal clears the text, so a caller that ignores the
        // result has nothing to send.
        out = "left over";
        EXPECT_FALSE(auth_service_request(c.host, c.address, c.value, out));
        EXPECT_TRUE(out.empty());
    }
}

TEST(AuthServiceVerdict, Answers) {
    // The user header counts only with status 200, so a 500 that names alice is still a refusal. A
    // 407 is a challenge only while the connection stays open, because an NTLM handshake is tied
    // to its connection; "close" in any case of letters ends it.
    struct Case {
        int status;
        const char* authenticate;
        const char* connection;
        ServiceVerdict verdict;
    } cases[] = {
        {200, "alice", nullptr, ServiceVerdict::AUTHENTICATED},
        {200, "", nullptr, ServiceVerdict::NO_USER},
        {200, nullptr, nullptr, ServiceVerdict::NO_USER},
        {407, "NTLM TlRMTVNTUAACAAAA", nullptr, ServiceVerdict::CHALLENGE},
        {407, "NTLM TlRMTVNTUAACAAAA", "keep-alive", ServiceVerdict::CHALLENGE},
        {407, "NTLM", "close", ServiceVerdict::CLOSED},
        {407, "NTLM", "Close", ServiceVerdict::CLOSED},
        {403, nullptr, nullptr, ServiceVerdict::REFUSED},
        {500, "alice", nullptr, ServiceVerdict::REFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(auth_service_verdict(c.status, c.authenticate, c.connection), c.verdict);
    }
}

TEST(AuthServiceLocation, DirectoryHint) {
    // Empty pieces between semicolons are skipped, so ";;CORP;;dc=corp" has two parts. Pieces
    // after the second are dropped and not counted: "CORP;dc=a;extra" also gives 2.
    struct Case {
        const char* location;
        int parts;
        std::string domain, base_dn;
    } cases[] = {
        {"CORP;dc=corp,dc=example", 2, "CORP", "dc=corp,dc=example"},
        {";;CORP;;dc=corp", 2, "CORP", "dc=corp"},
        {"CORP", 1, "CORP", ""},
        {"CORP;dc=a;extra", 2, "CORP", "dc=a"},
        {"", 0, "", ""},
        {";;;", 0, "", ""},
        {nullptr, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location ? c.location : "(null)");
        DirectoryHint hint = auth_service_location(c.location);
        EXPECT_EQ(hint.parts, c.parts);
        EXPECT_EQ(hint.domain, c.domain);
        EXPECT_EQ(hint.base_dn, c.base_dn);
    }
    std::string long_part(AUTH_SERVICE_HINT_MAX + 10, 'd');
    // A part ten characters too long is cut to the maximum, not rejected.
    EXPECT_EQ(auth_service_location(long_part.c_str()).domain.size(), AUTH_SERVICE_HINT_MAX);
}

}  // namespace
