// Answers to upstream challenges over socket pairs: Basic to a proxy's 407
// (the last challenge decides), the NTLM type 1 / type 3 framing against a
// fake proxy, refusals that leave the request as it was, and Basic with the
// URL's credentials towards an origin.
#include "upstream_auth.h"
#include "base64.h"
#include "connection_link.h"
#include "fake_peer.h"
#include "header_writer.h"
#include "serverpool.h"
#include <gtest/gtest.h>
#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace {

void set_text(char** member, const char* value) {
    free(*member);
    *member = value ? strdup(value) : nullptr;
}

std::string decode(const std::string& text) {
    std::vector<char> out(text.size() + 4);
    int n = from64tobits(out.data(), text.c_str());
    return n < 0 ? std::string() : std::string(out.data(), size_t(n));
}

std::string encode(const std::string& bytes) {
    std::vector<char> out(bytes.size() * 2 + 8);
    to64frombits(out.data(), bytes.data(), int(bytes.size()));
    return out.data();
}

uint32_t le32(const std::string& bytes, size_t at) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A type 2 message of 48 bytes with an empty target name.
std::string ntlm_challenge() {
    std::string m("NTLMSSP\0", 8);
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++) m += char((v >> (8 * i)) & 0xff);
    };
    put32(2);
    put32(0), put32(48);        // target name: length 0, offset 48
    put32(0x00008201);          // flags
    m += std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);  // the challenge
    m += std::string(8, '\0');  // reserved
    put32(0), put32(48);        // target information: none
    return m;
}

struct UpstreamAuth : ::testing::Test {
    ConnectionLink link;
    CONNECTION_T* c = link.connection;

    void SetUp() override {
        c->client_id = 31;
        c->forward_mode = FORWARD_HTTP;
        set_text(&c->forward_host, "upstream.test");
        c->forward_port = 3128;
    }
    void request(const std::string& text) { c->header = ConnectionLink::request(text); }
    void response(const std::string& text) {
        http_header_free(c->rheader);
        c->rheader = ConnectionLink::response(text);
        ASSERT_NE(c->rheader, nullptr);
    }
    // The next header block the upstream end received.
    std::string upstream_block() { return FakePeer::read_header(link.server_peer); }
};

TEST_F(UpstreamAuth, BasicAnswerCarriesTheForwardCredentialsOnce) {
    struct Case {
        const char* user;
        const char* password;
        const char* expected;
    };
    const Case cases[] = {
        {"user", "secret", "Basic dXNlcjpzZWNyZXQ="},
        {nullptr, nullptr, "Basic Og=="},  // a lone colon
        {"only", nullptr, "Basic b25seTo="},
    };
    for (const Case& one : cases) {
        http_header_free(c->header);
        request("GET http://origin.test/a HTTP/1.1\r\n\r\n");
        set_text(&c->forward_user, one.user);
        set_text(&c->forward_password, one.password);
        response("HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 4\r\n\r\n");
        ConnectionLink::send_all(link.server_peer, "body");
        EXPECT_EQ(proxy_authenticate(c), 1);
        std::string block = upstream_block();
        EXPECT_EQ(block.rfind("GET http://origin.test", 0), 0u) << block;
        EXPECT_EQ(FakePeer::line_value(block, "Proxy-Authorization"), one.expected);
        EXPECT_EQ(c->proxy_authorization, nullptr);
        // The 407's body was read, so nothing of it is left for the next answer.
        EXPECT_EQ(c->server->rbuf_len, 0u);
    }
}

TEST_F(UpstreamAuth, LastChallengeDecidesAndUnknownSchemesAreNotAnswered) {
    request("GET http://origin.test/ HTTP/1.1\r\n\r\n");
    set_text(&c->forward_user, "u");
    set_text(&c->forward_password, "p");
    response("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
             "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(proxy_authenticate(c), 1);
    EXPECT_EQ(FakePeer::line_value(upstream_block(), "Proxy-Authorization"), "Basic dTpw");

    for (const char* value : {"Digest realm=\"x\"", "ntlm"}) {
        response(std::string("HTTP/1.1 407 Auth\r\nProxy-Authenticate: ") + value + "\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(proxy_authenticate(c), 0) << value;
    }
    response("HTTP/1.1 407 Auth\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(proxy_authenticate(c), 0);
    EXPECT_EQ(ConnectionLink::read_now(link.server_peer), "");
}

TEST_F(UpstreamAuth, NtlmHandshakeFramesType1AndType3) {
    request("POST http://origin.test/form HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
    set_text(&c->forward_user, "alice");
    set_text(&c->forward_password, "pw");
    set_text(&c->forward_domain, "CORP");
    c->server_keepalive = 0;
    response("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");

    std::string first, second;
    std::thread proxy([&] {
        first = upstream_block();
        ConnectionLink::send_all(link.server_peer, "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM " +
                                                       encode(ntlm_challenge()) + "\r\nContent-Length: 0\r\n\r\n");
        second = upstream_block();
    });
    int result = proxy_authenticate(c);
    proxy.join();
    EXPECT_EQ(result, 1);

    // Type 1 goes out as a bodiless GET on a kept connection.
    EXPECT_EQ(first.rfind("GET http://origin.test", 0), 0u) << first;
    EXPECT_EQ(FakePeer::line_value(first, "Content-Length"), "");
    EXPECT_EQ(FakePeer::line_value(first, "Connection"), "keep-alive");
    std::string value = FakePeer::line_value(first, "Proxy-Authorization");
    ASSERT_EQ(value.rfind("NTLM ", 0), 0u) << value;
    std::string type1 = decode(value.substr(5));
    ASSERT_GE(type1.size(), 16u);
    EXPECT_EQ(type1.substr(0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(le32(type1, 8), 1u);

    // Type 3 goes with the real request.
    EXPECT_EQ(second.rfind("POST http://origin.test", 0), 0u) << second;
    EXPECT_EQ(FakePeer::line_value(second, "Content-Length"), "3");
    value = FakePeer::line_value(second, "Proxy-Authorization");
    ASSERT_EQ(value.rfind("NTLM ", 0), 0u) << value;
    std::string type3 = decode(value.substr(5));
    ASSERT_GE(type3.size(), 16u);
    EXPECT_EQ(type3.substr(0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(le32(type3, 8), 3u);

    EXPECT_STREQ(c->header->method, "POST");
    EXPECT_TRUE(c->header->hdr_flags & HDR_HAS_LENGTH);
    EXPECT_EQ(c->server_keepalive, 0);
    EXPECT_EQ(c->proxy_authorization, nullptr);
    // The authenticated upstream connection serves this client only.
    EXPECT_EQ(c->pool_owner, 31u);
    c->pool_owner = SERVERPOOL_SHARED;
}

TEST_F(UpstreamAuth, NtlmFailuresLeaveTheRequestAndTheClientAlone) {
    std::string too_long(2000, 'A');
    struct Case {
        const char* what;
        std::string answer;  // "" : the proxy stays silent
    };
    const std::vector<Case> cases = {
        {"not base64", "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM @@@@\r\nContent-Length: 0\r\n\r\n"},
        {"wrong type", "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM " + encode(std::string("NTLMSSP\0\1\0\0\0", 12) +
                                                                                 std::string(40, '\0')) +
                           "\r\nContent-Length: 0\r\n\r\n"},
        {"larger than the record",
         "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM " + encode(ntlm_challenge() + too_long) +
             "\r\nContent-Length: 0\r\n\r\n"},
        {"no challenge", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
        {"silence", ""},
    };
    for (const Case& one : cases) {
        http_header_free(c->header);
        request("POST http://origin.test/form HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
        set_text(&c->forward_user, "alice");
        set_text(&c->forward_password, "pw");
        c->server_keepalive = -1;
        response("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");
        std::thread proxy([&] {
            upstream_block();
            if (!one.answer.empty()) ConnectionLink::send_all(link.server_peer, one.answer);
        });
        EXPECT_EQ(proxy_authenticate(c), 0) << one.what;
        proxy.join();
        EXPECT_STREQ(c->header->method, "POST") << one.what;
        EXPECT_TRUE(c->header->hdr_flags & HDR_HAS_LENGTH) << one.what;
        EXPECT_EQ(c->header->content_length, 3u) << one.what;
        EXPECT_EQ(c->server_keepalive, -1) << one.what;
        EXPECT_EQ(c->proxy_authorization, nullptr) << one.what;
        EXPECT_EQ(c->pool_owner, SERVERPOOL_SHARED) << one.what;
        // Nothing more went upstream, and the client got nothing from here.
        EXPECT_EQ(ConnectionLink::read_now(link.server_peer), "") << one.what;
        EXPECT_EQ(ConnectionLink::read_now(link.client_peer), "") << one.what;
        EXPECT_EQ(c->log_entry.status, 0) << one.what;
    }
}

TEST_F(UpstreamAuth, OriginBasicUsesTheUrlCredentialsForOneSending) {
    c->forward_mode = FORWARD_DIRECT;
    request("GET http://bob:pa%3Ass@origin.test/private HTTP/1.1\r\n\r\n");
    ASSERT_STREQ(c->header->url_username, "bob");
    EXPECT_EQ(authenicate_basic_response(c), 1);
    std::string block = upstream_block();
    EXPECT_EQ(block.rfind("GET /private HTTP/1.1\r\n", 0), 0u) << block;
    EXPECT_EQ(decode(FakePeer::line_value(block, "Authorization").substr(6)),
              std::string("bob:") + c->header->url_password);
    EXPECT_EQ(c->header->authorization, nullptr);
}

}  // namespace
