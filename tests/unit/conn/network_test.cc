// Listeners, accept and the "network" section built from the shipped
// description: slot table, socket tuning, backlog, listen entries and the
// choice of the outgoing interface.
#include "shipped_description.h"
#include "connection.h"
#include "log_capture.h"
#include "log_throttle.h"
#include "network.h"
#include "settings.h"
#include "socket.h"
#include "xml.h"
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A listener asked for port 0 gets a free port from the kernel, and its slot goes on showing 0, so
// the real port has to be read from the socket. It comes back in host byte order, ready for
// connect_to.
int bound_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, (sockaddr*)&address, &length);
    return ntohs(address.sin_port);
}

std::string bound_address(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, (sockaddr*)&address, &length);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

// The kernel completes the handshake and queues the client on the listener, so this returns before
// net_accept is called and one thread can play both sides. A failed connect is only noted, since
// ASSERT macros cannot be used in a function that returns a value. The caller closes the
// descriptor.
int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, (sockaddr*)&address, sizeof address), 0);
    return fd;
}

int listening_slots() {
    int n = 0;
    for (const SOCKLIST_T& slot : socklist) n += slot.state == SOCKLIST_LISTENING;
    return n;
}

// Start-up settings the listeners read and change, restored after each test.
class NetworkTest : public ::testing::Test {
protected:
    // These initialisers run when the fixture is constructed, before SetUp and so before net_init.
    // gtest makes a new fixture for each test, so the values saved are those in force just before
    // that test.
    int saved_blocksize = BLOCKSIZE, saved_rcv = RCV_BUF, saved_snd = SND_BUF;
    int saved_idle = TCP_KEEPIDLE_TIME, saved_intvl = TCP_KEEPINTVL_TIME, saved_cnt = TCP_KEEPCNT_COUNTS;
    int saved_maxthreads = MAXTHREADS;

    // Forgetting the repeats lets a line that an earlier test logged be written again in this one,
    // which the tests that look for log lines rely on.
    void SetUp() override {
        net_init();
        log_repeats_forget();
    }
    // The listeners are closed as well as the settings restored, because the tests expect exact
    // slot numbers and must find slot 0 free.
    void TearDown() override {
        net_listen_closeall();
        BLOCKSIZE = saved_blocksize;
        RCV_BUF = saved_rcv;
        SND_BUF = saved_snd;
        TCP_KEEPIDLE_TIME = saved_idle;
        TCP_KEEPINTVL_TIME = saved_intvl;
        TCP_KEEPCNT_COUNTS = saved_cnt;
        MAXTHREADS = saved_maxthreads;
    }
};

TEST_F(NetworkTest, ListenerOnPortZeroTakesTheFirstSlotAndAcceptsClients) {
    int slot = net_listen(0, "127.0.0.1");
    ASSERT_EQ(slot, 0);
    EXPECT_EQ(socklist[0].state, SOCKLIST_LISTENING);
    // The slot keeps the port that was asked for, not the one the kernel chose, and the accepted
    // connection's listen_port below carries the same 0.
    EXPECT_EQ(socklist[0].port, 0);
    ASSERT_NE(socklist[0].address, nullptr);
    EXPECT_STREQ(socklist[0].address, "127.0.0.1");
    EXPECT_EQ(bound_address(socklist[0].fd), "127.0.0.1");
    int port = bound_port(socklist[0].fd);
    ASSERT_NE(port, 0);

    int client = connect_to(port);
    CONNECTION_T* connection = net_accept(5);
    ASSERT_NE(connection, nullptr);
    ASSERT_NE(connection->client, nullptr);
    EXPECT_STREQ(connection->client_ip, "127.0.0.1");
    EXPECT_STREQ(connection->interface_ip, "127.0.0.1");
    EXPECT_EQ(connection->listen_port, 0);
    EXPECT_EQ(connection->log_entry.client, "127.0.0.1");
    // The accepted socket carries the client's bytes.
    ASSERT_EQ(write(client, "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(connection->client->Read(&byte, 1, 5), 1);
    EXPECT_EQ(byte, 'x');
    net_close(connection);
    close(client);
}

TEST_F(NetworkTest, TwentyFirstListenerFails) {
    LogCapture log;
    // k is both the count and the slot expected: each listener takes the lowest free one, until
    // the table is full and the next call gets -1.
    for (int k = 0; k < SOCKLIST_SLOTS; k++) ASSERT_EQ(net_listen(0, "127.0.0.1"), k);
    EXPECT_EQ(net_listen(0, "127.0.0.1"), -1);
    EXPECT_TRUE(log.has("failed to bind to 127.0.0.1:0")) << log.all();
    net_listen_closeall();
    EXPECT_EQ(listening_slots(), 0);
    for (const SOCKLIST_T& slot : socklist) EXPECT_EQ(slot.address, nullptr);
    // Slots freed by closing are taken again from the start.
    EXPECT_EQ(net_listen(0, "127.0.0.1"), 0);
}

TEST_F(NetworkTest, AcceptWithZeroTimeoutReturnsAtOnce) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(net_accept(0), nullptr);  // no listeners at all
    ASSERT_EQ(net_listen(0, "127.0.0.1"), 0);
    EXPECT_EQ(net_accept(0), nullptr);  // nothing pending
    // One limit covers both calls, with enough margin that a slow machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_F(NetworkTest, OneClientPerCallFromSeveralReadyListeners) {
    ASSERT_EQ(net_listen(0, "127.0.0.1"), 0);
    ASSERT_EQ(net_listen(0, "127.0.0.1"), 1);
    int first = connect_to(bound_port(socklist[0].fd));
    int second = connect_to(bound_port(socklist[1].fd));
    // Both clients are queued before the first accept. Each call takes one and leaves the other in
    // its own listener's queue; which comes first is not checked.
    CONNECTION_T* a = net_accept(5);
    CONNECTION_T* b = net_accept(5);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(net_accept(0), nullptr);
    net_close(a);
    net_close(b);
    close(first);
    close(second);
}

TEST_F(NetworkTest, ClientWaitingWhileDescriptorsRunOutIsAcceptedLater) {
    ASSERT_EQ(net_listen(0, "127.0.0.1"), 0);
    int client = connect_to(bound_port(socklist[0].fd));
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup gives the lowest unused number, and closing it at once leaves that number free. If it is
    // 9, then 0 to 8 are open, and a limit of 9 allows no number above 8, so no new descriptor can
    // be opened.
    int lowest_free = dup(client);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again without privileges.
    struct rlimit tight = saved;
    tight.rlim_cur = (rlim_t)lowest_free;  // every descriptor below the limit is taken
    LogCapture log;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    CONNECTION_T* refused = net_accept(0);
    // Restored before anything is checked, so a failed expectation cannot leave the later tests
    // without descriptors.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(refused, nullptr);
    EXPECT_TRUE(log.has("failure opening file descriptor")) << log.all();
    // The failed accept left the client in the listener's queue, so this call gets the same client
    // without a second connect.
    CONNECTION_T* connection = net_accept(5);
    ASSERT_NE(connection, nullptr);
    net_close(connection);
    close(client);
}

// A client queued while descriptors are out keeps its listener ready, so the
// accept loop fails again and again: each of its lines is written once.
TEST_F(NetworkTest, DescriptorShortageIsLoggedOncePerInterval) {
    ASSERT_EQ(net_listen(0, "127.0.0.1"), 0);
    int client = connect_to(bound_port(socklist[0].fd));
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowest_free = dup(client);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    struct rlimit tight = saved;
    tight.rlim_cur = (rlim_t)lowest_free;
    LogCapture log;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    int refused = 0;
    // Each call that returns null adds one, so 6 means that every accept failed while the one
    // client stayed queued.
    for (int i = 0; i < 6; i++) refused += net_accept(0) == nullptr;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(refused, 6);
    // There are three lines here, not four: the two adjacent literals in the middle join into "in
    // net_accept, failed to accept a new connection".
    for (const char* line : {"in s_accept, unable to connect on a socket", "in net_accept, failed to accept a new "
                             "connection", "failure opening file descriptor, attempting to free resources"})
        EXPECT_EQ(log.count(line), 1) << line << "\n" << log.all();
    CONNECTION_T* connection = net_accept(5);
    ASSERT_NE(connection, nullptr);
    net_close(connection);
    close(client);
}

TEST_F(NetworkTest, ListenAddresses) {
    // Nothing is closed between cases, so the slots run on from 0 to 2. A slot of -1 marks an
    // address that must be refused, and such a case takes no slot.
    struct Case {
        const char* address;
        int slot;
        const char* bound;
    } cases[] = {
        {nullptr, 0, "0.0.0.0"},
        {"", 1, "0.0.0.0"},
        {"127.0.0.1", 2, "127.0.0.1"},
        {"127.0.0.300", -1, nullptr},  // refused, not widened to every address
        {"localhost", -1, nullptr},
    };
    LogCapture log;
    for (const Case& c : cases) {
        const char* shown = c.address ? c.address : "(null)";
        ASSERT_EQ(net_listen(0, c.address), c.slot) << shown;
        if (c.slot < 0) continue;
        EXPECT_EQ(bound_address(socklist[c.slot].fd), c.bound) << shown;
        // Null and empty text both listen on every interface but are stored differently: null
        // leaves the slot's address null, while "" is kept as text.
        if (c.address)
            EXPECT_STREQ(socklist[c.slot].address, c.address);
        else
            EXPECT_EQ(socklist[c.slot].address, nullptr);
    }
    EXPECT_EQ(listening_slots(), 3);
    EXPECT_TRUE(log.has("listening on 0.0.0.0:0")) << log.all();
    EXPECT_TRUE(log.has("failed to bind to 127.0.0.300:0")) << log.all();
}

TEST_F(NetworkTest, PortsOutsideSixteenBitsAreRefused) {
    LogCapture log;
    // 65536 + 3128 is 68664, which cut to sixteen bits would be 3128, a valid port. The refusal
    // has to come before any such narrowing, and the log line shows the number in full.
    EXPECT_EQ(net_listen(65536 + 3128, "127.0.0.1"), -1);
    EXPECT_EQ(net_listen(-2, "127.0.0.1"), -1);
    EXPECT_EQ(listening_slots(), 0);
    EXPECT_TRUE(log.has("failed to bind to 127.0.0.1:68664")) << log.all();
}

TEST_F(NetworkTest, BufferRequestsAreHalvedForTheSystem) {
    // Linux doubles the size given to setsockopt, so half is asked for. 8191 / 2 is 4095 in whole
    // numbers, which doubles to the 8190 in the log; the even 8192 comes back unchanged.
    RCV_BUF = 8191;
    SND_BUF = 8192;
    // Starts below any real buffer size, so the checks at the end pass only if net_listen raises
    // it.
    BLOCKSIZE = 1;
    LogCapture log;
    ASSERT_EQ(net_listen(0, "127.0.0.1"), 0);
    EXPECT_TRUE(log.has("TCP RCV Buffer size Requested[8190 bytes ]")) << log.all();
    EXPECT_TRUE(log.has("TCP SEND Buffer size Requested[8192 bytes ]")) << log.all();
    int rcv = 0, snd = 0;
    socklen_t length = sizeof rcv;
    // Compared with what the kernel reports rather than with the sizes asked for, since the kernel
    // may adjust a request to its own limits.
    getsockopt(socklist[0].fd, SOL_SOCKET, SO_RCVBUF, &rcv, &length);
    getsockopt(socklist[0].fd, SOL_SOCKET, SO_SNDBUF, &snd, &length);
    // One read may take all that either buffer holds.
    EXPECT_GE(BLOCKSIZE, rcv);
    EXPECT_GE(BLOCKSIZE, snd);
}

TEST_F(NetworkTest, KeepAliveSettingsOfZeroKeepTheSystemDefault) {
    TCP_KEEPIDLE_TIME = 600;
    TCP_KEEPINTVL_TIME = 30;
    // A zero leaves this option alone while the other two are still set, so its "Changed" line
    // must be missing from the log.
    TCP_KEEPCNT_COUNTS = 0;
    LogCapture log;
    ASSERT_EQ(net_listen(0, "127.0.0.1"), 0);
    EXPECT_TRUE(log.has("Changed TCP_KEEPIDLE to 600 seconds")) << log.all();
    EXPECT_TRUE(log.has("Changed TCP_KEEPINTVL to 30 seconds")) << log.all();
    EXPECT_FALSE(log.has("Changed TCP_KEEPCNT")) << log.all();
}

// The backlog is the smaller of MAXTHREADS and the number in the file: 4096 against 16384 gives
// 4096, 100000 gives 16384, and 4096 against 10 gives 10. Text with no number, an empty file or a
// missing one gives 25.
TEST_F(NetworkTest, Backlog) {
    char path[] = "/tmp/qvsomaxconnXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Rewrites the whole file before each call, so no case sees the text of the one before.
    auto with = [&](const char* text) {
        FILE* f = fopen(path, "w");
        fputs(text, f);
        fclose(f);
        return net_listen_backlog(path);
    };
    MAXTHREADS = 16384;
    EXPECT_EQ(with("4096\n"), 4096);
    EXPECT_EQ(with("100000\n"), 16384);
    EXPECT_EQ(with("none\n"), 25);
    EXPECT_EQ(with(""), 25);
    MAXTHREADS = 10;
    EXPECT_EQ(with("4096\n"), 10);
    unlink(path);
    // Raised again from 10, so that the 25 expected next is not held down by the thread count.
    MAXTHREADS = 16384;
    EXPECT_EQ(net_listen_backlog(path), 25);  // no file at all
}

// ---- the section -----------------------------------------------------------

std::string listen_entry(const std::string& enabled, const std::string& port, const std::string& address) {
    // The values go into the XML as they are, without escaping, so they must hold no markup
    // characters. Taking text rather than numbers lets a test pass odd values such as "2" or "-1".
    return "<listen><enabled>" + enabled + "</enabled><comment/><port>" + port + "</port><address>" + address +
           "</address></listen>";
}

std::string interface_entry(const std::string& enabled, const std::string& ldap, const std::string& profiles,
                            const std::string& address) {
    return "<interface><enabled>" + enabled + "</enabled><comment/><ldapprofiles>" + ldap +
           "</ldapprofiles><profiles>" + profiles + "</profiles><address>" + address + "</address></interface>";
}

class NetworkSectionTest : public NetworkTest {
protected:
    std::unique_ptr<NetworkSection> section;
    CONNECTION_T* connection = nullptr;

    void SetUp() override {
        NetworkTest::SetUp();
        // Comes before the section is made, because the section is built from this description.
        shipped_description();
        section = std::make_unique<NetworkSection>();
        connection = connection_new();
    }
    void TearDown() override {
        connection_free(connection);
        NetworkTest::TearDown();
    }
    // A failed ASSERT here ends only this helper, and the test that called it runs on. The
    // document is gone when load returns, so what the tests read afterwards is the section's own
    // data.
    void load(const std::string& entries) {
        TiXmlDocument doc;
        doc.Parse(("<quorvanel><network>" + entries + "</network></quorvanel>").c_str());
        ASSERT_FALSE(doc.Error()) << doc.ErrorDesc();
        ASSERT_EQ(section->load(&doc, 1), 1);
    }
    std::string selected() {
        in_addr address = section->interface_select(connection);
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &address, text, sizeof text);
        return text;
    }
};

TEST_F(NetworkSectionTest, UpdateKeepsEveryEntryInOrder) {
    load(listen_entry("1", "3128", "127.0.0.1") + interface_entry("0", "", "", "10.0.0.1") +
         listen_entry("0", "8080", ""));
    ASSERT_EQ(section->listens.size(), 2u);
    EXPECT_EQ(section->listens[0].port, 3128);
    EXPECT_EQ(section->listens[0].address, "127.0.0.1");
    EXPECT_EQ(section->listens[1].enabled, 0);
    EXPECT_EQ(section->listens[1].port, 8080);
    ASSERT_EQ(section->interfaces.size(), 1u);
    EXPECT_EQ(section->interfaces[0].address, "10.0.0.1");
    // A load replaces the lists rather than adding to them, so an empty section clears both.
    load("");
    EXPECT_TRUE(section->listens.empty());
    EXPECT_TRUE(section->interfaces.empty());
}

TEST_F(NetworkSectionTest, CheckOpensOnlyEnabledEntriesWithAPort) {
    // Only the last two entries open. The others fail on an enabled value of 2, a port of -1 and
    // an enabled value of 0. Port 0 does count as a port, which lets the test listen without a
    // fixed number.
    load(listen_entry("2", "0", "127.0.0.1") + listen_entry("1", "-1", "127.0.0.1") +
         listen_entry("0", "0", "127.0.0.1") + listen_entry("1", "0", "127.0.0.1") + listen_entry("1", "0", ""));
    section->check();
    ASSERT_EQ(listening_slots(), 2);
    EXPECT_STREQ(socklist[0].address, "127.0.0.1");
    EXPECT_STREQ(socklist[1].address, "");  // the given text is kept
    EXPECT_EQ(bound_address(socklist[1].fd), "0.0.0.0");
}

TEST_F(NetworkSectionTest, OutgoingInterfaceChoice) {
    struct Case {
        const char* name;
        const char* ldap_held;
        const char* held;
        const char* address;
    } cases[] = {
        {"no profiles: the rule for everyone", "", "", "10.0.0.4"},
        {"first matching rule wins", "", "staff", "10.0.0.2"},
        {"ldap group", "admins", "", "10.0.0.3"},
        {"unparsable address gives any", "", "guest", "0.0.0.0"},
    };
    load(interface_entry("0", "", "", "10.0.0.1") + interface_entry("1", "", "staff", "10.0.0.2") +
         interface_entry("1", "admins", "", "10.0.0.3") + interface_entry("1", "", "guest", "not-an-address") +
         interface_entry("1", "", "", "10.0.0.4") + interface_entry("1", "", "staff", "10.0.0.5"));
    for (const Case& c : cases) {
        // Both lists are replaced for each case, so no group carries over from the one before.
        connection->ldap_profiles = StringList(c.ldap_held, ',');
        connection->profiles = StringList(c.held, ',');
        EXPECT_EQ(selected(), c.address) << c.name;
    }
    // Without a connection there are no profiles to match, so the rule that names none applies, as
    // in the first case.
    EXPECT_EQ(section->interface_select(nullptr).s_addr, inet_addr("10.0.0.4"));
}

TEST_F(NetworkSectionTest, NoRulesBindToAnyAddress) {
    // The only rule is disabled, so nothing matches and the result is the any address, which
    // leaves the choice of interface to the system.
    load(interface_entry("0", "", "", "10.0.0.1"));
    EXPECT_EQ(selected(), "0.0.0.0");
}

}  // namespace
