// The look at a server's answer over TLS 1.3, against an in-test server:
// session tickets and a key update arrive before any application data and
// must read as nothing yet, at once; the answer that follows is seen, and a
// server that drops TCP after its tickets is seen as gone. The header
// reader waits for what follows the tickets within its own time-out.
#include "header.h"
#include "settings.h"
#include "socket.h"
#include "ssl.h"
#include "tls_test_suite.h"
#include "transfer.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// What the server does after its handshake, one step at a time when the
// test says so.
enum class Script { KeyUpdateThenAnswer, DropAfterTickets };

class TicketServer {
public:
    int port = 0;

    TicketServer(const std::string& dir, Script script) : script_(script) {
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(context_, (dir + "/server1.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(context_, (dir + "/server1.key").c_str(), SSL_FILETYPE_PEM);
        listener_ = tls_test_listener(&port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TicketServer() {
        step(100);  // lets a server still waiting go
        if (thread_.joinable()) thread_.join();
        close(listener_);
        SSL_CTX_free(context_);
    }
    int connect_client() const { return tls_test_connect(port); }
    // Lets the server go on to step n.
    void step(int n) {
        std::lock_guard<std::mutex> guard(lock_);
        step_ = std::max(step_, n);
        changed_.notify_all();
    }

private:
    Script script_;
    SSL_CTX* context_;
    int listener_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    int step_ = 0;

    bool wait_step(int n) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return step_ >= n; }) && step_ < 100;
    }

    void serve() {
        struct pollfd pfd = {listener_, POLLIN, 0};
        if (poll(&pfd, 1, 10000) <= 0) return;
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        struct timeval limit = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        SSL* session = SSL_new(context_);
        SSL_set_fd(session, fd);
        // The tickets of TLS 1.3 leave with the end of the handshake.
        if (SSL_accept(session) == 1) {
            if (script_ == Script::DropAfterTickets) {
                close(fd);  // no closing alert
                SSL_free(session);
                return;
            }
            if (wait_step(1) && SSL_key_update(session, SSL_KEY_UPDATE_NOT_REQUESTED) == 1)
                SSL_do_handshake(session);
            const std::string answer = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n";
            if (wait_step(2)) SSL_write(session, answer.data(), int(answer.size()));
            wait_step(3);
        }
        SSL_free(session);
        close(fd);
    }
};

class AnswerReadTls : public TlsTestSuite<1> {};

// Waits until the descriptor has something to read, at most 5 s.
bool readable(const Socket& socket) {
    struct pollfd pfd = {socket.fd, POLLIN, 0};
    return poll(&pfd, 1, 5000) == 1;
}

// One look, and how long it took.
PeerAnswer timed_look(Socket& socket, long* ms) {
    auto began = Clock::now();
    PeerAnswer seen = peer_answer_read(&socket);
    *ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
    return seen;
}

}  // namespace

TEST_F(AnswerReadTls, RecordsWithoutDataAreNothingYetAndTheAnswerIsSeen) {
    TicketServer server(dir, Script::KeyUpdateThenAnswer);
    Socket socket(server.connect_client());
    ASSERT_TRUE(socket.Encrypt(1, "localhost", 10));
    long ms = 0;

    ASSERT_TRUE(readable(socket)) << "no session tickets came";
    EXPECT_EQ(timed_look(socket, &ms), PeerAnswer::NONE) << "session tickets taken for an answer";
    EXPECT_LT(ms, 100);
    EXPECT_EQ(SSL_version(socket.ssl_conn), TLS1_3_VERSION);

    server.step(1);
    ASSERT_TRUE(readable(socket)) << "no key update came";
    EXPECT_EQ(timed_look(socket, &ms), PeerAnswer::NONE) << "a key update taken for an answer";
    EXPECT_LT(ms, 100);
    EXPECT_EQ(socket.rbuf_len, 0u);

    server.step(2);
    ASSERT_TRUE(readable(socket));
    PeerAnswer seen = timed_look(socket, &ms);
    EXPECT_EQ(seen, PeerAnswer::FINAL);
    EXPECT_LT(ms, 100);
    // The answer stays for the reader of the response.
    EXPECT_EQ(std::string(socket.rbuf, socket.rbuf_len).rfind("HTTP/1.1 413", 0), 0u);
    EXPECT_FALSE(socket.closed);
    server.step(3);
}

TEST_F(AnswerReadTls, ServerGoneAfterItsTicketsWithoutClosingAlertIsSeenAsClosed) {
    TicketServer server(dir, Script::DropAfterTickets);
    Socket socket(server.connect_client());
    ASSERT_TRUE(socket.Encrypt(1, "localhost", 10));
    PeerAnswer seen = PeerAnswer::NONE;
    // The tickets may come in a read of their own; the close at the latest
    // at the look after it.
    for (int look = 0; look < 2 && seen == PeerAnswer::NONE; look++) {
        ASSERT_TRUE(readable(socket));
        long ms = 0;
        seen = timed_look(socket, &ms);
        EXPECT_LT(ms, 100);
    }
    EXPECT_EQ(seen, PeerAnswer::FINAL);
    EXPECT_EQ(socket.rbuf_len, 0u);
}

TEST_F(AnswerReadTls, HeaderWaitAfterTicketsEndsAtItsTimeout) {
    TicketServer server(dir, Script::KeyUpdateThenAnswer);
    Socket socket(server.connect_client());
    ASSERT_TRUE(socket.Encrypt(1, "localhost", 10));
    ASSERT_TRUE(readable(socket));
    auto began = Clock::now();
    HeaderReadResult read = header_read(&socket, nullptr, SIDE_SERVER, "server", 1);
    long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
    free(read.text);
    EXPECT_EQ(read.end, HeaderEnd::TIMED_OUT);
    EXPECT_FALSE(read.wanted_closed) << "session tickets taken for the server's close";
    EXPECT_LT(ms, 2000);
    // The answer that comes later is read whole.
    server.step(2);
    read = header_read(&socket, nullptr, SIDE_SERVER, "server", 5);
    EXPECT_EQ(read.end, HeaderEnd::COMPLETE);
    ASSERT_NE(read.text, nullptr);
    EXPECT_EQ(std::string(read.text).rfind("HTTP/1.1 413", 0), 0u);
    free(read.text);
    server.step(3);
}
