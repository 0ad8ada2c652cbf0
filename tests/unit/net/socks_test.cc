// SOCKS4 and SOCKS5 handshakes against a scripted in-test server: the bytes
// the client sends, and the result for each kind of reply.
#include "socks.h"
#include "global.h"
#include "hash.h"
#include "net_connect.h"
#include "socket.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::string;

// Takes ints so that values such as 0xFF can be listed without a narrowing error, and appends one
// at a time so that zero bytes are kept: B({0x05, 0x00}) has size 2.
Bytes B(std::initializer_list<int> bytes) {
    Bytes out;
    for (int b : bytes) out += (char)b;
    return out;
}

// One exchange: read `expect` bytes from the client, then send `reply`,
// in pieces of `piece` bytes when piece > 0.
struct Step {
    // Only a count: the server does not check the content, which tests compare afterwards through
    // received().
    size_t expect;
    Bytes reply;
    size_t piece = 0;
};

// Accepts one client, plays the steps and records what the client sent.
class FakeSocksServer {
public:
    // The socket is already listening when the thread starts, so a client may connect as soon as
    // the constructor returns; the backlog holds it until accept().
    explicit FakeSocksServer(std::vector<Step> steps) : steps_(std::move(steps)) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listen_fd_, (sockaddr*)&a, sizeof a), 0);
        EXPECT_EQ(listen(listen_fd_, 1), 0);
        socklen_t len = sizeof a;
        getsockname(listen_fd_, (sockaddr*)&a, &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeSocksServer() {
        // received() may have joined already, hence the check. A thread still joinable when its
        // std::thread is destroyed would terminate the program.
        if (thread_.joinable()) thread_.join();
        close(listen_fd_);
    }
    // Everything the client sent, once the script has finished.
    Bytes received() {
        // The join makes it valid to read received_ without a lock, since the server thread is its
        // only writer. It can block until the script ends, the client closes or a 5 second wait
        // expires.
        if (thread_.joinable()) thread_.join();
        return received_;
    }
    int port = 0;

private:
    // Asks for no more than n bytes, so anything further stays queued for the next step. On a
    // timeout, error or early close it returns false, but the bytes already read remain in
    // received_.
    bool read_exactly(int fd, size_t n) {
        char buf[1024];
        while (n > 0) {
            pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, 5000) <= 0) return false;
            ssize_t got = read(fd, buf, std::min(n, sizeof buf));
            if (got <= 0) return false;
            received_.append(buf, size_t(got));
            n -= size_t(got);
        }
        return true;
    }
    void send_reply(int fd, const Step& step) {
        // An 8-byte reply with piece 3 goes out as 3, 3 and 2 bytes. With an empty reply piece
        // becomes 0, but the loop body then never runs.
        size_t piece = step.piece ? step.piece : step.reply.size();
        for (size_t at = 0; at < step.reply.size(); at += piece) {
            size_t n = std::min(piece, step.reply.size() - at);
            if (write(fd, step.reply.data() + at, n) != (ssize_t)n) return;
            if (step.piece) usleep(20000);  // separate segments on the wire
        }
    }
    void serve() {
        pollfd pfd = {listen_fd_, POLLIN, 0};
        // Without this limit a test whose client never connects would hang in the join.
        if (poll(&pfd, 1, 5000) <= 0) return;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        for (const Step& step : steps_) {
            if (!read_exactly(fd, step.expect)) break;
            send_reply(fd, step);
        }
        close(fd);  // the client sees the end of the stream after the script
    }

    std::vector<Step> steps_;
    int listen_fd_ = -1;
    std::thread thread_;
    Bytes received_;
};

// A socket connected to the fake server, and the destination it asks for.
struct SocksClient {
    Socket* server = nullptr;
    std::string host;
    unsigned port;
    const char* user = nullptr;
    const char* password = nullptr;
    // Declare the client after its server in a test: it is then destroyed first, and the server's
    // destructor does not have to wait for an open connection.
    explicit SocksClient(int socks_port, const char* target = "example.test", int target_port = 8080)
        : host(target), port((unsigned)target_port) {
        global_create();
        if (!global->dnscache) global->dnscache = hash_create(8111);
        int fd = net_connect("127.0.0.1", socks_port, 5);
        EXPECT_GT(fd, 0);
        server = new Socket(fd);
    }
    // Deleting a null pointer does nothing, so a test may delete server early if it also sets it
    // to null.
    ~SocksClient() { delete server; }
    // Keeps the pointers, not copies, so both strings must outlive the handshake.
    void credentials(const char* name, const char* secret) {
        user = name;
        password = secret;
    }
    int socks4(const char* user_id) { return socks4_handshake(server, host.c_str(), port, user_id, WAIT); }
    int socks5() { return socks5_handshake(server, host.c_str(), port, user, password, WAIT); }
    static constexpr int WAIT = 5;
};

Bytes socks4_request(const char* user) {
    Bytes r = B({0x04, 0x01, 0x1f, 0x90, 10, 1, 2, 3});  // port 8080, 10.1.2.3
    r += user;
    r += '\0';
    return r;
}

// Address type 3 is a name preceded by one length byte, so host may have at most 255 characters.
// The port is sent high byte first: 443 becomes 0x01, 0xBB.
Bytes socks5_connect(const std::string& host, int port) {
    Bytes r = B({0x05, 0x01, 0x00, 0x03, (int)host.size()});
    r += host;
    r += B({(port >> 8) & 0xff, port & 0xff});
    return r;
}

// Version 5 and two offered methods: 0 for no authentication, 2 for user name and password. The
// tests expect this same greeting whether or not credentials are set.
const Bytes kGreeting = B({0x05, 0x02, 0x00, 0x02});

}  // namespace

TEST(Socks4, SendsTheConnectRequestAndMapsEachReplyCode) {
    const Bytes request = socks4_request("quorvanel");
    struct Case {
        int code;
        int expected;
    } cases[] = {
        {0x5A, 1}, {0x5B, NET_CONNECT_FAILED}, {0x5C, NET_SOCKS_REFUSED}, {0x5D, NET_SOCKS_REFUSED},
        {0x00, NET_BAD_ARGUMENTS}, {0x5E, NET_BAD_ARGUMENTS},
    };
    // Only 0x5A counts as granted. Codes outside 0x5A to 0x5D, here one below and one above, map
    // to NET_BAD_ARGUMENTS.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        FakeSocksServer server({{request.size(), B({0x00, c.code, 0, 0, 0, 0, 0, 0})}});
        SocksClient client(server.port, "10.1.2.3", 8080);
        EXPECT_EQ(client.socks4("quorvanel"), c.expected);
        EXPECT_EQ(server.received(), request);
    }
    EXPECT_STREQ(error_to_template(NET_SOCKS_REFUSED), "badauth");
}

TEST(Socks4, ShortReplyFailsAndSplitReplyIsGathered) {
    const Bytes request = socks4_request("quorvanel");
    {
        // The code says granted, but only four of the eight reply bytes arrive before the server
        // closes, so the handshake must still fail.
        FakeSocksServer server({{request.size(), B({0x00, 0x5A, 0, 0})}});
        SocksClient client(server.port, "10.1.2.3", 8080);
        EXPECT_EQ(client.socks4("quorvanel"), NET_CONNECT_FAILED);
    }
    {
        FakeSocksServer server({{request.size(), B({0x00, 0x5A, 0, 0, 0, 0, 0, 0}), 3}});
        SocksClient client(server.port, "10.1.2.3", 8080);
        EXPECT_EQ(client.socks4("quorvanel"), 1);
    }
}

TEST(Socks4, UnresolvableHostFailsBeforeSending) {
    // SOCKS4 carries an IPv4 address, so the name has to be resolved first. Waiting for a single
    // byte makes the server record anything the client might send.
    FakeSocksServer server({{1, ""}});
    SocksClient client(server.port, "no-such-host.invalid", 80);
    EXPECT_EQ(client.socks4("quorvanel"), NET_NOT_RESOLVED);
    delete client.server;  // lets the server see the end
    client.server = nullptr;
    EXPECT_EQ(server.received(), "");
}

TEST(Socks5, NoAuthenticationHandshakeSkipsEachKindOfBoundAddress) {
    // The type byte decides how much to skip before the two port bytes: 4 bytes for IPv4, 16 for
    // IPv6, the length byte plus 10 for this name, and nothing for the unknown type.
    const Bytes request = socks5_connect("www.example.test", 443);
    struct Case {
        const char* name;
        Bytes reply;
    } cases[] = {
        {"ipv4", B({0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x1f, 0x90})},
        {"ipv6", B({0x05, 0x00, 0x00, 0x04}) + Bytes(16, '\x01') + B({0x1f, 0x90})},
        {"name of 10", B({0x05, 0x00, 0x00, 0x03, 10}) + "abcdefghij" + B({0x1f, 0x90})},
        {"unknown type", B({0x05, 0x00, 0x00, 0x07, 0x1f, 0x90})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply is followed by data of the tunnel, which must stay unread.
        FakeSocksServer server({{kGreeting.size(), B({0x05, 0x00})}, {request.size(), c.reply + "TUNNEL"}});
        SocksClient client(server.port, "www.example.test", 443);
        // Stops the test on failure, because the read below makes sense only once the tunnel is
        // open.
        ASSERT_EQ(client.socks5(), 1);
        EXPECT_EQ(server.received(), kGreeting + request);
        char rest[7] = {};
        // Exactly these six bytes show that the handshake consumed the whole bound address and
        // nothing after it.
        EXPECT_EQ(client.server->Read(rest, 6, 5), 6);
        EXPECT_STREQ(rest, "TUNNEL");
    }
}

TEST(Socks5, UserNameAndPasswordAuthentication) {
    // Version 1 of the password exchange, then each string behind its length byte: 1 + 1 + 5 + 1 +
    // 6 = 14 bytes.
    const Bytes auth = B({0x01, 5}) + "alice" + B({6}) + "s3cret";
    const Bytes request = socks5_connect("example.test", 8080);
    FakeSocksServer server({{kGreeting.size(), B({0x05, 0x02})},
                            {auth.size(), B({0x01, 0x00})},
                            {request.size(), B({0x05, 0x00, 0x00, 0x01, 1, 2, 3, 4, 0, 80})}});
    SocksClient client(server.port);
    client.credentials("alice", "s3cret");
    EXPECT_EQ(client.socks5(), 1);
    EXPECT_EQ(server.received(), kGreeting + auth + request);
}

TEST(Socks5, FailuresAreCode2) {
    const Bytes auth = B({0x01, 5}) + "alice" + B({6}) + "s3cret";
    const Bytes request = socks5_connect("example.test", 8080);
    // Each script breaks off or reports an error at a different stage. The short ones rely on the
    // server closing after its last step: "short bound name" announces 10 characters and delivers
    // one.
    struct Case {
        const char* name;
        std::vector<Step> script;
        bool with_credentials;
    } cases[] = {
        {"no acceptable method", {{4, B({0x05, 0xFF})}}, true},
        {"short method reply", {{4, B({0x05})}}, true},
        {"password wanted but none configured", {{4, B({0x05, 0x02})}}, false},
        {"credentials rejected", {{4, B({0x05, 0x02})}, {auth.size(), B({0x01, 0x01})}}, true},
        {"connect refused", {{4, B({0x05, 0x00})}, {request.size(), B({0x05, 0x05, 0x00, 0x01})}}, true},
        {"short connect reply", {{4, B({0x05, 0x00})}, {request.size(), B({0x05, 0x00, 0x00})}}, true},
        {"short bound address",
         {{4, B({0x05, 0x00})}, {request.size(), B({0x05, 0x00, 0x00, 0x01, 1, 2, 3})}},
         true},
        {"short bound name", {{4, B({0x05, 0x00})}, {request.size(), B({0x05, 0x00, 0x00, 0x03, 10, 'a'})}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSocksServer server(c.script);
        SocksClient client(server.port);
        // Credentials are left out only where the server demands a password, so that their absence
        // is the cause of that failure.
        if (c.with_credentials) client.credentials("alice", "s3cret");
        EXPECT_EQ(client.socks5(), NET_CONNECT_FAILED);
    }
}

TEST(Socks5, HostNameTooLongForOneLengthByteIsNotSent) {
    // One more than a length byte can hold: 256 would wrap to 0. The method exchange still takes
    // place, so the server must have received the greeting and no connect request.
    const std::string host(256, 'a');
    FakeSocksServer server({{kGreeting.size(), B({0x05, 0x00})}});
    SocksClient client(server.port, host.c_str(), 80);
    EXPECT_EQ(client.socks5(), NET_CONNECT_FAILED);
    EXPECT_EQ(server.received(), kGreeting);
}
