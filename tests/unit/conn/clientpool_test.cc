/*
 * Drives a ClientPool by hand over local socket pairs, calling Pass directly so that each step is
 * repeatable. Add queues a connection in incoming and wakes the poll side through a pipe; the next
 * Pass moves it to parked, and later passes hand back connections whose client speaks, hangs up or
 * idles too long. A fake clock and a recording handback stand in for real time and workers.
 * Handed-back connections belong to the test, which closes them, while those still in the pool are
 * left to its destructor.
 */
#include "clientpool.h"
#include "connection.h"
#include "filebuf.h"
#include "mem.h"
#include "performance_log.h"
#include "settings.h"
#include "socket.h"
#include "threads.h"
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Shared by the tests in this file, so a test that moves it has to put it back. Idle limits are
// reached by changing it, without sleeping.
time_t fake_now = 1000000;
time_t fake_clock() { return fake_now; }

std::vector<CONNECTION_T*> handed_back;
int handback_result = 0;
int record_handback(CONNECTION_T* connection) {
    // A negative result means no worker took the connection and the pool closes it itself.
    // Recording it anyway would make TearDown close it a second time.
    if (handback_result >= 0) handed_back.push_back(connection);
    return handback_result;
}

int pending_bytes(int fd) {
    // Stays -1 if the ioctl fails, so a failure can't pass for an empty pipe. FIONREAD counts the
    // waiting bytes without consuming them.
    int n = -1;
    ioctl(fd, FIONREAD, &n);
    return n;
}

// A parked-to-be client connection over a socket pair; the test keeps the
// client's end (peer) to speak or hang up.
struct Client {
    CONNECTION_T* connection;
    int peer;
};

class ClientPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        threads_init();  // the pool sets client ids in its caller's slot
        saved_performance_ = performance_log;
        // A global pointer, swapped so that each test counts from a fresh object; TearDown must
        // restore it before perf_ is destroyed.
        performance_log = &perf_;
        pool_.clock = fake_clock;
        pool_.handback = record_handback;
        handed_back.clear();
        handback_result = 0;
    }
    void TearDown() override {
        for (CONNECTION_T* connection : handed_back) net_close(connection);
        handed_back.clear();
        for (int peer : peers_) close(peer);
        performance_log = saved_performance_;
        threads_release();
    }

    Client make(unsigned id, int requests = 1, int keeptimeout = 5, int timeout = 60) {
        int ends[2];
        // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
        // function that returns one.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        CONNECTION_T* connection = connection_new();
        connection->client = new Socket(ends[0]);
        connection->client_id = id;
        connection->client_ip = xstrdup("192.0.2.7");
        connection->requests = requests;
        connection->keeptimeout = keeptimeout;
        connection->timeout = timeout;
        peers_.push_back(ends[1]);
        return Client{connection, ends[1]};
    }
    // Only queues the connection: it sits in incoming until a Pass takes it into parked.
    Client park(unsigned id, int requests = 1, int keeptimeout = 5, int timeout = 60) {
        Client client = make(id, requests, keeptimeout, timeout);
        pool_.Add(client.connection);
        return client;
    }
    bool was_handed_back(const CONNECTION_T* connection) const {
        for (const CONNECTION_T* c : handed_back)
            if (c == connection) return true;
        return false;
    }
    size_t parked_count() {
        // The parked list is read under the pool's own mutex.
        std::lock_guard<std::mutex> guard(pool_.pool_mutex);
        return pool_.parked.size();
    }

    PerformanceLog perf_;
    PerformanceLog* saved_performance_ = nullptr;
    std::vector<int> peers_;
    ClientPool pool_;  // destroyed first: closes what it still holds
};

}  // namespace

TEST_F(ClientPoolTest, ManyAddsBetweenPassesWriteOneWakeByte) {
    for (unsigned id = 1; id <= 10; ++id) park(id);
    EXPECT_EQ(pending_bytes(pool_.wake_read), 1);
    // Counts the adds since the last drain, although only the first of them wrote a byte.
    EXPECT_EQ(pool_.wakepipe_calls, 10);
    EXPECT_EQ(pool_.incoming.size(), 10u);

    // One pass empties the pipe, resets the count and takes in all ten arrivals; none is handed
    // back, as their clients are silent and no time has passed.
    pool_.Pass(0);
    EXPECT_EQ(pending_bytes(pool_.wake_read), 0);
    EXPECT_EQ(pool_.wakepipe_calls, 0);
    EXPECT_TRUE(pool_.incoming.empty());
    EXPECT_EQ(parked_count(), 10u);
    EXPECT_TRUE(handed_back.empty());
    EXPECT_EQ(perf_.clients_in_pool.load(), 10u);

    park(11);  // the first arrival after a drain wakes the thread again
    EXPECT_EQ(pending_bytes(pool_.wake_read), 1);
}

TEST_F(ClientPoolTest, AddPutsTheDescriptorIntoBlockingMode) {
    Client client = make(1);
    int fd = client.connection->client->fd;
    // A new socket pair is already blocking, so the flag is set first; otherwise the check below
    // would hold even if Add did nothing.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    pool_.Add(client.connection);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(ClientPoolTest, ClientThatSpeaksIsHandedBackOpen) {
    Client quiet = park(1);
    Client speaker = park(2);
    // Takes both in while they are silent, so the next pass sees the request arrive on a parked
    // connection.
    pool_.Pass(0);
    ASSERT_EQ(write(speaker.peer, "GET / HTTP/1.1\r\n", 16), 16);
    pool_.Pass(0);
    ASSERT_EQ(handed_back.size(), 1u);
    EXPECT_EQ(handed_back[0], speaker.connection);
    EXPECT_FALSE(speaker.connection->client->closed);
    EXPECT_EQ(parked_count(), 1u);
    EXPECT_FALSE(was_handed_back(quiet.connection));
}

TEST_F(ClientPoolTest, ClientThatHangsUpIsHandedBackClosed) {
    Client client = park(1);
    pool_.Pass(0);
    close(client.peer);
    // The peer is closed already. Left in the list, its number would be closed again in TearDown,
    // perhaps after being reused for another descriptor.
    peers_.clear();
    pool_.Pass(0);
    ASSERT_TRUE(was_handed_back(client.connection));
    // The closed flag tells this hand-back from that of a client that spoke.
    EXPECT_TRUE(client.connection->client->closed);
    EXPECT_EQ(parked_count(), 0u);
}

// A connection that has served a request is held to keeptimeout, one that has served none to
// timeout, and the limit is reached at equality: with keeptimeout 5, four idle seconds keep it and
// five end it. In the third row ten idle seconds exceed timeout 2 but not keeptimeout 30, so it
// stays.
TEST_F(ClientPoolTest, IdleLimitsByRequestsServed) {
    struct Case {
        const char* name;
        int requests, keeptimeout, timeout, idle;
        bool expired;
    } cases[] = {
        {"served, before keeptimeout", 1, 5, 60, 4, false},
        {"served, at keeptimeout", 1, 5, 60, 5, true},
        {"served, timeout does not apply", 3, 30, 2, 10, false},
        {"none served, before timeout", 0, 60, 2, 1, false},
        {"none served, at timeout", 0, 60, 2, 2, true},
    };
    time_t start = fake_now;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A pool per case, so a connection that did not expire goes with its pool and can't affect
        // the next row.
        ClientPool pool;
        pool.clock = fake_clock;
        pool.handback = record_handback;
        Client client = make(1, c.requests, c.keeptimeout, c.timeout);
        pool.Add(client.connection);
        pool.Pass(0);  // takes it in at the start time
        ASSERT_TRUE(handed_back.empty());
        fake_now = start + c.idle;
        pool.Pass(0);
        fake_now = start;
        EXPECT_EQ(was_handed_back(client.connection), c.expired);
        if (c.expired) {
            EXPECT_TRUE(client.connection->client->closed);
        }
        for (CONNECTION_T* connection : handed_back) net_close(connection);
        // Emptied
        handed_back.clear();
    }
}

TEST_F(ClientPoolTest, NoWorkerForAHandBackClosesTheConnection) {
    Client client = park(1);
    pool_.Pass(0);
    handback_result = -1;
    uint64_t closed_before = perf_.connections_closed.load();
    close(client.peer);
    peers_.clear();
    pool_.Pass(0);
    EXPECT_EQ(parked_count(), 0u);
    EXPECT_EQ(perf_.connections_closed.load(), closed_before + 1);
    EXPECT_EQ(perf_.threading_error.load(), 1u);
}

TEST_F(ClientPoolTest, CleanHandsBackParkedAndLeavesIncoming) {
    Client a = park(1);
    Client b = park(2);
    pool_.Pass(0);
    Client late = park(3);
    char byte;
    ASSERT_EQ(read(pool_.wake_read, &byte, 1), 1);  // the arrival's wake byte

    pool_.Clean();
    EXPECT_EQ(parked_count(), 0u);
    ASSERT_EQ(handed_back.size(), 2u);
    EXPECT_EQ(handed_back[0], a.connection);
    EXPECT_EQ(handed_back[1], b.connection);
    EXPECT_TRUE(a.connection->client->closed);
    EXPECT_TRUE(b.connection->client->closed);
    EXPECT_EQ(pool_.incoming.size(), 1u);
    EXPECT_EQ(pool_.incoming.front().connection, late.connection);
    EXPECT_EQ(pending_bytes(pool_.wake_read), 1);  // the poll thread is woken
}

TEST_F(ClientPoolTest, ConnectionsPageListsParkedConnections) {
    const std::string head =
        "<table class=\"list\">\n"
        "<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool</b></td></tr>\n"
        "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n";
    {
        Filebuf page;
        pool_.show_connections(&page);
        EXPECT_EQ(std::string(page.data, page.size), head + "</table>\n");
    }
    park(7, 2);
    park(8, 1);
    park(9, 4);
    pool_.Pass(0);
    fake_now += 3;
    Filebuf page;
    pool_.show_connections(&page);
    EXPECT_EQ(std::string(page.data, page.size),
              head + "<tr class=\"listeven\"><td>7</td><td>192.0.2.7</td><td>2</td><td>3</td></tr>\n"
                     "<tr class=\"listodd\"><td>8</td><td>192.0.2.7</td><td>1</td><td>3</td></tr>\n"
                     "<tr class=\"listeven\"><td>9</td><td>192.0.2.7</td><td>4</td><td>3</td></tr>\n"
                     "</table>\n");
    fake_now -= 3;
}
