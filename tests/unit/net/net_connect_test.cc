// Outgoing connections against loopback listeners, the DNS cache's hits,
// misses and expiry, and the socket option helpers.
#include "net_connect.h"
#include "compat.h"
#include "global.h"
#include "hash.h"
#include "performance_log.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// A loopback listener on a free port.
struct Listener {
    int fd = -1;
    int port = 0;
    // Port 0 in the zeroed address lets the kernel pick a free port. getsockname then overwrites
    // `a` with the real one, which ntohs turns into the host order that net_connect is given.
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, (sockaddr*)&a, sizeof a), 0);
        EXPECT_EQ(listen(fd, 8), 0);
        socklen_t len = sizeof a;
        getsockname(fd, (sockaddr*)&a, &len);
        port = ntohs(a.sin_port);
    }
    // closed_port relies on this close: the port stops listening when the local listener goes out
    // of scope.
    ~Listener() { close(fd); }
};

// A loopback port nobody listens on.
int closed_port() {
    Listener gone;
    return gone.port;  // closed when `gone` goes
}

// Counts the entries of /proc/self/fd. These include ".", ".." and the descriptor opendir itself
// holds, so the number is a few too high. The surplus is the same in each call, so only the
// difference between two counts means something.
int open_descriptors() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (readdir(dir)) ++n;
    closedir(dir);
    return n;
}

// The process-wide state the network code reports into, with a fresh
// performance log per test so counts can be compared exactly.
class NetTest : public ::testing::Test {
protected:
    PerformanceLog log;
    PerformanceLog* saved = nullptr;

    // `global` outlives a single test, so the cache is made only when it is absent. Tests
    // therefore read global->stats first and check the difference, while `log` starts anew with
    // each fixture object and is compared with exact numbers.
    void SetUp() override {
        global_create();
        if (!global->dnscache) global->dnscache = hash_create(8111);
        globalstats_init();
        saved = performance_log;
        performance_log = &log;
        // An earlier test may have left this name in the cache. Without the purge the first lookup
        // would be a hit and the expected miss counts would be off by one.
        net_dns_purge("localhost");
    }
    // `log` dies with the fixture, so the process-wide pointer must be put back before that.
    void TearDown() override { performance_log = saved; }

    static uint64_t stat(const char* group, const char* name) { return global->stats.Value(group, name); }

    // The lock covers only the search. The entry is read after it is released, so use the pointer
    // only until the next call that may drop the entry.
    static HASH_ENTRY* cached(const char* key) {
        std::lock_guard<std::mutex> guard(global->dnscache_lock);
        return hash_search(global->dnscache, key);
    }
    // Moves the stamp into the past instead of sleeping: with DNSCACHE_LIFETIME + 1 the entry is
    // one second over its limit at once. A missing entry fails the test but returns only from this
    // helper, so the calling test goes on.
    static void age_entry(const char* key, int seconds) {
        std::lock_guard<std::mutex> guard(global->dnscache_lock);
        HASH_ENTRY* entry = hash_search(global->dnscache, key);
        ASSERT_NE(entry, nullptr);
        entry->stamp = time(nullptr) - seconds;
    }
    // Gives the address as dotted text, or an empty string when the lookup fails. The text is made
    // before hostent_free releases the result, so callers have nothing to free.
    static std::string resolved(const char* host) {
        HOSTENT* h = net_dns(host);
        if (!h) return "";
        char dotted[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, h->address, dotted, sizeof dotted);
        EXPECT_EQ(h->length, 4);
        hostent_free(h);
        return dotted;
    }
};

}  // namespace

// The two counters tell the paths apart. The first lookup adds a miss and stores the address as
// text. The second, spelled in other letter case, adds a hit and leaves the misses at 1.
TEST_F(NetTest, SecondLookupIsACacheHitSharedAcrossLetterCase) {
    EXPECT_EQ(resolved("localhost"), "127.0.0.1");
    EXPECT_EQ(log.dns_miss.load(), 1u);
    EXPECT_EQ(log.dns_hit.load(), 0u);
    ASSERT_NE(cached("localhost"), nullptr);
    EXPECT_STREQ(static_cast<const char*>(cached("localhost")->value), "127.0.0.1");

    EXPECT_EQ(resolved("LocalHost"), "127.0.0.1");
    EXPECT_EQ(log.dns_miss.load(), 1u);
    EXPECT_EQ(log.dns_hit.load(), 1u);
}

// Fills the cache with made-up names stamped `age` seconds ago.
void fill_cache(int age) {
    std::lock_guard<std::mutex> guard(global->dnscache_lock);
    // Starts from the present count, so just the lacking entries are added: with 3 names already
    // there, i runs from 3 to DNSCACHE_MAX_ENTRIES - 1.
    for (int i = global->dnscache->count; i < DNSCACHE_MAX_ENTRIES; ++i) {
        std::string name = "filler-" + std::to_string(i) + ".test";
        // hash_insert returns the new entry, whose stamp is then overwritten so that the whole
        // batch looks `age` seconds old. The value is a heap copy of address text, the same form a
        // real lookup stores.
        hash_insert(global->dnscache, name.c_str(), strdup("10.0.0.1"))->stamp = time(nullptr) - age;
    }
}

// An age limit of 0 drops even entries stamped this very second, which the assertion confirms.
// Tests that fill the cache call this last, or later tests would start with a full cache.
void empty_cache() {
    std::lock_guard<std::mutex> guard(global->dnscache_lock);
    hash_expire(global->dnscache, 0);
    ASSERT_EQ(global->dnscache->count, 0);
}

// The fillers are stamped now, so none can be expired to make room. The lookup still answers and
// counts as a miss, but its result is not stored and the count stays at the maximum.
TEST_F(NetTest, FullCacheStillResolvesWithoutGrowing) {
    fill_cache(0);
    EXPECT_EQ(resolved("localhost"), "127.0.0.1");
    EXPECT_EQ(global->dnscache->count, DNSCACHE_MAX_ENTRIES);
    EXPECT_EQ(cached("localhost"), nullptr);
    EXPECT_EQ(log.dns_miss.load(), 1u);
    empty_cache();
}

// Here the fillers are one second past their lifetime. The lookup drops them all and stores its
// own result, so the count falls from DNSCACHE_MAX_ENTRIES to 1.
TEST_F(NetTest, FullCacheMakesRoomByDroppingExpiredNames) {
    fill_cache(DNSCACHE_LIFETIME + 1);
    EXPECT_EQ(resolved("localhost"), "127.0.0.1");
    EXPECT_EQ(global->dnscache->count, 1);
    EXPECT_NE(cached("localhost"), nullptr);
    empty_cache();
}

TEST_F(NetTest, DottedAddressesBypassTheCache) {
    EXPECT_EQ(resolved("10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(cached("10.1.2.3"), nullptr);
    // Both counters are unsigned, so the sum is 0 only if neither moved.
    EXPECT_EQ(log.dns_hit.load() + log.dns_miss.load(), 0u);
    // A dotted text that is no address is not resolved either.
    EXPECT_EQ(net_dns("300.1.2.3"), nullptr);
}

// Traced: the first lookup is a miss, the second, at exactly the lifetime, a hit, and the third,
// one second later, a second miss that resolves the name again.
TEST_F(NetTest, EntriesExpireAfterTheirLifetime) {
    resolved("localhost");
    age_entry("localhost", DNSCACHE_LIFETIME);
    resolved("localhost");  // exactly at the limit: still valid
    EXPECT_EQ(log.dns_hit.load(), 1u);

    age_entry("localhost", DNSCACHE_LIFETIME + 1);
    resolved("localhost");
    EXPECT_EQ(log.dns_hit.load(), 1u);
    EXPECT_EQ(log.dns_miss.load(), 2u);
    // The entry resolved again carries a fresh time.
    EXPECT_GE(cached("localhost")->stamp, time(nullptr) - 5);
}

// The cleaner's limit is one second tighter than the lookup's. At exactly DNSCACHE_LIFETIME
// net_dns still serves an entry, as EntriesExpireAfterTheirLifetime shows, while dnscache_clean
// already drops it.
TEST_F(NetTest, CleanerDropsEntriesAtTheirLifetimeOnly) {
    resolved("localhost");
    age_entry("localhost", DNSCACHE_LIFETIME - 1);
    dnscache_clean(nullptr);
    EXPECT_NE(cached("localhost"), nullptr);
    age_entry("localhost", DNSCACHE_LIFETIME);
    dnscache_clean(nullptr);
    EXPECT_EQ(cached("localhost"), nullptr);
}

TEST_F(NetTest, PurgeForgetsAName) {
    resolved("localhost");
    net_dns_purge("LOCALHOST");
    EXPECT_EQ(cached("localhost"), nullptr);
    // A null name, an empty one and a dotted address must all be accepted quietly. There is no
    // result to check, only that the calls return.
    net_dns_purge(nullptr);
    net_dns_purge("");
    net_dns_purge("127.0.0.1");
}

TEST_F(NetTest, UnresolvableNameFailsWithCode3) {
    uint64_t dns_failures = stat("network", "DNS failures");
    uint64_t failed = stat("network", "failed connections");
    EXPECT_EQ(net_dns("no-such-host.invalid"), nullptr);
    EXPECT_EQ(log.dns_fail.load(), 1u);
    EXPECT_EQ(cached("no-such-host.invalid"), nullptr);

    EXPECT_EQ(net_connect("no-such-host.invalid", 80), NET_NOT_RESOLVED);
    EXPECT_EQ(stat("network", "DNS failures"), dns_failures + 1);
    EXPECT_EQ(stat("network", "failed connections"), failed + 1);
    EXPECT_EQ(log.connection_fail.load(), 1u);
    EXPECT_STREQ(error_to_template(NET_NOT_RESOLVED), "nodns");
}

// A lookup that ends because the client it was made for hung up says
// nothing about the name or the connection: it counts neither. A client
// still there does not end it, and its failure counts as any other.
TEST_F(NetTest, LookupEndedByItsClientCountsNoFailure) {
    for (bool client_left : {true, false}) {
        SCOPED_TRACE(client_left ? "client left" : "client there");
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // pair[0] is handed to net_connect as the client's descriptor. Closing the other end makes
        // it show end of stream, which is how the lookup learns that the client left.
        if (client_left) close(pair[1]);
        // Read anew in each round, because the counters carry over from the round before.
        uint64_t dns_failures = stat("network", "DNS failures");
        uint64_t failed = stat("network", "failed connections");
        uint64_t connection_fail = log.connection_fail.load();
        uint64_t dns_fail = log.dns_fail.load();
        in_addr any{};
        EXPECT_EQ(net_connect("client-gone.invalid", 80, any, 5, pair[0]), NET_NOT_RESOLVED);
        uint64_t counted = client_left ? 0 : 1;
        EXPECT_EQ(stat("network", "DNS failures"), dns_failures + counted);
        EXPECT_EQ(stat("network", "failed connections"), failed + counted);
        EXPECT_EQ(log.connection_fail.load(), connection_fail + counted);
        EXPECT_EQ(log.dns_fail.load(), dns_fail + counted);
        close(pair[0]);
        // In the other round this end was closed at the start. A second close could hit a
        // descriptor number that has been given out again.
        if (!client_left) close(pair[1]);
    }
}

// A null host, an empty host, port 0 and a negative port are each refused, and each counts as a
// failed connection in both places, hence the 4.
TEST_F(NetTest, BadArgumentsFailWithCode1AndCount) {
    uint64_t failed = stat("network", "failed connections");
    EXPECT_EQ(net_connect(nullptr, 80), NET_BAD_ARGUMENTS);
    EXPECT_EQ(net_connect("", 80), NET_BAD_ARGUMENTS);
    EXPECT_EQ(net_connect("localhost", 0), NET_BAD_ARGUMENTS);
    EXPECT_EQ(net_connect("localhost", -5), NET_BAD_ARGUMENTS);
    EXPECT_EQ(stat("network", "failed connections"), failed + 4);
    EXPECT_EQ(log.connection_fail.load(), 4u);
}

// The server never calls accept. The kernel completes the handshakes out of the listen backlog, so
// both connects succeed, and the two rounds cover the dotted and the resolved host.
TEST_F(NetTest, ConnectsBlockingAndCloseOnExec) {
    Listener server;
    uint64_t ok = stat("network", "successful connections");
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        int fd = net_connect(host, server.port, 5);
        ASSERT_GT(fd, 0);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        int nodelay = 0;
        socklen_t len = sizeof nodelay;
        getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
        EXPECT_EQ(nodelay, 1);
        close(fd);
    }
    EXPECT_EQ(stat("network", "successful connections"), ok + 2);
    EXPECT_EQ(log.new_connection.load(), 2u);
}

TEST_F(NetTest, RefusedConnectFailsWithCode2AndLeavesNoDescriptor) {
    int port = closed_port();
    // Taken after closed_port returned, so its listener is already gone from the count. An equal
    // number afterwards shows that a failed attempt closes its own socket.
    int before = open_descriptors();
    for (int timeout : {5, -1}) EXPECT_EQ(net_connect("127.0.0.1", port, timeout), NET_CONNECT_FAILED);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(log.connection_fail.load(), 2u);
    EXPECT_STREQ(error_to_template(NET_CONNECT_FAILED), "noconnect");
}

// With a usable source address the connected socket reports that address as its local end. With
// one this host does not own the connection is made all the same.
TEST_F(NetTest, BindsToTheGivenAddressAndGoesOnWhenItCannot) {
    Listener server;
    in_addr loopback;
    inet_aton("127.0.0.1", &loopback);
    int fd = net_connect("127.0.0.1", server.port, loopback, 5);
    ASSERT_GT(fd, 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(fd, (sockaddr*)&local, &len);
    EXPECT_EQ(local.sin_addr.s_addr, loopback.s_addr);
    close(fd);

    in_addr foreign;
    inet_aton("192.0.2.77", &foreign);  // not an address of this host
    fd = net_connect("127.0.0.1", server.port, foreign, 5);
    EXPECT_GT(fd, 0);
    if (fd > 0) close(fd);
}

TEST_F(NetTest, SocketOptionHelpers) {
    Listener server;
    int fd = net_connect("127.0.0.1", server.port, 5);
    ASSERT_GT(fd, 0);
    // The accepted end is needed to send bytes that `fd` can then find unread.
    int peer = accept(server.fd, nullptr, nullptr);
    ASSERT_GT(peer, 0);

    EXPECT_EQ(net_get_sock_type(fd), SOCK_STREAM);
    EXPECT_EQ(set_nodelay(fd, false), 0);
    // Starts at the opposite of the expected value, so the 0 must come from getsockopt.
    int nodelay = 1;
    socklen_t len = sizeof nodelay;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_EQ(nodelay, 0);

    // The second argument says whether to block, so false sets O_NONBLOCK and true clears it.
    EXPECT_EQ(net_blocking(fd, false), 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(net_blocking(fd, true), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(net_get_error(fd, "test", __LINE__), 0);

    // The return value says whether bytes are waiting (0 or 1) and `n` takes their number.
    // Starting at 99 shows that the helper writes `n` even when it is 0.
    unsigned long n = 99;
    EXPECT_EQ(net_get_unread(fd, n), 0);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(write(peer, "hello", 5), 5);
    pollfd pfd = {fd, POLLIN, 0};
    // Waits for the bytes to arrive, since a finished write on one end does not promise that the
    // other can read yet.
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    EXPECT_EQ(net_get_unread(fd, n), 1);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(net_get_unsent(fd, n), 0);

    // Linger switched on with a time of 0 makes close drop unsent data and reset the connection
    // instead of ending it in order.
    net_linger_off(fd);
    linger lg{};
    len = sizeof lg;
    getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &len);
    EXPECT_EQ(lg.l_onoff, 1);
    EXPECT_EQ(lg.l_linger, 0);
    close(fd);
    close(peer);
}

// The two kinds of refusal differ: set_nodelay and the unread and unsent counts answer -1 for the
// descriptors 0 and -3, whereas net_blocking answers 0 for -1.
TEST_F(NetTest, SocketOptionHelpersRefuseBadDescriptors) {
    unsigned long n = 7;
    EXPECT_EQ(set_nodelay(0, true), -1);
    EXPECT_EQ(net_get_unread(0, n), -1);
    EXPECT_EQ(net_get_unsent(-3, n), -1);
    EXPECT_EQ(net_blocking(-1, true), 0);
    net_linger_off(0);  // ignored

    // A pipe end is a valid descriptor that is no socket, which a plain bad number would not test.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    EXPECT_EQ(net_get_sock_type(pipe_fds[0]), -ENOTSOCK);
    EXPECT_EQ(set_nodelay(pipe_fds[0], true), 0);  // not a stream socket: nothing set
    EXPECT_EQ(net_blocking(pipe_fds[0], false), 0);
    // Non-blocking mode was asked for and 0 returned, yet the pipe still blocks.
    EXPECT_EQ(fcntl(pipe_fds[0], F_GETFL) & O_NONBLOCK, 0);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}
