// SOCKS4 and SOCKS5 handshakes against a real SOCKS server (Dante), started
// on a free loopback port with a generated configuration, tunnelling to a
// listener of the test. Skipped when danted is not installed or we are not root.
#include "socks.h"
#include "global.h"
#include "hash.h"
#include "net_connect.h"
#include "socket.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

// SetUpTestSuite and SetUp both test this path with access(): the first to avoid launching
// anything, the second to turn a missing binary into a skip.
const char* const kDanted = "/usr/sbin/danted";

// Binds with sin_port left at zero, so the kernel picks an unused port, and getsockname reads the
// choice back into *port. On failure it returns -1 and leaves *port untouched. The caller owns the
// returned descriptor.
int listen_loopback(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// The listener is closed before returning, so the number can be bound by danted or can stand for a
// target where nobody listens.
int free_port() {
    int port = 0;
    int fd = listen_loopback(&port);
    close(fd);
    return port;
}

bool port_accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    bool ok = connect(fd, (sockaddr*)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// Answers every client's "ping" with "pong", until destroyed.
class PongServer {
public:
    PongServer() {
        fd_ = listen_loopback(&port);
        thread_ = std::thread([this] { serve(); });
    }
    ~PongServer() {
        // Shutting down the listener wakes the accept() blocked in serve(), which then returns a
        // negative value and ends the thread. The descriptor is closed only after the join, since
        // the thread uses it until then.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port = 0;

private:
    void serve() {
        for (;;) {
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            char buf[4];
            size_t got = 0;
            pollfd pfd = {client, POLLIN, 0};
            // TCP may deliver the four bytes in pieces, so they are gathered; each wait is limited
            // to 5 seconds so that a silent client cannot hold the thread forever.
            while (got < 4 && poll(&pfd, 1, 5000) > 0) {
                ssize_t n = read(client, buf + got, 4 - got);
                if (n <= 0) break;
                got += size_t(n);
            }
            if (got == 4 && std::string(buf, 4) == "ping") (void)!write(client, "pong", 4);
            close(client);
        }
    }
    int fd_ = -1;
    std::thread thread_;
};

// One danted process for the whole suite.
class DanteTest : public ::testing::Test {
protected:
    // Above zero while there is a child to stop; -1 means there is none, either never started or
    // already reaped.
    static pid_t pid;
    static int port;
    static std::string dir;

    static void SetUpTestSuite() {
        if (geteuid() != 0 || access(kDanted, X_OK) != 0) return;
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/qv-dante-XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir = pattern;
        port = free_port();
        // The temporary stream is destroyed at the end of this statement, which writes out and
        // closes the file before the fork. Both methods are "none" because the handshakes here
        // carry no password, and the external address is loopback so that danted can reach the
        // listeners of the tests.
        std::ofstream(dir + "/danted.conf") << "logoutput: " << dir << "/danted.log\n"
                                            << "internal: 127.0.0.1 port = " << port << "\n"
                                            << "external: 127.0.0.1\n"
                                            << "clientmethod: none\n"
                                            << "socksmethod: none\n"
                                            << "user.privileged: root\n"
                                            << "user.unprivileged: nobody\n"
                                            << "client pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                                            << "socks pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                                            << " command: connect\n protocol: tcp\n}\n";
        pid = fork();
        if (pid == 0) {
            std::string conf = dir + "/danted.conf", pidfile = dir + "/danted.pid";
            // Without -D danted stays in the foreground, so the forked pid is the server itself
            // and the later kill and waitpid reach it.
            execl(kDanted, kDanted, "-f", conf.c_str(), "-N", "1", "-p", pidfile.c_str(), (char*)nullptr);
            // Reached only if execl fails. _exit ends the child without running the exit handlers
            // or flushing the stdio buffers copied from the test process.
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!port_accepts(port) && std::chrono::steady_clock::now() < deadline) {
            // A child that has exited is reaped here, so pid is reset to keep TearDownTestSuite
            // from signalling a number the system may have reused. If the deadline passes instead,
            // pid stays positive and the port check in SetUp fails.
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            poll(nullptr, 0, 50);
        }
    }
    static void TearDownTestSuite() {
        // The guard matters: kill() with -1 would signal every process that root may signal.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "danted needs root";
        if (access(kDanted, X_OK) != 0) GTEST_SKIP() << "dante-server is not installed";
        // Missing requirements skip the test above, but a server that should have started and did
        // not is a failure.
        ASSERT_GT(pid, 0) << "danted did not start; see " << dir << "/danted.log";
        ASSERT_TRUE(port_accepts(port));
        global_create();
        if (!global->dnscache) global->dnscache = hash_create(8111);
    }

    static constexpr int WAIT = 10;
    // The handshakes as the proxy runs them, with no credentials.
    static int socks4(Socket* server, const char* host, int target_port) {
        return socks4_handshake(server, host, (unsigned)target_port, "quorvanel", WAIT);
    }
    static int socks5(Socket* server, const char* host, int target_port) {
        return socks5_handshake(server, host, (unsigned)target_port, nullptr, nullptr, WAIT);
    }

    // A socket connected to danted.
    static Socket* connect_to_dante() {
        int fd = net_connect("127.0.0.1", port, 5);
        // EXPECT is used because ASSERT macros cannot appear in a function that returns a value.
        // The caller must delete the Socket.
        EXPECT_GT(fd, 0);
        return new Socket(fd);
    }
    // Returns whatever arrived before the end or a timeout, so a broken tunnel shows up as a short
    // or empty string in the comparison.
    static std::string ping(Socket* server) {
        server->Write("ping", 4);
        server->Flush();
        char buf[5] = {};
        int got = 0;
        while (got < 4) {
            int n = server->Read(buf + got, 4 - got, WAIT);
            if (n <= 0) break;
            got += n;
        }
        return std::string(buf, size_t(got));
    }
};

pid_t DanteTest::pid = -1;
int DanteTest::port = 0;
std::string DanteTest::dir;

}  // namespace

TEST_F(DanteTest, TunnelsThroughBothProtocolVersions) {
    PongServer target;
    struct Case {
        const char* name;
        // The static wrappers share this signature, which lets both protocol versions run from one
        // table.
        int (*handshake)(Socket*, const char*, int);
        const char* host;
    } cases[] = {
        {"socks4 address", socks4, "127.0.0.1"},
        {"socks4 name resolved here", socks4, "localhost"},
        {"socks5 address", socks5, "127.0.0.1"},
        {"socks5 name resolved by the server", socks5, "localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own connection, because a successful handshake turns the connection
        // into a tunnel to the target.
        Socket* server = connect_to_dante();
        EXPECT_EQ(c.handshake(server, c.host, target.port), 1);
        EXPECT_EQ(ping(server), "pong");
        delete server;
    }
}

TEST_F(DanteTest, UnreachableTargetFailsWithCode2) {
    // Nothing listens on this port any more, so danted's own connect is refused and both protocols
    // must report the same error.
    int closed = free_port();
    for (auto handshake : {socks4, socks5}) {
        Socket* server = connect_to_dante();
        EXPECT_EQ(handshake(server, "127.0.0.1", closed), NET_CONNECT_FAILED);
        delete server;
    }
}
