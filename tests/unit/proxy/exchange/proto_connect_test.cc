// CONNECT tunnels over socket pairs: the established answer, bytes both
// ways, close from either side, the upstream proxy's answers (200, 403, one
// Basic 407), and the connect-back test of an upstream proxy.
#include "proto_connect.h"
#include "connection_link.h"
#include "fake_peer.h"
#include "global.h"
#include "net_connect.h"
#include "stats.h"
#include "statcount.h"
#include <gtest/gtest.h>
#include <chrono>
#include <cstring>
#include <future>
#include <string>

namespace {

// Runs protocol_connect on a second thread while the test thread plays both the client and the
// server or upstream proxy at the far ends of the socket pairs. A test exchanges bytes, closes an
// end or sends a refusal, waits for the thread, and only then reads the results in the connection,
// which both threads share. The proxy tests turn this round: proxy_test runs on the test thread
// and a scripted TCP peer plays the upstream.
const char ESTABLISHED[] =
    "HTTP/1.1 200 Connection Established\r\nConnection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n\r\n";

struct Tunnel : ::testing::Test {
    ConnectionLink link;
    CONNECTION_T* c = link.connection;
    // Declared after link and so destroyed before it: the destructor of a future from std::async
    // waits for its thread, so the tunnel cannot outlive the connection it uses.
    std::future<int> running;

    void SetUp() override {
        global_create();
        globalstats_init();
        c->header = ConnectionLink::request("CONNECT secure.test:443 HTTP/1.1\r\nHost: secure.test:443\r\n\r\n");
        ASSERT_NE(c->header, nullptr);
        // Both start at 1 so that the zeros expected at the end must come from protocol_connect.
        c->keepalive = 1;
        c->server_keepalive = 1;
    }
    void start() {
        // The async policy forces a real thread. A deferred call would not start until get(), and
        // the test would wait for an answer nobody sends.
        running = std::async(std::launch::async, [this] { return protocol_connect(c); });
    }
    // The tunnel ended within the bound.
    bool finished() {
        // get() runs only once the result is ready, so it cannot block, and a nonzero result
        // counts as failure. It also empties the future, so call this once per start().
        return running.wait_for(std::chrono::seconds(5)) == std::future_status::ready && running.get() == 0;
    }
    void upstream(const char* host) {
        c->forward_mode = FORWARD_HTTP;
        c->forward_host = strdup(host);
        c->forward_port = 3128;
    }
};

TEST_F(Tunnel, DirectTunnelRelaysBothWaysUntilTheServerCloses) {
    start();
    EXPECT_EQ(ConnectionLink::read_some(link.client_peer, strlen(ESTABLISHED)), ESTABLISHED);
    ConnectionLink::send_all(link.client_peer, "client hello");
    EXPECT_EQ(ConnectionLink::read_some(link.server_peer, 12), "client hello");
    ConnectionLink::send_all(link.server_peer, "server hello!");
    EXPECT_EQ(ConnectionLink::read_some(link.client_peer, 13), "server hello!");
    ConnectionLink::close_end(link.server_peer);
    ASSERT_TRUE(finished());
    EXPECT_EQ(c->keepalive, 0);
    EXPECT_EQ(c->server_keepalive, 0);
    // Payload of both directions, 12 bytes from the client plus 13 from the server; the
    // established answer is not counted.
    EXPECT_EQ(c->log_entry.size, 25);
    EXPECT_EQ(c->log_entry.status, 200);
    EXPECT_EQ(c->rheader, nullptr);
}

TEST_F(Tunnel, ClientCloseEndsTheTunnel) {
    start();
    EXPECT_EQ(ConnectionLink::read_some(link.client_peer, strlen(ESTABLISHED)), ESTABLISHED);
    ConnectionLink::close_end(link.client_peer);
    ASSERT_TRUE(finished());
    EXPECT_EQ(c->keepalive, 0);
}

TEST_F(Tunnel, UpstreamProxyAnswers) {
    const std::string challenge =
        "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"up\"\r\nContent-Length: 0\r\n\r\n";
    struct Case {
        const char* what;
        std::vector<std::string> answers;
        bool established;
    };
    // Each answer is given to one request, in order. A second 407 ends the attempt, so the
    // credentials are tried once.
    const Case cases[] = {
        {"200", {"HTTP/1.1 200 OK\r\n\r\n"}, true},
        {"403", {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}, false},
        {"407 then 200", {challenge, "HTTP/1.1 200 OK\r\n\r\n"}, true},
        {"407 twice", {challenge, challenge}, false},
        {"407 without challenge", {"HTTP/1.1 407 Auth\r\nContent-Length: 0\r\n\r\n"}, false},
    };
    for (const Case& one : cases) {
        // Each case needs its own link, since the one before has ended its tunnel and changed its
        // connection.
        ConnectionLink fresh;
        CONNECTION_T* t = fresh.connection;
        t->header = ConnectionLink::request("CONNECT secure.test:443 HTTP/1.1\r\nHost: secure.test:443\r\n\r\n");
        t->forward_mode = FORWARD_HTTP;
        t->forward_host = strdup("upstream.test");
        t->forward_port = 3128;
        t->forward_user = strdup("user");
        t->forward_password = strdup("secret");
        t->server_keepalive = 0;  // as a fresh server connection leaves it
        auto tunnel = std::async(std::launch::async, [t] { return protocol_connect(t); });
        std::vector<std::string> seen;
        // Works in lockstep: seen[i] is the request that answers[i] replied to. Both rounds use
        // the same socket, so the request with credentials must follow on the connection that
        // brought the 407.
        for (const std::string& answer : one.answers) {
            seen.push_back(FakePeer::read_header(fresh.server_peer));
            ConnectionLink::send_all(fresh.server_peer, answer);
        }
        if (one.established) {
            EXPECT_EQ(ConnectionLink::read_some(fresh.client_peer, strlen(ESTABLISHED)), ESTABLISHED) << one.what;
            // One byte shows that relaying has begun; the close then ends the tunnel. A refused
            // case needs no close, as protocol_connect must return by itself.
            ConnectionLink::send_all(fresh.server_peer, "x");
            EXPECT_EQ(ConnectionLink::read_some(fresh.client_peer, 1), "x") << one.what;
            ConnectionLink::close_end(fresh.server_peer);
        }
        ASSERT_EQ(tunnel.wait_for(std::chrono::seconds(5)), std::future_status::ready) << one.what;
        EXPECT_EQ(seen[0].rfind("CONNECT secure.test:443 HTTP/1.1\r\n", 0), 0u) << seen[0];
        EXPECT_EQ(FakePeer::line_value(seen[0], "Connection"), "keep-alive") << one.what;
        if (seen.size() > 1) {
            // Basic credentials are the Base64 form of user and password joined by a colon, here
            // the pair set on the connection above.
            EXPECT_EQ(FakePeer::line_value(seen[1], "Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=") << one.what;
        }
        EXPECT_EQ(t->keepalive, 0) << one.what;
        EXPECT_EQ(t->server_keepalive, 0) << one.what;
        if (!one.established) {
            // The upstream answered, but nothing the client can use.
            EXPECT_EQ(t->log_entry.status, 502) << one.what;
            EXPECT_EQ(t->log_entry.cache_code, TCP_CONNECTION_FAILED) << one.what;
            EXPECT_EQ(ConnectionLink::read_now(fresh.client_peer).find("200 Connection Established"),
                      std::string::npos)
                << one.what;
        }
    }
}

// The proxy test needs a TCP server socket: its local address is where the
// upstream proxy must reach back.
struct ProxyTest : ::testing::Test {
    ConnectionLink link{false};
    CONNECTION_T* c = link.connection;
    void SetUp() override {
        c->header = ConnectionLink::request("GET http://origin.test/x HTTP/1.1\r\n\r\n");
        c->forward_mode = FORWARD_HTTP;
        c->forward_host = strdup("127.0.0.1");
    }
};

TEST_F(ProxyTest, CapturesTheRequestTheUpstreamSendsBack) {
    std::string asked;
    FakePeer proxy({[&](int fd) {
        asked = FakePeer::read_header(fd);
        // "GET http://a.b.c.d:port/ HTTP/1.1": fetch it as a proxy would.
        size_t host = asked.find("://") + 3;
        size_t colon = asked.find(':', host);
        std::string address = asked.substr(host, colon - host);
        int port = atoi(asked.c_str() + colon + 1);
        int back = net_connect(address.c_str(), port, 5);
        if (back < 0) return;
        FakePeer::send_text(back, "GET / HTTP/1.1\r\nHost: " + address + "\r\nVia: 1.1 fakeproxy\r\n\r\n");
        // Keeps the connection back open until the other side has finished with it.
        FakePeer::wait_close(back);
        close(back);
    }});
    c->forward_port = proxy.port;
    int fd = net_connect("127.0.0.1", proxy.port, 5);
    ASSERT_GE(fd, 0);
    c->server = new Socket(fd);
    proxy_test(c);
    ASSERT_NE(c->rheader, nullptr);
    EXPECT_STREQ(c->rheader->via, "1.1 fakeproxy");
    // The header no longer describes origin.test/x: proxy_test has put its own request there,
    // aimed at the local address.
    EXPECT_STREQ(c->header->host, "127.0.0.1");
    EXPECT_STREQ(c->header->path, "/");
    EXPECT_EQ(c->server_keepalive, 0);
    // The connection back must not take the place of the one to the upstream.
    EXPECT_EQ(c->server->fd, fd);
    delete c->server;
    c->server = nullptr;
    // The peer's thread writes asked, so it is read only after the join.
    proxy.join();
    EXPECT_EQ(asked.rfind("GET http://127.0.0.1:", 0), 0u) << asked;
}

TEST_F(ProxyTest, UpstreamThatCannotReachBackLeavesNoHeader) {
    FakePeer proxy({[](int fd) { FakePeer::wait_close(fd); }});
    // The peer accepts but never connects back, so a short limit keeps the wait brief.
    c->ctimeout = 1;
    int fd = net_connect("127.0.0.1", proxy.port, 5);
    ASSERT_GE(fd, 0);
    c->server = new Socket(fd);
    proxy_test(c);
    EXPECT_EQ(c->rheader, nullptr);
    delete c->server;
    c->server = nullptr;
}

}  // namespace
