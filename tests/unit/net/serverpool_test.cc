// The server connection pool: keys and owners, private connections closed
// with their client, eviction, the size warning, and cleaning by age and size.
#include "serverpool.h"
#include "compat.h"
#include "connection.h"
#include "global.h"
#include "log_capture.h"
#include "performance_log.h"
#include "socket.h"
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// In seconds. The cleaning tests place entries one second below this age, exactly at it and at ten
// times it.
const int POOL_TIMEOUT = 60;

// A Socket on one end of a socket pair; the peer tells when it was closed.
struct PooledSocket {
    Socket* socket = nullptr;
    int peer = -1;
    PooledSocket() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        socket = new Socket(fds[0]);
        peer = fds[1];
    }
    // Closes only the peer's end. The Socket belongs to the pool once added, or to the test after
    // Find hands it back, so deleting it here could free it twice.
    ~PooledSocket() { close(peer); }
    // The pool deleted the socket: the peer sees the end of the stream.
    bool closed_by_pool() const {
        // A time of 0 only looks. Nothing to read means the other end is still open. A read of 0
        // bytes is the end of the stream, while a waiting byte would give 1 and so false.
        pollfd pfd = {peer, POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0) return false;
        char c;
        return read(peer, &c, 1) == 0;
    }
};

class ServerPoolTest : public ::testing::Test {
protected:
    // A pool of the test's own. Tests of functions that work on global->serverpool swap it in for
    // the length of the call.
    ServerPool pool;
    PerformanceLog log;
    PerformanceLog* saved_log = nullptr;
    LogCapture lines;

    void SetUp() override {
        global_create();
        globalstats_init();
        saved_log = performance_log;
        performance_log = &log;
        pool.limits_set(100, POOL_TIMEOUT);
        // warn_level is process-wide, so it is set back here and in TearDown, and no test starts
        // with the level another one left.
        warn_level = 0;
    }
    void TearDown() override {
        performance_log = saved_log;
        warn_level = 0;
    }

    // Parks the socket under "http" and port 80 and gives up its ownership. The returned pointer
    // is good for comparing only, since Add may already have deleted the socket, as it does with a
    // closed one.
    Socket* add(PooledSocket& s, const char* host, unsigned owner = SERVERPOOL_SHARED, const char* user = nullptr,
                const char* password = nullptr) {
        pool.Add(s.socket, "http", host, 80, user, password, owner);
        return s.socket;
    }
    // Rewrites the time each entry was added, so that age limits can be tested without waiting.
    void age_all(int seconds) {
        for (serverpool_t& e : pool.entries) e.added = (uint32_t)(time(nullptr) - seconds);
    }
    int logged(const char* text) { return lines.count(text); }
    // Lists the hosts in pool order, oldest first because Add appends. Comparing the list checks
    // both which entries survived and their order.
    std::vector<std::string> hosts() {
        std::vector<std::string> out;
        for (const serverpool_t& e : pool.entries) out.push_back(e.host);
        return out;
    }
};

}  // namespace

// Each failing Find differs from the stored entry in one respect: scheme, host, port, owner or
// credentials. Each counts a miss, hence misses + 5. The successful one shows that letter case in
// scheme and host does not matter.
TEST_F(ServerPoolTest, FindMatchesEveryKeyAndTakesTheEntryOut) {
    PooledSocket s;
    Socket* parked = add(s, "Origin.Example", SERVERPOOL_SHARED);
    uint64_t misses = global->stats.Value("connection pool", "miss");
    EXPECT_EQ(pool.Find("ftp", "origin.example", 80, nullptr, nullptr, SERVERPOOL_SHARED), nullptr);
    EXPECT_EQ(pool.Find("http", "other.example", 80, nullptr, nullptr, SERVERPOOL_SHARED), nullptr);
    EXPECT_EQ(pool.Find("http", "origin.example", 81, nullptr, nullptr, SERVERPOOL_SHARED), nullptr);
    EXPECT_EQ(pool.Find("http", "origin.example", 80, nullptr, nullptr, 7), nullptr);
    EXPECT_EQ(pool.Find("http", "origin.example", 80, "bob", "pw", SERVERPOOL_SHARED), nullptr);
    EXPECT_EQ(global->stats.Value("connection pool", "miss"), misses + 5);

    uint64_t hits = global->stats.Value("connection pool", "hit");
    Socket* found = pool.Find("HTTP", "origin.example", 80, nullptr, nullptr, SERVERPOOL_SHARED);
    EXPECT_EQ(found, parked);
    EXPECT_EQ(global->stats.Value("connection pool", "hit"), hits + 1);
    EXPECT_EQ(log.connection_pool_hit.load(), 1u);
    // A hit removes the entry, so one connection cannot be handed to two users. The same Find
    // repeated finds nothing.
    EXPECT_TRUE(pool.entries.empty());
    EXPECT_EQ(pool.Find("http", "origin.example", 80, nullptr, nullptr, SERVERPOOL_SHARED), nullptr);
    // After a hit the socket is the caller's to delete.
    delete found;
}

// User names match whatever their letter case, passwords only exactly. An entry stored with a user
// but no password is not found even by the same pair of values.
TEST_F(ServerPoolTest, CredentialMatching) {
    struct Case {
        const char* name;
        const char* stored_user;
        const char* stored_password;
        const char* user;
        const char* password;
        bool found;
    } cases[] = {
        {"same credentials", "alice", "Secret", "alice", "Secret", true},
        {"user differs in case only", "alice", "Secret", "ALICE", "Secret", true},
        {"password differs in case only", "alice", "Secret", "alice", "secret", false},
        {"other user", "alice", "Secret", "bob", "Secret", false},
        {"stored with a user but no password", "alice", nullptr, "alice", nullptr, false},
        {"credentials wanted, none stored", nullptr, nullptr, "alice", "Secret", false},
        {"none wanted, credentials stored", "alice", "Secret", nullptr, nullptr, false},
        {"none on either side", nullptr, nullptr, nullptr, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PooledSocket s;
        add(s, "origin.example", SERVERPOOL_SHARED, c.stored_user, c.stored_password);
        Socket* found = pool.Find("http", "origin.example", 80, c.user, c.password, SERVERPOOL_SHARED);
        EXPECT_EQ(found != nullptr, c.found);
        // In the rounds that find nothing this deletes a null pointer, which does nothing.
        // Clean(1) then clears the entry still parked, so it cannot match in a later round.
        delete found;
        pool.Clean(1);
    }
}

// Freezing keeps the written bytes in the queue, so both buffers hold data when the socket is
// parked. Add must empty them, or the next user would read stale bytes or send someone else's.
TEST_F(ServerPoolTest, AddEmptiesBuffersAndDeletesADeadSocket) {
    PooledSocket live;
    live.socket->PushFront("stale", 5);
    live.socket->Freeze(true);
    live.socket->Write("unsent", 6);
    add(live, "origin.example");
    ASSERT_EQ(pool.entries.size(), 1u);
    EXPECT_EQ(live.socket->rbuf_len, 0u);
    EXPECT_EQ(live.socket->wbuf_len, 0u);

    PooledSocket dead;
    // Only the flag is set and the descriptor is still open. Add goes by the flag, stores nothing
    // and deletes the socket, which the peer then sees.
    dead.socket->closed = true;
    add(dead, "other.example");
    EXPECT_EQ(hosts(), std::vector<std::string>{"origin.example"});
    EXPECT_TRUE(dead.closed_by_pool());
}

// An owner has a single place. Adding b.example for 42 closes that owner's a.example, although the
// hosts differ and the pool has room for 100. The shared entry added afterwards displaces nothing.
TEST_F(ServerPoolTest, PrivateEntriesServeOnlyTheirOwnerWhoKeepsOne) {
    PooledSocket first, second, shared;
    add(first, "a.example", 42);
    add(second, "b.example", 42);  // replaces the owner's first connection
    add(shared, "a.example", SERVERPOOL_SHARED);
    EXPECT_TRUE(first.closed_by_pool());
    EXPECT_EQ(hosts(), (std::vector<std::string>{"b.example", "a.example"}));

    EXPECT_EQ(pool.Find("http", "b.example", 80, nullptr, nullptr, SERVERPOOL_SHARED), nullptr);
    EXPECT_EQ(pool.Find("http", "b.example", 80, nullptr, nullptr, 43), nullptr);

    // The result is the number of connections closed. The shared owner value closes nothing, or
    // the shared a.example entry would go here.
    EXPECT_EQ(pool.CloseMyTunnel(SERVERPOOL_SHARED), 0);
    EXPECT_EQ(pool.entries.size(), 2u);
    EXPECT_EQ(pool.CloseMyTunnel(42), 1);
    EXPECT_TRUE(second.closed_by_pool());
    EXPECT_EQ(hosts(), std::vector<std::string>{"a.example"});
    EXPECT_EQ(pool.CloseMyTunnel(42), 0);
}

// A size of 0 acts like 1: the first connection is kept until the second Add evicts it.
TEST_F(ServerPoolTest, PoolOfSizeZeroStillKeepsOne) {
    pool.limits_set(0, POOL_TIMEOUT);
    PooledSocket a, b;
    add(a, "a.example");
    add(b, "b.example");
    EXPECT_TRUE(a.closed_by_pool());
    EXPECT_EQ(hosts(), std::vector<std::string>{"b.example"});
}

TEST_F(ServerPoolTest, FullPoolEvictsOldestAndWarnsOncePerCount) {
    pool.limits_set(2, POOL_TIMEOUT);
    PooledSocket a, b, c, d, e;
    add(a, "a.example", SERVERPOOL_SHARED, "alice", "TopSecretWord");
    add(b, "b.example");
    EXPECT_EQ(logged("is inadequate"), 0);
    add(c, "c.example", SERVERPOOL_SHARED, "carol", "TopSecretWord");
    EXPECT_TRUE(a.closed_by_pool());
    EXPECT_EQ(hosts(), (std::vector<std::string>{"b.example", "c.example"}));
    EXPECT_EQ(logged("Connection Pool: size:2 is inadequate, users accessing http://carol:"), 1);
    // The warning names the user, but the password must not reach the log.
    EXPECT_EQ(logged("TopSecretWord"), 0);

    add(d, "d.example");
    EXPECT_EQ(logged("is inadequate"), 1);
    pool.Clean(0);  // a pass resets the warning
    add(e, "e.example");
    EXPECT_EQ(logged("is inadequate"), 2);
    EXPECT_EQ(hosts(), (std::vector<std::string>{"d.example", "e.example"}));
}

TEST_F(ServerPoolTest, CleanRemovesSharedEntriesByAgeAndPosition) {
    PooledSocket young, old, mine;
    add(old, "old.example");
    add(mine, "mine.example", 9);
    add(young, "young.example");
    age_all(POOL_TIMEOUT - 1);
    // The front entry is old.example, added first. At 60 seconds it goes while the others stay at
    // 59, so reaching the timeout is enough.
    pool.entries.front().added = (uint32_t)(time(nullptr) - POOL_TIMEOUT);  // exactly as old as the timeout
    pool.Clean(0);
    EXPECT_TRUE(old.closed_by_pool());
    EXPECT_EQ(hosts(), (std::vector<std::string>{"mine.example", "young.example"}));
    EXPECT_EQ(log.connection_pool_size.load(), 2u);

    // At 600 seconds the shared entry goes but the private one stays: age does not remove an
    // owner's connection.
    age_all(10 * POOL_TIMEOUT);
    pool.Clean(0);
    EXPECT_EQ(hosts(), std::vector<std::string>{"mine.example"});
}

// The entries are added while the limit is still 100, since with a limit of 1 Add itself would
// evict them. Clean then compares positions with the size, so of four entries two stay.
TEST_F(ServerPoolTest, CleanRemovesSharedEntriesBeyondThePoolSize) {
    PooledSocket s[4];
    for (int i = 0; i < 4; ++i) add(s[i], ("h" + std::to_string(i) + ".example").c_str());
    pool.limits_set(1, POOL_TIMEOUT);  // positions 0 and 1 stay
    pool.Clean(0);
    EXPECT_EQ(hosts(), (std::vector<std::string>{"h0.example", "h1.example"}));
}

// The entries are fresh and well within the limit, so only the forced pass can remove them. It
// works on global->serverpool, which is put back before the checks.
TEST_F(ServerPoolTest, ForcedCleanClosesEverySharedEntryButNoPrivateOne) {
    PooledSocket a, b, mine;
    add(a, "a.example");
    add(mine, "mine.example", 5);
    add(b, "b.example");
    ServerPool* saved = global->serverpool;
    global->serverpool = &pool;
    serverpool_clean_forced();
    global->serverpool = saved;
    EXPECT_TRUE(a.closed_by_pool());
    EXPECT_TRUE(b.closed_by_pool());
    EXPECT_FALSE(mine.closed_by_pool());
    EXPECT_EQ(hosts(), std::vector<std::string>{"mine.example"});
}

// pool_owner is the link between a client connection and its pooled ones. Freeing the client
// closes the entry owned by 77 and leaves the shared one to the same host alone.
TEST_F(ServerPoolTest, FreeingAClientConnectionClosesItsPrivateConnections) {
    PooledSocket mine, shared;
    add(mine, "a.example", 77);
    add(shared, "a.example");
    ServerPool* saved = global->serverpool;
    global->serverpool = &pool;
    CONNECTION_T* connection = connection_new();
    connection->pool_owner = 77;
    connection_free(connection);
    // The fixture's pool dies with the test, so the global pointer must not keep pointing to it.
    global->serverpool = saved;
    EXPECT_TRUE(mine.closed_by_pool());
    EXPECT_EQ(pool.entries.size(), 1u);
    EXPECT_EQ(pool.entries.front().owner, SERVERPOOL_SHARED);
}
