/*
 * Checks a connection record from its creation to its close: the defaults it starts with, the
 * shared statistics it holds a reference to, and how its client socket is shut down. Closing has
 * two cases, since input left unread must be drained before the socket goes, or the client could
 * lose the answer. That state comes from an explicit mark or from a socket whose input broke, and
 * it counts only while a client is attached. The drain test needs a second thread because the
 * close blocks until the peer leaves.
 */
#include "connection.h"
#include "atom.h"
#include "performance_log.h"
#include "socket.h"
#include "statcount.h"
#include "stats.h"
#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

TEST(Connection, NewRecordHasItsDefaults) {
    CONNECTION_T* c = connection_new();
    EXPECT_EQ(c->forward_mode, FORWARD_DIRECT);
    EXPECT_EQ(c->keepalive, -1);
    EXPECT_EQ(c->server_keepalive, -1);
    EXPECT_EQ(c->transfer_allowance, -1);
    EXPECT_EQ(c->upload_limit, -1);
    EXPECT_EQ(c->pool_owner, (uint32_t)-1);
    EXPECT_EQ(c->ctimeout, 60);
    EXPECT_EQ(c->timeout, 60);
    EXPECT_EQ(c->keeptimeout, 60);
    for (int score : c->category_scores) EXPECT_EQ(score, -1);
    EXPECT_TRUE(c->profiles.empty());
    EXPECT_TRUE(c->variables.empty());
    connection_free(c);
}

TEST(Connection, NetCloseOfNullCountsOneClosedConnection) {
    // The global log is swapped for a local one so that the count is isolated, and put back before
    // the local one goes out of scope.
    PerformanceLog* saved = performance_log;
    PerformanceLog log;
    performance_log = &log;
    uint64_t before = log.connections_closed;
    net_close(nullptr);
    EXPECT_EQ(log.connections_closed, before + 1);
    performance_log = saved;
}

TEST(Connection, LastHolderDestroysTheRuleStatistics) {
    auto* stats = new Stats();  // the access rule's reference
    CONNECTION_T* first = connection_new();
    CONNECTION_T* second = connection_new();
    {
        // The count starts at 1 for the rule and the two calls make it 3. Each freed connection
        // gives one back, leaving 2 and then 1, and the final Delete reports that nobody holds it
        // any more.
        std::lock_guard<std::mutex> guard(atomlock);
        stats->New();
        stats->New();
    }
    first->atom = stats;
    second->atom = stats;
    connection_free(first);
    EXPECT_EQ(stats->count, 2);
    connection_free(second);
    EXPECT_EQ(stats->count, 1);
    std::lock_guard<std::mutex> guard(atomlock);
    if (stats->Delete()) delete stats;
}

// A request answered before its input was all read: the connection is not
// kept, and its close lets the client read the answer while it still sends,
// then ends as soon as the client leaves.
TEST(Connection, CloseAfterInputLeftUnreadDrainsUntilTheClientLeaves) {
    // Without this, a write to an end that has already closed would kill the test process instead
    // of returning an error.
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    CONNECTION_T* connection = connection_new();
    connection->client = new Socket(fds[0]);
    connection->keepalive = 1;
    const std::string unread(100000, 'u');  // a plain close on these would reset the client
    // Nobody reads yet, so all 100000 bytes have to fit into the socket's buffer for this write to
    // return.
    ASSERT_EQ(write(fds[1], unread.data(), unread.size()), ssize_t(unread.size()));
    connection->client->Write("answer", 6);
    connection_input_left_unread(connection);
    EXPECT_EQ(connection->keepalive, 0);

    std::atomic<bool> closed{false};
    std::thread closing([&] {
        net_close(connection);
        closed = true;
    });
    char got[16];
    ASSERT_EQ(read(fds[1], got, sizeof got), 6);
    EXPECT_EQ(std::string(got, 6), "answer");
    // End of file while the connection still accepts input: the sending direction is shut first,
    // and the write below still succeeds.
    EXPECT_EQ(read(fds[1], got, sizeof got), 0);  // the answer's end
    const std::string more(65536, 'm');
    EXPECT_EQ(write(fds[1], more.data(), more.size()), ssize_t(more.size()));
    EXPECT_FALSE(closed);
    close(fds[1]);
    closing.join();  // bounded by the drain's own wait if the close went unseen
    EXPECT_TRUE(closed);
}

TEST(Connection, InputIsUnreadWhenMarkedOrCutByALineTooLong) {
    struct Case {
        bool marked, broken, unread;
    };
    for (const Case& c : {Case{false, false, false}, Case{true, false, true}, Case{false, true, true}}) {
        CONNECTION_T* connection = connection_new();
        connection->client = new Socket(-1);
        connection->client->input_broken = c.broken;
        if (c.marked) connection_input_left_unread(connection);
        EXPECT_EQ(connection_input_unread(connection), c.unread) << c.marked << c.broken;
        delete connection->client;
        // Cleared so that neither the next check nor connection_free meets the deleted socket.
        connection->client = nullptr;
        EXPECT_FALSE(connection_input_unread(connection));  // no client, nothing to drain
        connection_free(connection);
    }
}
