// TLS client sessions against an in-test server with certificates from a test
// authority made by the openssl command.
#include "socket.h"
#include "ssl.h"
#include "tls_test_suite.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

const size_t PAYLOAD = 40000;  // several TLS records

enum class ServerMode { Serve, Silent, PartialRecord, NeverReads };

// Accepts one connection on a loopback port and runs one exchange.
class TlsServer {
public:
    std::atomic<bool> handshake_ok{false};
    std::atomic<bool> clean_close{false};
    std::atomic<bool> gave_up{false};  // PartialRecord: the client never let go
    std::atomic<bool> released{false};  // NeverReads: may end now
    std::string server_name;  // name the client asked for, "" when none
    int port = 0;

    TlsServer(const std::string& cert, const std::string& key, ServerMode mode) : mode_(mode) {
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(context_, cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM);
        listener_ = tls_test_listener(&port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsServer() {
        join();
        close(listener_);
        SSL_CTX_free(context_);
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    int connect_client() const { return tls_test_connect(port); }

private:
    ServerMode mode_;
    SSL_CTX* context_;
    int listener_;
    std::thread thread_;

    void serve() {
        struct pollfd pfd = {listener_, POLLIN, 0};
        if (poll(&pfd, 1, 10000) <= 0) return;
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        struct timeval limit = {10, 0};  // no exchange may hang the test
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (mode_ == ServerMode::Silent) {
            char byte;
            while (read(fd, &byte, 1) > 0) {}
        } else if (mode_ == ServerMode::PartialRecord) {
            partial_record(fd);
        } else if (mode_ == ServerMode::NeverReads) {
            never_reads(fd);
        } else {
            exchange(fd);
        }
        close(fd);
    }

    // After the handshake and the client's line, the start of an
    // application-data record whose rest never comes; held until the client
    // closes, or for far longer than any of its waits.
    void partial_record(int fd) {
        SSL* session = SSL_new(context_);
        SSL_set_fd(session, fd);
        if (SSL_accept(session) == 1) {
            handshake_ok = true;
            std::string line;
            char c;
            while (line.find('\n') == std::string::npos && SSL_read(session, &c, 1) == 1) line += c;
            const unsigned char start[] = {0x17, 0x03, 0x03, 0x00, 0x40, 1, 2, 3, 4, 5, 6, 7, 8};
            if (write(fd, start, sizeof start) == ssize_t(sizeof start)) {
                struct timeval limit = {30, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                char rest[64];
                ssize_t got;
                while ((got = read(fd, rest, sizeof rest)) > 0) {}
                gave_up = got < 0;
            }
        }
        SSL_free(session);
    }

    // After the handshake, reads nothing more until released, or for far
    // longer than any of the client's waits; small buffers, so that the
    // client's writes stop soon.
    void never_reads(int fd) {
        int small = 16384;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        SSL* session = SSL_new(context_);
        SSL_set_fd(session, fd);
        if (SSL_accept(session) == 1) {
            handshake_ok = true;
            for (int waited = 0; !released && waited < 30000; waited += 20)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        SSL_free(session);
    }

    void exchange(int fd) {
        SSL* session = SSL_new(context_);
        SSL_set_fd(session, fd);
        if (SSL_accept(session) == 1) {
            handshake_ok = true;
            const char* name = SSL_get_servername(session, TLSEXT_NAMETYPE_host_name);
            server_name = name ? name : "";
            std::string line;
            char c;
            while (line.find('\n') == std::string::npos && SSL_read(session, &c, 1) == 1) line += c;
            std::string reply = "pong\n" + std::string(PAYLOAD, 'z');
            if (line == "ping\n" && SSL_write(session, reply.data(), int(reply.size())) == int(reply.size())) {
                char rest[16];
                int got = SSL_read(session, rest, sizeof rest);
                clean_close = got <= 0 && SSL_get_error(session, got) == SSL_ERROR_ZERO_RETURN;
            }
        }
        SSL_free(session);
    }
};

// Two authorities; only the first is trusted by the tests.
class TlsClient : public TlsTestSuite<2> {};

struct HandshakeCase {
    const char* name;
    const char* server;  // "server1" is from the trusted authority
    const char* host;
    bool succeeds;
    const char* sent_name;  // the server name the server saw
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class TlsHandshake : public TlsClient, public ::testing::WithParamInterface<HandshakeCase> {};

}  // namespace

TEST_P(TlsHandshake, VerifiesAuthorityAndName) {
    const HandshakeCase& c = GetParam();
    TlsServer server(path(std::string(c.server) + ".pem"), path(std::string(c.server) + ".key"), ServerMode::Serve);
    Socket* sock = new Socket(server.connect_client());
    bool encrypted = sock->Encrypt(1, c.host, 10);
    EXPECT_EQ(encrypted, c.succeeds);
    if (!encrypted) {
        EXPECT_EQ(sock->ssl, 0);
        EXPECT_EQ(sock->ssl_conn, nullptr);
        EXPECT_EQ(sock->ssl_context, nullptr);
        delete sock;
        server.join();
        return;
    }
    EXPECT_EQ(sock->ssl, 1);
    EXPECT_EQ(sock->Write("ping\n", 5), 5);
    char line[64];
    EXPECT_EQ(sock->GetLine(line, sizeof line, 10), 5);
    EXPECT_STREQ(line, "pong\n");
    // What the session already decrypted sits in rbuf, where callers that poll
    // the descriptor can see it.
    EXPECT_EQ(ssl_pending(sock->ssl_conn), 0);
    EXPECT_GT(sock->rbuf_len, 0u);
    std::string body;
    char buf[4096];
    while (body.size() < PAYLOAD) {
        int got = sock->Read(buf, sizeof buf, 10);
        if (got <= 0) break;
        body.append(buf, size_t(got));
    }
    EXPECT_EQ(body, std::string(PAYLOAD, 'z'));
    EXPECT_GE(sock->bytes_in, PAYLOAD + 5);
    delete sock;
    server.join();
    EXPECT_TRUE(server.handshake_ok);
    EXPECT_EQ(server.server_name, c.sent_name);
    EXPECT_TRUE(server.clean_close);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsHandshake,
    ::testing::Values(
        HandshakeCase{"TrustedName", "server1", "localhost", true, "localhost"},
        HandshakeCase{"TrustedAddress", "server1", "127.0.0.1", true, ""},
        HandshakeCase{"WrongName", "server1", "wrong.example", false, ""},
        HandshakeCase{"UntrustedAuthority", "server2", "localhost", false, ""},
        HandshakeCase{"NoName", "server1", "", false, ""}),
    [](const ::testing::TestParamInfo<HandshakeCase>& info) { return std::string(info.param.name); });

TEST_F(TlsClient, SystemStoreDoesNotTrustTestAuthority) {
    ssl_set_ca_file(nullptr);
    TlsServer server(path("server1.pem"), path("server1.key"), ServerMode::Serve);
    Socket sock(server.connect_client());
    EXPECT_FALSE(sock.Encrypt(1, "localhost", 10));
    EXPECT_EQ(sock.ssl, 0);
}

TEST_F(TlsClient, PartialRecordEndsTheReadAtItsDeadline) {
    TlsServer server(path("server1.pem"), path("server1.key"), ServerMode::PartialRecord);
    {
        Socket sock(server.connect_client());
        ASSERT_TRUE(sock.Encrypt(1, "localhost", 10));
        sock.PutSock("ping\n");
        sock.Flush();
        char buf[64];
        char line[64];
        // The poll sees the record's first bytes; the rest never comes.
        EXPECT_EQ(sock.Read(buf, sizeof buf, 1), 0);
        EXPECT_EQ(sock.GetLine(line, sizeof line, 1), 0);
        EXPECT_FALSE(server.gave_up) << "the read waited inside the TLS library until the server let go";
        EXPECT_FALSE(sock.closed);
    }
    server.join();
    EXPECT_TRUE(server.handshake_ok);
}

// A server that takes nothing fails the write once the socket's write
// bound passed without progress, on a descriptor in blocking mode too.
TEST_F(TlsClient, ServerThatReadsNothingFailsTheWriteAtItsBound) {
    TlsServer server(path("server1.pem"), path("server1.key"), ServerMode::NeverReads);
    {
        Socket sock(server.connect_client());
        ASSERT_TRUE(sock.Encrypt(1, "localhost", 10));
        int small = 16384;
        setsockopt(sock.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        sock.Blocking(true);
        sock.Set_write_timeout(1);
        const std::string body(8 << 20, 'b');
        auto started = std::chrono::steady_clock::now();
        sock.Write(body.data(), int(body.size()));
        sock.Flush();
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(sock.closed);
        EXPECT_LT(took, std::chrono::seconds(10)) << "the write waited for the server to let go";
        server.released = true;
    }
    server.join();
    EXPECT_TRUE(server.handshake_ok);
}

TEST_F(TlsClient, SilentServerEndsHandshakeAtTimeout) {
    TlsServer server(path("server1.pem"), path("server1.key"), ServerMode::Silent);
    {
        Socket sock(server.connect_client());
        EXPECT_FALSE(sock.Encrypt(1, "localhost", 1));
        EXPECT_EQ(sock.ssl, 0);
    }
    server.join();
}
