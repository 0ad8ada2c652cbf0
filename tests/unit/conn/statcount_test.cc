// Request counting: every event in the global statistics and, when the
// connection has one, in its access rule's object; the on-demand counters of
// hosts, MIME types and client addresses.
#include "statcount.h"
#include "connection.h"
#include "global.h"
#include "header.h"
#include <cstring>
#include <gtest/gtest.h>
#include <shared_mutex>
#include <string>
#include <sys/time.h>
#include <vector>

namespace {

// Holds a connection with a client address. A test adds an access rule's statistics, a request or
// a response type through the helpers when it needs them.
class StatCount : public ::testing::Test {
protected:
    CONNECTION_T* connection = nullptr;
    Stats* rule = nullptr;  // the access rule's object, one reference held here

    void SetUp() override {
        globalstats_init();
        connection = connection_new();
        connection->client_ip = strdup("10.1.2.3");
    }
    // The connection goes first because it still points to the rule's object. Only then is the
    // reference held here given up, and a true result from Delete means it was the last one, so
    // the object is deleted.
    void TearDown() override {
        http_header_free(connection->header);
        http_header_free(connection->rheader);
        connection_free(connection);  // drops the connection's reference
        if (rule) {
            std::lock_guard<std::mutex> guard(atomlock);
            if (rule->Delete()) delete rule;
        }
    }
    // The connection is served under an access rule with statistics.
    void under_rule() {
        rule = userstats_init();
        std::lock_guard<std::mutex> guard(atomlock);
        // Takes a second reference for the connection, under atomlock like the release in
        // TearDown. Without it the connection and the fixture would both give up the same one.
        rule->New();
        connection->atom = rule;
    }
    void request(const char* text) {
        // The parser gets a writable copy with its terminating zero. The copy is gone when this
        // helper returns, while the parsed header stays on the connection and replaces the
        // previous one.
        std::vector<char> buffer(text, text + strlen(text) + 1);
        http_header_free(connection->header);
        connection->header = http_header_parse_request(buffer.data());
        ASSERT_NE(connection->header, nullptr) << text;
    }
    // A null type removes the type but leaves the response header in place, which is a different
    // case from having no response at all.
    void response_type(const char* type) {
        if (!connection->rheader) connection->rheader = header_new();
        free(connection->rheader->content_type_base);
        connection->rheader->content_type_base = type ? strdup(type) : nullptr;
    }
    static uint32_t total(Stats& stats, const char* group) {
        // The group must exist, as the result is used without a check. The shared lock is held
        // while the total is read.
        StatGroup* found = stats.group_find(group);
        std::shared_lock<ShardLock> guard(found->lock);
        return found->total;
    }
};

// A unique name per use: the global object is shared by every test.
std::string fresh(const char* stem) {
    // Never reset, so names differ between tests as well, and a new name can be expected to start
    // from 0 in the global object.
    static int serial = 0;
    return std::string(stem) + std::to_string(++serial) + ".statcount.test";
}

}  // namespace

TEST_F(StatCount, FixedEventsCountInTheGlobalAndTheRuleObject) {
    struct Case {
        void (*count)(CONNECTION_T*);
        const char* group;
        const char* counter;
        // The decrement is written as adding 4294967295, which wraps around in 32 bits: from a
        // count of 1 it gives 0.
        uint32_t change;
    };
    const Case cases[] = {
        {statincr_httprequests, "requests", "HTTP requests", 1},
        {statincr_ftprequests, "requests", "FTP requests", 1},
        {statincr_connectrequests, "requests", "CONNECT requests", 1},
        {statincr_cachehit, "cache", "hit", 1},
        {statincr_cachemiss, "cache", "miss", 1},
        {statdecr_cachehit, "cache", "hit", uint32_t(-1)},
        {statincr_cacherefreshhit, "cache refresh", "hit", 1},
        {statincr_cacherefreshmiss, "cache refresh", "miss", 1},
    };
    under_rule();
    for (const Case& c : cases) {
        // Both objects are read before each event, because the global one keeps counts between
        // tests and the rows share counters such as "hit" in "cache".
        uint32_t global_before = global->stats.Value(c.group, c.counter);
        uint32_t rule_before = rule->Value(c.group, c.counter);
        c.count(connection);
        EXPECT_EQ(global->stats.Value(c.group, c.counter), uint32_t(global_before + c.change)) << c.counter;
        EXPECT_EQ(rule->Value(c.group, c.counter), uint32_t(rule_before + c.change)) << c.counter;
    }
}

// The connection has no rule object here, so counting must work without one.
TEST_F(StatCount, WithoutARuleObjectOnlyTheGlobalOneCounts) {
    uint32_t before = global->stats.Value("requests", "HTTP requests");
    statincr_httprequests(connection);
    EXPECT_EQ(global->stats.Value("requests", "HTTP requests"), before + 1);
}

// After the hit is taken back and a miss counted, the total has gone down by one and up by one. It
// ends where it was, so the request is counted once.
TEST_F(StatCount, AFailedRevalidationMovesAHitToTheMisses) {
    under_rule();
    statincr_cachehit(connection);
    uint32_t total_before = total(*rule, "cache");
    statdecr_cachehit(connection);
    statincr_cachemiss(connection);
    EXPECT_EQ(rule->Value("cache", "hit"), 0u);
    EXPECT_EQ(rule->Value("cache", "miss"), 1u);
    EXPECT_EQ(total(*rule, "cache"), total_before);
}

// The first request creates the counter and the second finds it again: the value goes to 2 while
// the rule still has a single host.
TEST_F(StatCount, EachHostGetsItsOwnCounterInBothObjects) {
    under_rule();
    std::string host = fresh("h");
    request(("GET http://" + host + "/x HTTP/1.1\r\n\r\n").c_str());
    statincr_hosts(connection);
    EXPECT_EQ(global->stats.Value("hosts", host), 1u);
    EXPECT_EQ(rule->Value("hosts", host), 1u);
    statincr_hosts(connection);
    EXPECT_EQ(global->stats.Value("hosts", host), 2u);
    EXPECT_EQ(rule->Value("hosts", host), 2u);
    EXPECT_EQ(rule->group_find("hosts")->counters.size(), 1u);
}

// Two ways to have no host: no header at all, and a header with only a path and no Host line.
// There is no name to look up, so the group's total shows whether something was counted.
TEST_F(StatCount, ARequestWithoutAHostCountsNoHost) {
    under_rule();
    statincr_hosts(connection);  // no request header at all
    request("GET /path HTTP/1.1\r\nUser-Agent: t\r\n\r\n");
    ASSERT_EQ(connection->header->host, nullptr);
    uint32_t before = total(global->stats, "hosts");
    statincr_hosts(connection);
    EXPECT_EQ(total(global->stats, "hosts"), before);
    EXPECT_TRUE(rule->group_find("hosts")->counters.empty());
}

// The group holds 99 hosts. Counting hosts[0] again makes hosts[1] the oldest, so the hundredth
// host replaces that one: the size stays 99, hosts[0] keeps its 2, and hosts[1] reads 0.
TEST_F(StatCount, TheHundredthHostDropsTheOneCountedLeastRecently) {
    under_rule();
    std::vector<std::string> hosts;
    for (int i = 0; i < 99; i++) {
        hosts.push_back(fresh("many"));
        request(("GET http://" + hosts.back() + "/ HTTP/1.1\r\n\r\n").c_str());
        statincr_hosts(connection);
    }
    // The first host counted again, on a later clock reading than all others.
    struct timeval latest = rule->group_find("hosts")->last.load(), now;
    // The clock may return the same microsecond twice. Waiting until it moves on keeps hosts[0]
    // from sharing a time stamp with the latest host.
    do gettimeofday(&now, nullptr);
    while (now.tv_sec == latest.tv_sec && now.tv_usec == latest.tv_usec);
    request(("GET http://" + hosts[0] + "/ HTTP/1.1\r\n\r\n").c_str());
    statincr_hosts(connection);

    std::string hundredth = fresh("many");
    request(("GET http://" + hundredth + "/ HTTP/1.1\r\n\r\n").c_str());
    statincr_hosts(connection);
    EXPECT_EQ(rule->group_find("hosts")->counters.size(), 99u);
    EXPECT_EQ(rule->Value("hosts", hundredth), 1u);
    EXPECT_EQ(rule->Value("hosts", hosts[0]), 2u);
    EXPECT_EQ(rule->Value("hosts", hosts[1]), 0u) << "dropped";
    EXPECT_EQ(rule->Value("hosts", hosts[2]), 1u);
}

// A type is counted in both objects. The call with a null type adds no counter, so the rule's
// group still has one.
TEST_F(StatCount, ResponseTypesCountInBothObjects) {
    under_rule();
    std::string type = fresh("type/");
    response_type(type.c_str());
    statincr_mimes(connection);
    EXPECT_EQ(global->stats.Value("mimes", type), 1u);
    EXPECT_EQ(rule->Value("mimes", type), 1u);
    response_type(nullptr);
    statincr_mimes(connection);
    EXPECT_EQ(rule->group_find("mimes")->counters.size(), 1u);
}

// The rule's object has no groups for addresses or users at all, so group_find returns null for
// them. The address is the same in every test, hence the comparison with the earlier value.
TEST_F(StatCount, ClientAddressesCountInTheGlobalObjectOnly) {
    under_rule();
    uint32_t before = global->stats.Value("ip addresses", "10.1.2.3");
    statincr_ipaddresses(connection);
    EXPECT_EQ(global->stats.Value("ip addresses", "10.1.2.3"), before + 1);
    EXPECT_EQ(rule->group_find("ip addresses"), nullptr);
    EXPECT_EQ(rule->group_find("users"), nullptr);
}
