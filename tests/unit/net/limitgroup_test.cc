// Bandwidth limiter windows on a manual clock, and throttled sockets.
#include <memory>
#include "limitgroup.h"
#include "socket.h"
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

// A limiter owned the way its users own one: released, never deleted.
struct ReleaseLimiter {
    void operator()(LimitGroup* group) const { limitgroup_release(group); }
};
using LimitGroupRef = std::unique_ptr<LimitGroup, ReleaseLimiter>;

namespace {

// Time moves only when a limiter sleeps or the test advances it.
class ManualClock : public LimitClock {
public:
    int64_t now = 1000000000;
    std::vector<int64_t> sleeps;  // microseconds, in order
    int64_t now_us() override { return now; }
    void sleep_us(int64_t usec) override {
        sleeps.push_back(usec);
        now += usec;
    }
    void advance_ms(int64_t ms) { now += ms * 1000; }
};

class LimitGroupTest : public ::testing::Test {
protected:
    ManualClock clock;
    void SetUp() override { limitgroup_set_clock(&clock); }
    void TearDown() override { limitgroup_set_clock(nullptr); }
};

}  // namespace

TEST_F(LimitGroupTest, GrantsTenthOfRatePerWindow) {
    LimitGroupRef held(new LimitGroup(1000));
    LimitGroup& group = *held;
    EXPECT_EQ(group.quota, 100u);
    EXPECT_EQ(group.Allowance(), 100u);
    group.Incr(30);
    clock.advance_ms(10);
    EXPECT_EQ(group.Allowance(), 70u);
    group.Incr(70);
    // Spent 40 ms into the window: wait out the other 60 ms.
    clock.advance_ms(30);
    EXPECT_EQ(group.Allowance(), 100u);
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(clock.sleeps[0], 60000);
    EXPECT_EQ(group.used, 0);
}

TEST_F(LimitGroupTest, ElapsedWindowStartsAfreshWithoutWaiting) {
    LimitGroupRef held(new LimitGroup(1000));
    LimitGroup& group = *held;
    group.Allowance();
    group.Incr(100);
    clock.advance_ms(150);
    EXPECT_EQ(group.Allowance(), 100u);
    EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(LimitGroupTest, EveryPositiveRateLimits) {
    // A mover that always takes what it is given, for ten simulated seconds:
    // rates with no whole byte per 100 ms still hold, rate 0 sets no limit.
    struct Case {
        unsigned rate;
        unsigned expected;  // bytes moved in ten seconds
    } cases[] = {{1, 10}, {9, 90}, {10, 100}, {25, 200}};
    for (const Case& c : cases) {
        LimitGroupRef held(new LimitGroup(c.rate));
        int64_t begin = clock.now;
        unsigned moved = 0;
        for (;;) {
            unsigned granted = held->Allowance();
            if (clock.now - begin >= 10000000) break;
            ASSERT_GT(granted, 0u) << "rate " << c.rate;
            moved += granted;
            held->Incr(int(granted));
        }
        EXPECT_EQ(moved, c.expected) << "rate " << c.rate;
    }
    LimitGroupRef unlimited(new LimitGroup(0));
    EXPECT_EQ(unlimited->Allowance(), 0u);
}

TEST_F(LimitGroupTest, GrantedBytesPerSimulatedSecond) {
    // A mover that always takes what it is given: 1000 bytes in ten windows.
    LimitGroupRef held(new LimitGroup(1000));
    LimitGroup& group = *held;
    int64_t begin = clock.now;
    unsigned moved = 0;
    while (clock.now - begin < 1000000) {
        unsigned granted = group.Allowance();
        if (clock.now - begin >= 1000000) break;
        moved += granted;
        group.Incr(int(granted));
    }
    EXPECT_EQ(moved, 1000u);
}

TEST_F(LimitGroupTest, ThrottledWriteSendsOneQuotaThenQueues) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    LimitGroup* group = new LimitGroup(1000);
    {
        Socket sock(fds[0]);
        sock.SetRate(nullptr, group);
        std::string data(1000, 'w');
        EXPECT_EQ(sock.Write(data.data(), 1000), 100);
        EXPECT_EQ(sock.wbuf_len, 900u);
        sock.Flush();
        EXPECT_EQ(sock.wbuf_len, 0u);
        // Nine more windows, each waited out in full.
        ASSERT_EQ(clock.sleeps.size(), 9u);
        for (int64_t slept : clock.sleeps) EXPECT_EQ(slept, 100000);
        EXPECT_EQ(group->count, 2);
    }
    EXPECT_EQ(group->count, 1);
    std::string got(2000, '\0');
    size_t total = 0;
    struct pollfd pfd = {fds[1], POLLIN, 0};
    while (total < 1000 && poll(&pfd, 1, 5000) > 0) {
        ssize_t n = read(fds[1], &got[total], got.size() - total);
        if (n <= 0) break;
        total += size_t(n);
    }
    EXPECT_EQ(total, 1000u);
    close(fds[1]);
    limitgroup_release(group);
}

TEST_F(LimitGroupTest, ThrottledReadTakesOneQuota) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    LimitGroup* group = new LimitGroup(500);
    Socket sock(fds[0]);
    sock.SetRate(group, nullptr);
    limitgroup_release(group);  // the socket is now the only holder
    std::string data(1000, 'r');
    ASSERT_EQ(write(fds[1], data.data(), data.size()), 1000);
    char buf[1000];
    EXPECT_EQ(sock.Read(buf, 1000, 5), 50);
    EXPECT_EQ(group->used, 50);
    EXPECT_EQ(sock.Read(buf, 1000, 5), 50);
    close(fds[1]);
}

TEST(LimitGroupHolders, ReattachingSameLimiterKeepsIt) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    LimitGroup* group = new LimitGroup(1000);
    Socket* sock = new Socket(fds[0]);
    sock->SetRate(group, group);
    EXPECT_EQ(group->count, 3);
    limitgroup_release(group);
    EXPECT_EQ(group->count, 2);
    // Last holders on both sides: attaching again must not free it first.
    sock->SetRate(group, group);
    EXPECT_EQ(group->count, 2);
    EXPECT_EQ(group->rate, 1000u);
    sock->SetRate(nullptr, group);
    EXPECT_EQ(group->count, 1);
    delete sock;  // releases the last reference and destroys the limiter
    close(fds[1]);
}
