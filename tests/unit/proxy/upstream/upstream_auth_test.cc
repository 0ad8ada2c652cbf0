// Answers to upstream challenges over socket pairs: Basic to a proxy's 407
// (the last challenge decides), the NTLM type 1 / type 3 framing against a
// fake proxy, refusals that leave the request as it was, the new connection
// a refused request with a body (or on a connection that cannot carry
// another) is answered on, and Basic with the URL's credentials towards an
// origin.
#include "upstream_auth.h"
#include "base64.h"
#include "connection_link.h"
#include "fake_peer.h"
#include "global.h"
#include "hash.h"
#include "header_writer.h"
#include "serverpool.h"
#include "shipped_description.h"
#include "stats.h"
#include "templates.h"
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <memory>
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

std::string challenge_answer() {
    return "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM " + encode(ntlm_challenge()) +
           "\r\nContent-Length: 0\r\n\r\n";
}

struct UpstreamAuth : ::testing::Test {
    ConnectionLink link;
    CONNECTION_T* c = link.connection;

    void SetUp() override {
        global_create();
        if (!global->dnscache) global->dnscache = hash_create(8111);
        globalstats_init();
        c->client_id = 31;
        c->forward_mode = FORWARD_HTTP;
        set_text(&c->forward_host, "upstream.test");
        c->forward_port = 3128;
    }
    // The upstream proxy as a peer on loopback that a new connection reaches.
    void upstream_at(const FakePeer& proxy) {
        set_text(&c->forward_host, "127.0.0.1");
        c->forward_port = proxy.port;
    }
    // True when the end of the first connection has been closed with
    // nothing more sent on it (a reset counts: what it held went unread).
    bool first_connection_closed_unused() {
        char byte;
        struct pollfd pfd = {link.server_peer, POLLIN, 0};
        return poll(&pfd, 1, FakePeer::WAIT_MS) == 1 && read(link.server_peer, &byte, 1) <= 0;
    }
    // A connection of its own for the next case of a table.
    void relink() {
        ConnectionLink fresh;
        std::swap(link.connection, fresh.connection);
        std::swap(link.server_peer, fresh.server_peer);
        std::swap(link.client_peer, fresh.client_peer);
        c = link.connection;
        SetUp();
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

void expect_type(const std::string& block, uint32_t type) {
    std::string value = FakePeer::line_value(block, "Proxy-Authorization");
    ASSERT_EQ(value.rfind("NTLM ", 0), 0u) << value;
    std::string message = decode(value.substr(5));
    ASSERT_GE(message.size(), 16u);
    EXPECT_EQ(message.substr(0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(le32(message, 8), type);
}

TEST_F(UpstreamAuth, NtlmHandshakeFramesType1AndType3) {
    struct Case {
        const char* name;
        const char* request;
        int server_keepalive;  // as the refused request's answer left it
        bool new_connection;
    };
    const Case cases[] = {
        {"a bodiless request on a connection kept alive", "GET http://origin.test/form HTTP/1.1\r\n\r\n", -1, false},
        {"a request with a body", "POST http://origin.test/form HTTP/1.1\r\nContent-Length: 3\r\n\r\n", -1, true},
        {"a connection the 407 closes", "GET http://origin.test/form HTTP/1.1\r\n\r\n", 0, true},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        relink();
        request(one.request);
        std::string method = c->header->method;
        set_text(&c->forward_user, "alice");
        set_text(&c->forward_password, "pw");
        set_text(&c->forward_domain, "CORP");
        c->server_keepalive = one.server_keepalive;
        response("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 5\r\n\r\n");

        std::string first, second;
        auto handshake = [&](int fd) {
            first = FakePeer::read_header(fd);
            FakePeer::send_text(fd, challenge_answer());
            second = FakePeer::read_header(fd);
        };
        // The refused request's answer has a body; a new connection leaves it behind.
        ConnectionLink::send_all(link.server_peer, "12345");
        std::unique_ptr<FakePeer> proxy;
        std::thread old_connection;
        if (one.new_connection) {
            proxy = std::make_unique<FakePeer>(std::vector<FakePeer::Script>{handshake});
            upstream_at(*proxy);
        } else {
            old_connection = std::thread([&] { handshake(link.server_peer); });
        }
        int result = proxy_authenticate(c);
        if (old_connection.joinable()) old_connection.join();
        if (proxy) {
            proxy->join();
            EXPECT_EQ(proxy->accepted(), 1);
            EXPECT_TRUE(first_connection_closed_unused());
        }
        EXPECT_EQ(result, 1);

        // Type 1 goes out as a bodiless GET on a kept connection.
        EXPECT_EQ(first.rfind("GET http://origin.test", 0), 0u) << first;
        EXPECT_EQ(FakePeer::line_value(first, "Content-Length"), "");
        EXPECT_EQ(FakePeer::line_value(first, "Connection"), "keep-alive");
        expect_type(first, 1);
        // Type 3 goes with the real request, on the same connection.
        EXPECT_EQ(second.rfind(method + " http://origin.test", 0), 0u) << second;
        EXPECT_EQ(FakePeer::line_value(second, "Content-Length"), method == "POST" ? "3" : "");
        expect_type(second, 3);

        EXPECT_EQ(c->header->method, method);
        EXPECT_EQ((c->header->hdr_flags & HDR_HAS_LENGTH) != 0, method == "POST");
        // Put back as it was; a new connection is one a request was written to.
        EXPECT_EQ(c->server_keepalive, one.new_connection ? 1 : one.server_keepalive);
        EXPECT_EQ(c->proxy_authorization, nullptr);
        // The authenticated upstream connection serves this client only.
        EXPECT_EQ(c->pool_owner, 31u);
        c->pool_owner = SERVERPOOL_SHARED;
    }
}

TEST_F(UpstreamAuth, NtlmFailuresLeaveTheRequestAndTheClientAlone) {
    std::string too_long(2000, 'A');
    struct Case {
        const char* what;
        std::string answer;  // "" : the proxy stays silent
    };
    const std::vector<Case> cases = {
        {"not base64", "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM @@@@\r\nContent-Length: 0\r\n\r\n"},
        {"wrong type", "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM " +
                           encode(std::string("NTLMSSP\0\1\0\0\0", 12) + std::string(40, '\0')) +
                           "\r\nContent-Length: 0\r\n\r\n"},
        {"larger than the record", "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM " +
                                       encode(ntlm_challenge() + too_long) + "\r\nContent-Length: 0\r\n\r\n"},
        {"no challenge", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
        {"unreadable", "HTTP/1.1 000 Nothing\r\n\r\n"},
        {"silence", ""},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.what);
        relink();
        // A request with a body: the handshake goes on a new connection.
        request("POST http://origin.test/form HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
        set_text(&c->forward_user, "alice");
        set_text(&c->forward_password, "pw");
        response("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");
        std::string more;
        FakePeer proxy({[&](int fd) {
            FakePeer::read_header(fd);
            if (!one.answer.empty()) FakePeer::send_text(fd, one.answer);
            more = ConnectionLink::read_some(fd, 1, 300);
        }});
        upstream_at(proxy);
        EXPECT_EQ(proxy_authenticate(c), 0);
        proxy.join();
        EXPECT_STREQ(c->header->method, "POST");
        EXPECT_TRUE(c->header->hdr_flags & HDR_HAS_LENGTH);
        EXPECT_EQ(c->header->content_length, 3u);
        EXPECT_EQ(c->server_keepalive, 1);  // as the new connection had it
        EXPECT_EQ(c->proxy_authorization, nullptr);
        EXPECT_EQ(c->pool_owner, SERVERPOOL_SHARED);
        // Nothing more went upstream, and the client got nothing from here.
        EXPECT_EQ(more, "");
        EXPECT_EQ(ConnectionLink::read_now(link.client_peer), "");
        EXPECT_EQ(c->log_entry.status, 0);
        // An answer is left to pass on, with no body to read from anywhere.
        ASSERT_NE(c->rheader, nullptr);
        EXPECT_TRUE(c->rheader->hdr_flags & HDR_HAS_LENGTH) << c->rheader->status_code;
        EXPECT_EQ(c->rheader->content_length, 0u);
    }
}

TEST(UpstreamAuthDecisions, TheRequestGoesAgainOnANewConnectionUnlessTheOldCanCarryIt) {
    struct Case {
        const char* name;
        RefusedConnection refused;
        ResendConnection expected;
    };
    const Case cases[] = {
        {"open, kept alive, no body", {true, true, true, false}, ResendConnection::SAME},
        {"a body the proxy may have left unread", {true, true, true, true}, ResendConnection::NEW},
        {"not kept alive", {true, true, false, false}, ResendConnection::NEW},
        {"closed", {true, false, true, false}, ResendConnection::NEW},
        {"spent in every way", {true, false, false, true}, ResendConnection::NEW},
        {"the CONNECT of an upstream tunnel", {false, true, false, true}, ResendConnection::SAME},
    };
    for (const Case& one : cases) EXPECT_EQ(upstream_resend_connection(one.refused), one.expected) << one.name;
}

TEST_F(UpstreamAuth, BasicAnswerToARefusedBodyGoesOnANewConnection) {
    request("POST http://origin.test/up HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
    set_text(&c->forward_user, "user");
    set_text(&c->forward_password, "secret");
    c->server_keepalive = 1;  // the proxy said keep-alive, and may still have left the body unread
    response("HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 4\r\n\r\n");
    ConnectionLink::send_all(link.server_peer, "body");
    std::string block;
    FakePeer proxy({[&](int fd) { block = FakePeer::read_header(fd); }});
    upstream_at(proxy);
    EXPECT_EQ(proxy_authenticate(c), 1);
    proxy.join();
    EXPECT_EQ(block.rfind("POST http://origin.test", 0), 0u) << block;
    EXPECT_EQ(FakePeer::line_value(block, "Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");
    EXPECT_EQ(FakePeer::line_value(block, "Connection"), "keep-alive");
    EXPECT_TRUE(first_connection_closed_unused());
    EXPECT_EQ(c->server_keepalive, 1);
    EXPECT_EQ(c->proxy_authorization, nullptr);
}

TEST_F(UpstreamAuth, NoNewConnectionMeansNoCredentialsAndAnErrorPage) {
    shipped_description();
    TemplateSection templates;
    template_section = &templates;
    request("POST http://origin.test/up HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
    c->header->hdr_flags &= ~HDR_HAS_BODY;  // held whole before it went out
    set_text(&c->forward_user, "user");
    set_text(&c->forward_password, "secret");
    response("HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n");
    int port;
    {
        FakePeer closed(std::vector<FakePeer::Script>{});  // a port nothing listens on once it is gone
        port = closed.port;
    }
    set_text(&c->forward_host, "127.0.0.1");
    c->forward_port = port;
    EXPECT_EQ(proxy_authenticate(c), 0);
    template_section = nullptr;
    EXPECT_EQ(c->server, nullptr);
    EXPECT_EQ(c->log_entry.status, 503);
    EXPECT_EQ(c->log_entry.cache_code, TCP_CONNECTION_FAILED);
    std::string page = ConnectionLink::read_now(link.client_peer);
    EXPECT_EQ(page.rfind("HTTP/1.1 503", 0), 0u) << page;
    EXPECT_NE(page.find("X-Template: noconnect"), std::string::npos) << page;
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
