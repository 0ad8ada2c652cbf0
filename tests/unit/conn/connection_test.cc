#include "connection.h"
#include "atom.h"
#include "performance_log.h"
#include "stats.h"
#include "statcount.h"
#include <gtest/gtest.h>
#include <mutex>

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
