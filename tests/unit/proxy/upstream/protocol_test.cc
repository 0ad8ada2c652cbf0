// Server connection set-up against in-test peers on loopback: direct, through
// an upstream HTTP proxy, an upstream CONNECT tunnel (with one Basic answer),
// SOCKS4 and SOCKS5, TLS with a test authority, the server pool keyed by TLS,
// and the reconnect after a pooled connection proves dead.
#include "protocol.h"
#include "connection.h"
#include "connection_header.h"
#include "fake_peer.h"
#include "filebuf.h"
#include "global.h"
#include "hash.h"
#include "header.h"
#include "net_connect.h"
#include "serverpool.h"
#include "settings.h"
#include "socket.h"
#include "ssl.h"
#include "stats.h"
#include "statcount.h"
#include "test_certificates.h"
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using Bytes = std::string;

// Builds binary messages. A std::string keeps zero bytes, at which a plain C string would end.
Bytes B(std::initializer_list<int> bytes) {
    Bytes out;
    for (int b : bytes) out += char(b);
    return out;
}

// The declared length of 2 must stay equal to the size of the body, "ok".
const char OK_RESPONSE[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Gives each test a connection whose client is one end of a socket pair, and a pool of its own in
// place of the global one. A test sets the request with request(), the upstream with forward() or
// a parked pool entry, then calls protocol_start and looks at c->server, the flags and the log
// entry.
class ProtocolStart : public ::testing::Test {
protected:
    CONNECTION_T* c = nullptr;
    // The far end of c->client. It stays open until TearDown, so the client does not appear to
    // have hung up during a test.
    int client_peer = -1;
    // A new fixture object is built for each test, so no parked connection passes from one test to
    // the next.
    ServerPool pool;
    ServerPool* saved_pool = nullptr;

    void SetUp() override {
        // Some tests write to a peer that has already closed. The default action of SIGPIPE would
        // end the whole test process there, where an ignored signal leaves an ordinary write
        // error.
        signal(SIGPIPE, SIG_IGN);
        global_create();
        // Made only if missing, so later tests go on with the same table.
        if (!global->dnscache) global->dnscache = hash_create(8111);
        globalstats_init();
        // Remembered because the fixture's pool dies with the fixture; TearDown must put the old
        // pointer back.
        saved_pool = global->serverpool;
        global->serverpool = &pool;
        c = connection_new();
        c->client_id = 77;
        c->client_ip = strdup("192.0.2.9");
        c->ctimeout = 5;
        c->timeout = 5;
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        c->client = new Socket(fds[0]);
        client_peer = fds[1];
    }
    // The sockets and headers are released and their pointers cleared before connection_free, so
    // it finds none of them left. The pool is emptied while it is still the global one. Tests that
    // already deleted c->server set it to null, which makes the delete here do nothing.
    void TearDown() override {
        delete c->server;
        delete c->client;
        c->server = c->client = nullptr;
        http_header_free(c->header);
        http_header_free(c->rheader);
        c->header = c->rheader = nullptr;
        connection_free(c);
        pool.Clean(1);
        // The number is the client_id given in SetUp; the two must change together.
        pool.CloseMyTunnel(77);
        global->serverpool = saved_pool;
        close(client_peer);
    }
    // Frees the previous header first, so a test can put several requests in turn on the same
    // connection.
    void request(const std::string& text) {
        // The parser takes a pointer to writable text, so it gets a copy and not the caller's
        // constant string.
        std::string copy = text;
        http_header_free(c->header);
        c->header = http_header_parse_request(&copy[0]);
        ASSERT_NE(c->header, nullptr) << text;
    }
    // Overwrites the host and any given credentials without freeing the old ones. A test that
    // calls it in a loop must free and clear those fields first. The strings come from strdup
    // because they are released with free().
    void forward(int mode, int port, const char* user = nullptr, const char* password = nullptr) {
        c->forward_mode = mode;
        c->forward_host = strdup("127.0.0.1");
        c->forward_port = port;
        if (user) c->forward_user = strdup(user);
        if (password) c->forward_password = strdup(password);
    }
    // A socket pair end to park in the pool; its peer end is returned.
    static Socket* pair_socket(int& peer) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer = fds[1];
        // The caller must close the peer end itself; the returned Socket holds only the other one.
        return new Socket(fds[0]);
    }
};

// A loopback port nobody listens on.
int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the kernel picks a free one, which getsockname then
    // reads back.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // The socket never listened, and after the close nothing holds the port, so a connect to it is
    // refused.
    close(fd);
    return ntohs(address.sin_port);
}

// The plain path without pool or upstream: protocol_start connects, header_send writes the request
// and header_get_reconnect returns the text of the answer, which the caller frees.
TEST_F(ProtocolStart, DirectConnectionCarriesTheRequestAndNamesTheOrigin) {
    std::string seen;
    FakePeer origin({[&](int fd) {
        seen = FakePeer::read_header(fd);
        FakePeer::send_text(fd, OK_RESPONSE);
    }});
    request("GET http://127.0.0.1:" + std::to_string(origin.port) + "/x HTTP/1.1\r\n\r\n");
    int fd = protocol_start(c);
    ASSERT_GE(fd, 0);
    ASSERT_NE(c->server, nullptr);
    EXPECT_EQ(c->server->fd, fd);
    // A fresh connection starts at 0; one taken from the pool starts at 1, as the pool test for
    // TLS shows.
    EXPECT_EQ(c->server_keepalive, 0);
    EXPECT_FALSE(c->flags & CONN_POOLED_SERVER);
    EXPECT_EQ(c->log_entry.peer_code, 1);
    EXPECT_EQ(c->log_entry.peer, "127.0.0.1");

    header_send(c->header, c, SIDE_SERVER, SEND_ORIGIN);
    char* text = header_get_reconnect(c, 5);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(strncmp(text, "HTTP/1.1 200", 12), 0);
    free(text);
    // The peer's handler writes to seen, so it must have finished before seen is read.
    origin.join();
    // The request named a full URL, but an origin gets only the path. Comparing rfind(text, 0)
    // with 0 tests that the string starts with the text.
    EXPECT_EQ(seen.rfind("GET /x HTTP/1.1\r\n", 0), 0u) << seen;
}

// A refused connect and an upstream mode without a host give different codes, and in each case no
// server socket may be left on the connection.
TEST_F(ProtocolStart, ConnectFailuresKeepTheirCodes) {
    struct Case {
        const char* what;
        std::string url;
        int mode;
        bool forward_host;
        int expected;
    };
    std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    const Case cases[] = {
        {"refused", refused, FORWARD_DIRECT, false, NET_CONNECT_FAILED},
        {"proxy refused", "http://origin.test/", FORWARD_HTTP, true, NET_CONNECT_FAILED},
        {"no upstream named", "http://origin.test/", FORWARD_HTTP, false, NET_BAD_ARGUMENTS},
    };
    for (const Case& one : cases) {
        request("GET " + one.url + " HTTP/1.1\r\n\r\n");
        // The previous row's host is released before the pointer is replaced; on the first row it
        // is null, which free() accepts.
        free(c->forward_host);
        c->forward_host = one.forward_host ? strdup("127.0.0.1") : nullptr;
        c->forward_port = closed_port();
        c->forward_mode = one.mode;
        EXPECT_EQ(protocol_start(c), one.expected) << one.what;
        EXPECT_EQ(c->server, nullptr) << one.what;
    }
}

TEST_F(ProtocolStart, UpstreamHttpProxyGetsTheAbsoluteForm) {
    std::string seen;
    FakePeer proxy({[&](int fd) {
        seen = FakePeer::read_header(fd);
        FakePeer::send_text(fd, OK_RESPONSE);
    }});
    request("GET http://origin.test/path?q=1 HTTP/1.1\r\n\r\n");
    forward(FORWARD_HTTP, proxy.port);
    ASSERT_GE(protocol_start(c), 0);
    // The log names the proxy that was connected to, not origin.test from the URL.
    EXPECT_EQ(c->log_entry.peer, "127.0.0.1");
    header_send(c->header, c, SIDE_SERVER, SEND_PROXY);
    char* text = header_get_reconnect(c, 5);
    ASSERT_NE(text, nullptr);
    free(text);
    proxy.join();
    // The start of the URL and the path are checked separately, which leaves room for a port
    // between host and path.
    EXPECT_EQ(seen.rfind("GET http://origin.test", 0), 0u) << seen;
    EXPECT_NE(seen.find("/path?q=1 HTTP/1.1\r\n"), std::string::npos) << seen;
}

// Upstream CONNECT tunnels: the answers the proxy gives and what we make of them.
TEST_F(ProtocolStart, UpstreamConnectTunnelAnswersOneBasicChallenge) {
    // The 407 carries a five-byte body. The client must read past "nope!" before the next answer,
    // or those bytes would stand in front of the second status line on the same connection.
    const std::string challenge =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"up\"\r\n"
        "Content-Length: 5\r\n\r\nnope!";
    struct Case {
        const char* what;
        std::vector<std::string> answers;
        // Success rows are checked with "at least 0", since the descriptor's number is not known
        // beforehand.
        int expected_min;  // 0: success (a descriptor), else the failure code
        int connects_seen;
    };
    // A second CONNECT follows only a 407 that names a challenge, and there is never a third: two
    // 407 answers in a row end in failure after two requests.
    const Case cases[] = {
        {"200", {"HTTP/1.1 200 Connection established\r\n\r\n"}, 0, 1},
        {"407 then 200", {challenge, "HTTP/1.1 200 Connection established\r\n\r\n"}, 0, 2},
        {"407 twice", {challenge, challenge}, NET_CONNECT_FAILED, 2},
        {"403", {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}, NET_CONNECT_FAILED, 1},
        {"407 without challenge", {"HTTP/1.1 407 No\r\nContent-Length: 0\r\n\r\n"}, NET_CONNECT_FAILED, 1},
        {"silence", {}, NET_CONNECT_FAILED, 1},
    };
    for (const Case& one : cases) {
        std::vector<std::string> seen;
        std::string tunneled;
        FakePeer proxy({[&](int fd) {
            // The row without answers still has to record one CONNECT, hence at least one pass; it
            // then leaves before the send, where one.answers[i] would be out of range.
            for (size_t i = 0; i < std::max<size_t>(one.answers.size(), 1); i++) {
                std::string block = FakePeer::read_header(fd);
                // An empty block means no further request came, as when the client gives up.
                if (block.empty()) return;
                seen.push_back(block);
                if (i >= one.answers.size()) return;
                FakePeer::send_text(fd, one.answers[i]);
            }
            // Only after a success does the client send its real request through the tunnel, so
            // only then is another header read.
            if (one.expected_min == 0) tunneled = FakePeer::read_header(fd);
            FakePeer::wait_close(fd);
        }});
        c->timeout = one.answers.empty() ? 1 : 5;
        // Flags set during the previous row must not steer this one.
        c->flags = 0;
        request("GET http://origin.test:8080/in HTTP/1.1\r\n\r\n");
        free(c->forward_host);
        free(c->forward_user);
        free(c->forward_password);
        // forward() is about to store new strings, so the freed pointers are cleared first.
        c->forward_host = c->forward_user = c->forward_password = nullptr;
        forward(FORWARD_CONNECT, proxy.port, "user", "secret");
        // The CONNECT exchange needs a request and a reply header of its own. Afterwards the
        // client's header must be back in place, with no reply or proxy credentials left, because
        // header_send writes c->header into the tunnel next.
        HEADER* own = c->header;
        int result = protocol_start(c);
        EXPECT_EQ(c->header, own) << one.what;
        EXPECT_EQ(c->rheader, nullptr) << one.what;
        EXPECT_EQ(c->proxy_authorization, nullptr) << one.what;
        if (one.expected_min == 0) {
            EXPECT_GE(result, 0) << one.what;
            ASSERT_NE(c->server, nullptr) << one.what;
            header_send(c->header, c, SIDE_SERVER, SEND_ORIGIN);
        } else {
            EXPECT_EQ(result, one.expected_min) << one.what;
            EXPECT_EQ(c->server, nullptr) << one.what;
        }
        // Closing our end lets the handler's wait_close finish; a join before this would wait on a
        // peer that is waiting for us.
        delete c->server;
        c->server = nullptr;
        proxy.join();
        // Fatal on purpose, because the lines below index seen[0].
        ASSERT_EQ(int(seen.size()), one.connects_seen) << one.what;
        EXPECT_EQ(seen[0].rfind("CONNECT origin.test:8080 HTTP/1.1\r\n", 0), 0u) << seen[0];
        // Credentials are configured from the start, yet the first CONNECT must not carry them.
        // They go out only once the proxy has asked.
        EXPECT_EQ(FakePeer::line_value(seen[0], "Proxy-Authorization"), "") << one.what;
        // The proxy must keep the connection for the answer to a 407.
        EXPECT_EQ(FakePeer::line_value(seen[0], "Connection"), "keep-alive") << one.what;
        if (seen.size() > 1) {
            EXPECT_EQ(FakePeer::line_value(seen[1], "Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=") << one.what;
        }
        if (one.expected_min == 0) {
            EXPECT_EQ(tunneled.rfind("GET /in HTTP/1.1\r\n", 0), 0u) << tunneled;
        }
    }
}

// Runs whole handshakes through protocol_start. A refusal of the method or of the connect request
// gives NET_CONNECT_FAILED and leaves no server socket.
TEST_F(ProtocolStart, SocksHandshakesAndTheirFailuresAsMinusTwo) {
    const Bytes socks5_ok = B({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});
    struct Case {
        const char* what;
        int mode;
        // Its second byte is the method the server picks. With 0 the connect request follows; with
        // 0xff the exchange ends there.
        Bytes greeting_reply;  // SOCKS5 only
        Bytes reply;
        int expected;  // 1: success
        const char* peer;
    };
    // SOCKS5 passes the host name on, so the log shows origin.test; the SOCKS4 rows show the
    // address.
    const Case cases[] = {
        {"socks5 ok", FORWARD_SOCKS5, B({5, 0}), socks5_ok, 1, "origin.test"},
        {"socks5 no method", FORWARD_SOCKS5, B({5, 0xff}), "", NET_CONNECT_FAILED, "origin.test"},
        {"socks5 refused", FORWARD_SOCKS5, B({5, 0}), B({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), NET_CONNECT_FAILED,
         "origin.test"},
        {"socks4 ok", FORWARD_SOCKS4, "", B({0, 0x5a, 0, 0, 0, 0, 0, 0}), 1, "127.0.0.1"},
        {"socks4 user refused", FORWARD_SOCKS4, "", B({0, 0x5c, 0, 0, 0, 0, 0, 0}), NET_CONNECT_FAILED, "127.0.0.1"},
        {"socks4 unknown code", FORWARD_SOCKS4, "", B({0, 0x11, 0, 0, 0, 0, 0, 0}), NET_CONNECT_FAILED, "127.0.0.1"},
    };
    for (const Case& one : cases) {
        FakePeer socks({[&](int fd) {
            if (one.mode == FORWARD_SOCKS5) {
                FakePeer::read_exactly(fd, 4);
                FakePeer::send_text(fd, one.greeting_reply);
                if (one.greeting_reply[1] != 0) return;
                // The fifth byte is the length of the host name. For origin.test it is 11, so 13
                // more bytes follow: the name and a two-byte port. The size check keeps head[4]
                // from being read when the client left early.
                std::string head = FakePeer::read_exactly(fd, 5);
                if (head.size() == 5) FakePeer::read_exactly(fd, size_t((unsigned char)head[4]) + 2);
            } else {
                // The fixed part of a SOCKS4 request is eight bytes. The user id after it has no
                // length field, so it is read byte by byte up to its NUL, or until nothing more
                // comes.
                FakePeer::read_exactly(fd, 8);
                for (;;) {  // the user id, through its NUL
                    std::string byte = FakePeer::read_exactly(fd, 1);
                    if (byte.empty() || byte[0] == 0) break;
                }
            }
            FakePeer::send_text(fd, one.reply);
            FakePeer::wait_close(fd);
        }});
        // SOCKS4 carries an address, so its target must be one.
        request(one.mode == FORWARD_SOCKS5 ? "GET http://origin.test/ HTTP/1.1\r\n\r\n"
                                           : "GET http://127.0.0.1:8000/ HTTP/1.1\r\n\r\n");
        free(c->forward_host);
        c->forward_host = nullptr;
        forward(one.mode, socks.port);
        // Without the reset, a peer name from the row before could satisfy the check below.
        c->log_entry.Reset();
        int result = protocol_start(c);
        if (one.expected == 1) {
            EXPECT_GE(result, 0) << one.what;
            EXPECT_NE(c->server, nullptr) << one.what;
        } else {
            EXPECT_EQ(result, one.expected) << one.what;
            EXPECT_EQ(c->server, nullptr) << one.what;
        }
        EXPECT_EQ(c->log_entry.peer, one.peer) << one.what;
        // The code is 1 exactly in the SOCKS5 rows, where the peer is logged by name.
        EXPECT_EQ(c->log_entry.peer_code == 1, one.mode == FORWARD_SOCKS5) << one.what;
        delete c->server;
        c->server = nullptr;
        socks.join();
    }
}

// The connection-level SOCKS calls hand the request's host and port, the
// run-as user (SOCKS4) and the forward credentials (SOCKS5) to the wire.
TEST_F(ProtocolStart, SocksCallsAskForTheRequestsTargetWithTheConnectionsCredentials) {
    // This setting is what SOCKS4 sends as its user id. The forward user "alice" is set in both
    // rows but must not show up in the SOCKS4 bytes.
    setting_set(username, sizeof username, "quorvanel");
    struct Exchange {
        // The exact number of bytes the client sends before it waits for the reply. A wrong count
        // would move bytes into the next step or leave the peer waiting.
        size_t expect;
        Bytes reply;
    };
    struct Case {
        const char* what;
        // A pointer to the call under test, so both protocols run through the same loop.
        int (*handshake)(CONNECTION_T*);
        const char* request;
        std::vector<Exchange> script;
        Bytes sent;
    };
    // The port goes high byte first, before the address: 0x1f40 is 8000, the port in the request's
    // URL. The last zero ends the user id.
    const Bytes socks4_sent = B({4, 1, 0x1f, 0x40, 127, 0, 0, 1}) + "quorvanel" + B({0});
    // Each string follows its length: 5 for "alice", 6 for "s3cret".
    const Bytes socks5_auth = B({1, 5}) + "alice" + B({6}) + "s3cret";
    // 11 is the length of "origin.test", and 0x1f90 is 8080. The whole SOCKS5 row thus sends 4 +
    // 14 + 18 = 36 bytes.
    const Bytes socks5_connect = B({5, 1, 0, 3, 11}) + "origin.test" + B({0x1f, 0x90});
    const Case cases[] = {
        {"socks4", proxy_socks4, "GET http://127.0.0.1:8000/ HTTP/1.1\r\n\r\n",
         {{socks4_sent.size(), B({0, 0x5a, 0, 0, 0, 0, 0, 0})}}, socks4_sent},
        {"socks5", proxy_socks5, "GET http://origin.test:8080/ HTTP/1.1\r\n\r\n",
         {{4, B({5, 2})}, {socks5_auth.size(), B({1, 0})},
          {socks5_connect.size(), B({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90})}},
         B({5, 2, 0, 2}) + socks5_auth + socks5_connect},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.what);
        Bytes received;
        FakePeer socks({[&](int fd) {
            for (const Exchange& step : one.script) {
                received += FakePeer::read_exactly(fd, step.expect);
                FakePeer::send_text(fd, step.reply);
            }
            FakePeer::wait_close(fd);
        }});
        request(one.request);
        forward(FORWARD_SOCKS5, socks.port, "alice", "s3cret");
        // The handshake calls expect a server socket that is already connected, so the test does
        // here what protocol_start would otherwise do.
        int fd = net_connect("127.0.0.1", socks.port, 5);
        ASSERT_GT(fd, 0);
        c->server = new Socket(fd);
        EXPECT_EQ(one.handshake(c), 1);
        delete c->server;
        c->server = nullptr;
        socks.join();
        EXPECT_EQ(received, one.sent);
        // The loop runs over the addresses of the fields, so the fields themselves become null and
        // not just copies. The next forward() and TearDown then meet no freed pointer.
        for (char** text : {&c->forward_host, &c->forward_user, &c->forward_password}) {
            free(*text);
            *text = nullptr;
        }
    }
    // Without a server socket nothing is sent.
    EXPECT_EQ(proxy_socks4(c), NET_BAD_ARGUMENTS);
    // The two calls report a missing socket with different codes, so a caller cannot test for one
    // value.
    EXPECT_EQ(proxy_socks5(c), NET_CONNECT_FAILED);
}

// --- TLS ---

std::string tls_dir;
// Set once for the suite; while it is false the TLS tests are skipped.
bool have_certificates = false;

// One TLS exchange on an accepted descriptor: handshake, then answer each
// request header until the client leaves.
void tls_serve(int fd, int* handshakes) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(context, (tls_dir + "/server1.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context, (tls_dir + "/server1.key").c_str(), SSL_FILETYPE_PEM);
    // A client that stalls makes the reads and writes fail after five seconds, so the peer cannot
    // block the test's join() for good.
    struct timeval limit = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* session = SSL_new(context);
    SSL_set_fd(session, fd);
    // Only a completed handshake is counted. A client that rejects the certificate breaks off
    // before that, so the count shows how many sessions really came about.
    if (SSL_accept(session) == 1) {
        (*handshakes)++;
        char c;
        std::string text;
        while (SSL_read(session, &c, 1) == 1) {
            text += c;
            // The size test comes first because size() - 4 would wrap around on shorter text.
            if (text.size() >= 4 && text.compare(text.size() - 4, 4, "\r\n\r\n") == 0) {
                SSL_write(session, OK_RESPONSE, int(strlen(OK_RESPONSE)));
                // Starts the next header from nothing, so several requests can be answered on one
                // session.
                text.clear();
            }
        }
    }
    SSL_free(session);
    SSL_CTX_free(context);
}

// Adds certificates to the fixture. They are made once for the suite and shared by its tests,
// while connection and pool are still new for each test.
class ProtocolTls : public ProtocolStart {
protected:
    static void SetUpTestSuite() {
        SSL_thread_setup();
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        // If it fails, have_certificates stays false.
        char pattern[] = "/tmp/quorvanel-protocol-XXXXXX";
        if (!mkdtemp(pattern)) return;
        tls_dir = pattern;
        have_certificates = make_certificates(tls_dir, 1, "DNS:localhost");
        if (have_certificates) ssl_set_ca_file((tls_dir + "/ca1.pem").c_str());
    }
    static void TearDownTestSuite() {
        // The file goes away with the directory, so the setting must not go on naming it.
        ssl_set_ca_file(nullptr);
        // The name is empty when no directory was made, and then there is nothing to remove.
        if (!tls_dir.empty()) std::filesystem::remove_all(tls_dir);
    }
    void SetUp() override {
        if (!have_certificates) GTEST_SKIP() << "openssl command could not make test certificates";
        ProtocolStart::SetUp();
    }
};

TEST_F(ProtocolTls, ServerNameDecidesTheHandshake) {
    int handshakes = 0;
    // One handler for each of the two connections; the second one is expected to fail in its
    // handshake.
    FakePeer server({[&](int fd) { tls_serve(fd, &handshakes); }, [&](int fd) { tls_serve(fd, &handshakes); }});
    std::string port = std::to_string(server.port);

    request("GET http://localhost:" + port + "/ HTTP/1.1\r\n\r\n");
    c->flags = CONN_TLS_SERVER;
    ASSERT_GE(protocol_start(c), 0);
    ASSERT_NE(c->server, nullptr);
    EXPECT_EQ(c->server->ssl, 1);
    header_send(c->header, c, SIDE_SERVER, SEND_ORIGIN);
    char* text = header_get_reconnect(c, 5);
    ASSERT_NE(text, nullptr);
    free(text);
    delete c->server;
    c->server = nullptr;

    // Same server, but the certificate does not name the address we asked for.
    request("GET http://127.0.0.1:" + port + "/ HTTP/1.1\r\n\r\n");
    c->flags = CONN_TLS_SERVER;
    EXPECT_EQ(protocol_start(c), NET_CONNECT_FAILED);
    EXPECT_EQ(c->server, nullptr);
    server.join();
    // The second client left over the name mismatch, so SSL_accept succeeded only once.
    EXPECT_EQ(handshakes, 1);
}

TEST_F(ProtocolTls, PoolKeepsPlainAndTlsConnectionsApart) {
    int handshakes = 0;
    FakePeer server({[&](int fd) { tls_serve(fd, &handshakes); }});
    std::string port = std::to_string(server.port);
    int plain_peer = -1;
    Socket* plain = pair_socket(plain_peer);
    // Parked under the same scheme, host and port as the TLS server, so nothing but TLS itself can
    // tell the two apart.
    pool.Add(plain, "http", "localhost", server.port, nullptr, nullptr, SERVERPOOL_SHARED);

    // A request that wants TLS never gets the plain connection.
    request("GET http://localhost:" + port + "/ HTTP/1.1\r\n\r\n");
    c->flags = CONN_TLS_SERVER;
    ASSERT_GE(protocol_start(c), 0);
    EXPECT_FALSE(c->flags & CONN_POOLED_SERVER);
    ASSERT_NE(c->server, nullptr);
    EXPECT_EQ(c->server->ssl, 1);
    // The plain entry is still parked: the lookup neither took it nor dropped it.
    EXPECT_EQ(pool.entries.size(), 1u);

    // Handed back as the worker does; the pool sees it speaks TLS.
    Socket* encrypted = c->server;
    // The socket now passes to the pool. The connection must let go of it, or both would hold the
    // same object.
    c->server = nullptr;
    const char* host;
    int key_port;
    // Yields the host and port to file the connection under, so that a later protocol_start for
    // the same request finds it.
    protocol_pool_target(c, &host, &key_port);
    pool.Add(encrypted, c->header->scheme, host, key_port, nullptr, nullptr, c->pool_owner);
    ASSERT_EQ(pool.entries.size(), 2u);

    // Clearing the flags asks for plain HTTP and also removes the pooled mark, so the check below
    // sees a newly set one.
    c->flags = 0;
    ASSERT_GE(protocol_start(c), 0);
    EXPECT_TRUE(c->flags & CONN_POOLED_SERVER);
    EXPECT_EQ(c->server, plain);
    EXPECT_EQ(c->server_keepalive, 1);
    delete c->server;
    c->server = nullptr;

    c->flags = CONN_TLS_SERVER;
    ASSERT_GE(protocol_start(c), 0);
    EXPECT_TRUE(c->flags & CONN_POOLED_SERVER);
    EXPECT_EQ(c->server, encrypted);
    // The pooled session goes on without a new handshake.
    header_send(c->header, c, SIDE_SERVER, SEND_ORIGIN);
    char* text = header_get_reconnect(c, 5);
    ASSERT_NE(text, nullptr);
    free(text);
    delete c->server;
    c->server = nullptr;
    server.join();
    // Two protocol_start calls used the TLS connection, but only the first one shook hands.
    EXPECT_EQ(handshakes, 1);
    close(plain_peer);
}

// --- the pool and reconnection ---

TEST_F(ProtocolStart, PooledConnectionServesGetsButNotBodies) {
    // The origin accepts one connection and stays quiet. It is there for the POST, which must not
    // take the parked socket.
    FakePeer origin({[](int fd) { FakePeer::wait_close(fd); }});
    std::string url = "http://127.0.0.1:" + std::to_string(origin.port) + "/";
    int peer = -1;
    Socket* pooled = pair_socket(peer);
    pool.Add(pooled, "http", "127.0.0.1", origin.port, nullptr, nullptr, SERVERPOOL_SHARED);

    request("POST " + url + " HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
    ASSERT_GE(protocol_start(c), 0);
    EXPECT_NE(c->server, pooled);
    // The POST left the entry in the pool, which is what lets the GET below pick it up.
    EXPECT_EQ(pool.entries.size(), 1u);
    delete c->server;
    c->server = nullptr;

    request("GET " + url + " HTTP/1.1\r\n\r\n");
    ASSERT_GE(protocol_start(c), 0);
    EXPECT_EQ(c->server, pooled);
    EXPECT_TRUE(c->pool_owner == SERVERPOOL_SHARED);
    close(peer);
}

// A hang-up is noticed when the entry is taken out: the dead socket is dropped and protocol_start
// connects anew without reporting an error.
TEST_F(ProtocolStart, PooledConnectionWhosePeerHungUpIsReplaced) {
    FakePeer origin({[](int fd) { FakePeer::wait_close(fd); }});
    int peer = -1;
    Socket* pooled = pair_socket(peer);
    close(peer);  // the pair reports a hang-up at once
    pool.Add(pooled, "http", "127.0.0.1", origin.port, nullptr, nullptr, SERVERPOOL_SHARED);
    request("GET http://127.0.0.1:" + std::to_string(origin.port) + "/ HTTP/1.1\r\n\r\n");
    ASSERT_GE(protocol_start(c), 0);
    EXPECT_NE(c->server, nullptr);
    EXPECT_FALSE(c->flags & CONN_POOLED_SERVER);
    EXPECT_TRUE(pool.entries.empty());
    delete c->server;
    c->server = nullptr;
}

// A TCP connection to the peer that the peer has already closed: it still
// polls writable, so only the missing answer shows it is dead.
Socket* dead_tcp_socket(int port) {
    int fd = net_connect("127.0.0.1", port, 5);
    EXPECT_GE(fd, 0);
    pollfd pfd = {fd, POLLIN, 0};
    // A close by the peer makes the socket readable, so this returns as soon as it arrives, or
    // after five seconds. Without the wait the test would depend on whether the close came before
    // the first write.
    poll(&pfd, 1, 5000);  // the peer's close arrives
    return new Socket(fd);
}

TEST_F(ProtocolStart, DeadPooledConnectionIsRetriedOnceOnAFreshOne) {
    std::string resent;
    // The first handler serves the connection that dead_tcp_socket opens and ends at once, which
    // closes it. The second one takes the retry.
    FakePeer origin({[](int) {},
                     [&](int fd) {
                         resent = FakePeer::read_header(fd);
                         FakePeer::send_text(fd, OK_RESPONSE);
                     }});
    pool.Add(dead_tcp_socket(origin.port), "http", "127.0.0.1", origin.port, nullptr, nullptr, SERVERPOOL_SHARED);
    request("GET http://127.0.0.1:" + std::to_string(origin.port) + "/again HTTP/1.1\r\n\r\n");
    ASSERT_GE(protocol_start(c), 0);
    ASSERT_TRUE(c->flags & CONN_POOLED_SERVER);
    // The exchange marks the connection reusable before it writes.
    c->server_keepalive = 1;
    header_send(c->header, c, SIDE_SERVER, SEND_ORIGIN);
    // No answer comes on the dead connection, so this call itself connects again, sends the
    // request once more and returns the second answer.
    char* text = header_get_reconnect(c, 5);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(strncmp(text, "HTTP/1.1 200", 12), 0);
    free(text);
    origin.join();
    EXPECT_EQ(resent.rfind("GET /again HTTP/1.1\r\n", 0), 0u) << resent;
    // One connection for the parked socket and one for the retry.
    EXPECT_EQ(origin.accepted(), 2);
}

TEST_F(ProtocolStart, RetryAfterCredentialsResendsTheBufferedBody) {
    std::string resent;
    // Reads the request and leaves without an answer, so the client sees a close after its request
    // was taken.
    FakePeer origin({[](int fd) { FakePeer::read_header(fd); },
                     [&](int fd) {
                         resent = FakePeer::read_header(fd);
                         resent += FakePeer::read_exactly(fd, 3);
                         FakePeer::send_text(fd, OK_RESPONSE);
                     }});
    // Only a safe request goes out twice; one may still carry a body.
    request("OPTIONS http://127.0.0.1:" + std::to_string(origin.port) + "/form HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
    // The buffered copy is what makes a second sending possible. Its three bytes match the
    // Content-Length above.
    c->body = new Filebuf();
    c->body->Add("a=1", 3);
    ASSERT_GE(protocol_start(c), 0);
    // Credentials were just sent on this connection, and it went quiet.
    c->flags |= CONN_UPSTREAM_AUTH;
    c->server_keepalive = 1;
    header_send(c->header, c, SIDE_SERVER, SEND_ORIGIN);
    char* text = header_get_reconnect(c, 5);
    ASSERT_NE(text, nullptr);
    free(text);
    delete c->body;
    c->body = nullptr;
    origin.join();
    EXPECT_EQ(resent.rfind("OPTIONS /form HTTP/1.1\r\n", 0), 0u) << resent;
    EXPECT_EQ(resent.substr(resent.size() - 3), "a=1");
}

// A server may act on a request and close before it answers: only a safe
// request is sent again, and none after a timeout, when the server may
// still be working on it.
TEST_F(ProtocolStart, UnsafeRequestsAndTimeoutsAreNeverSentAgain) {
    struct Case {
        const char* method;
        bool server_silent;  // else it closes without a byte
        int status;
    };
    // PUT and DELETE are refused a retry although HTTP calls them idempotent: the rule asks for a
    // safe method. The silent GET shows that a timeout rules out the retry even for a safe one. A
    // close gives 502, silence 504.
    const Case cases[] = {
        {"POST", false, 502}, {"DELETE", false, 502}, {"PATCH", false, 502},
        {"PUT", false, 502},  {"GET", true, 504},     {"POST", true, 504},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.method) + (k.server_silent ? " silent" : " closed"));
        // A second sending would need a new connection, which this port
        // refuses: the status would say 503.
        int port = closed_port();
        int peer = -1;
        // The test plays the server itself through the pair's other end, while the pool entry
        // carries the refused port.
        pool.Add(pair_socket(peer), "http", "127.0.0.1", port, nullptr, nullptr, SERVERPOOL_SHARED);
        request(std::string(k.method) + " http://127.0.0.1:" + std::to_string(port) + "/doc HTTP/1.1\r\n\r\n");
        c->log_entry.Reset();
        ASSERT_GE(protocol_start(c), 0);
        ASSERT_TRUE(c->flags & CONN_POOLED_SERVER);
        c->server_keepalive = 1;
        header_send(c->header, c, SIDE_SERVER, SEND_ORIGIN);
        // The request is read before the close, so the server has clearly received it and may have
        // acted on it.
        std::string received = FakePeer::read_header(peer);
        if (!k.server_silent) close(peer);
        // The short limit of 1 keeps the silent rows from slowing the test.
        EXPECT_EQ(header_get_reconnect(c, 1), nullptr);
        EXPECT_EQ(c->log_entry.cache_code, TCP_CONNECTION_FAILED);
        EXPECT_EQ(c->log_entry.status, k.status);
        // Closed only after the result is in; an earlier close would turn the timeout into a
        // hang-up, and the 504 into a 502.
        if (k.server_silent) close(peer);
        EXPECT_EQ(received.rfind(std::string(k.method) + " /doc HTTP/1.1\r\n", 0), 0u) << received;
        delete c->server;
        c->server = nullptr;
        // Drops the pooled mark, so that the next row's check proves its own pool hit.
        c->flags = 0;
    }
}

TEST_F(ProtocolStart, NoRetryAfterDirectPostOrOnAFreshConnection) {
    // Direct POST: the body is gone, nothing is sent again.
    {
        FakePeer origin({[](int) {}});
        // The same dead pooled connection that is retried for a GET in the test above. Here only
        // CONN_DIRECT_POST stands against the retry.
        pool.Add(dead_tcp_socket(origin.port), "http", "127.0.0.1", origin.port, nullptr, nullptr,
                 SERVERPOOL_SHARED);
        request("GET http://127.0.0.1:" + std::to_string(origin.port) + "/ HTTP/1.1\r\n\r\n");
        ASSERT_GE(protocol_start(c), 0);
        c->flags |= CONN_DIRECT_POST;
        // Set to 1 so that the check below can see it cleared: after this failure the client
        // connection is not kept either.
        c->keepalive = 1;
        header_send(c->header, c, SIDE_SERVER, SEND_ORIGIN);
        EXPECT_EQ(header_get_reconnect(c, 5), nullptr);
        EXPECT_EQ(c->keepalive, 0);
        origin.join();
        // The single connection is the one dead_tcp_socket opened, so no retry was made.
        EXPECT_EQ(origin.accepted(), 1);
    }
    // A fresh connection that does not answer is not tried again.
    delete c->server;
    c->server = nullptr;
    // CONN_DIRECT_POST must go, or it would prevent the retry by itself and this part would prove
    // nothing.
    c->flags = 0;
    FakePeer origin({[](int fd) { FakePeer::read_header(fd); }});
    request("GET http://127.0.0.1:" + std::to_string(origin.port) + "/ HTTP/1.1\r\n\r\n");
    ASSERT_GE(protocol_start(c), 0);
    // The connection is marked reusable as in the retry tests, so what remains different is that
    // it is neither pooled nor fresh from sending credentials.
    c->server_keepalive = 1;
    header_send(c->header, c, SIDE_SERVER, SEND_ORIGIN);
    EXPECT_EQ(header_get_reconnect(c, 5), nullptr);
    EXPECT_EQ(c->log_entry.cache_code, TCP_CONNECTION_FAILED);
    EXPECT_EQ(c->log_entry.status, 502);  // closed without an answer
    origin.join();
    EXPECT_EQ(origin.accepted(), 1);
}

}  // namespace
