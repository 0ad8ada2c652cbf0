// Lingering closes: which are ended first, and an ending that wakes the
// close's wait and closes its descriptor.
#include "lingering.h"
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct PickCase {
    const char* name;
    std::vector<LingeringEntry> entries;
    size_t count;
    std::vector<size_t> picked;
};

void PrintTo(const PickCase& c, std::ostream* os) { *os << c.name; }

Clock::time_point at(int seconds) { return Clock::time_point(std::chrono::seconds(seconds)); }

class LingeringPick : public ::testing::TestWithParam<PickCase> {};

// A lingering close that waits for input on its descriptor, as
// Socket::Linger does, until the peer closes or it is ended.
struct Closer {
    int fd;
    int peer;
    std::unique_ptr<LingeringClose> registered;
    std::atomic<bool> done{false};
    std::thread thread;

    Closer() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        fd = fds[0];
        peer = fds[1];
        registered.reset(new LingeringClose(fd));
        thread = std::thread([this] {
            struct pollfd pfd = {fd, POLLIN, 0};
            poll(&pfd, 1, 30000);
            char byte;
            (void)recv(fd, &byte, 1, MSG_DONTWAIT);
            done = true;
        });
    }
    // The close's end: its registration goes, closing the descriptor.
    void finish() {
        thread.join();
        registered.reset();
    }
    ~Closer() {
        if (thread.joinable()) {
            shutdown(fd, SHUT_RDWR);
            finish();
        }
        registered.reset();
        close(peer);
    }
};

bool within(std::atomic<bool>& flag, int bound_ms) {
    auto until = Clock::now() + std::chrono::milliseconds(bound_ms);
    while (!flag && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return flag;
}

}  // namespace

TEST_P(LingeringPick, OldestNotYetEndingFirst) {
    EXPECT_EQ(lingering_pick_oldest(GetParam().entries, GetParam().count), GetParam().picked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LingeringPick,
    ::testing::Values(
        PickCase{"none lingering", {}, 1, {}}, PickCase{"nothing asked", {{at(1), 1, false}}, 0, {}},
        PickCase{"the oldest of three", {{at(5), 1, false}, {at(2), 2, false}, {at(9), 3, false}}, 1, {1}},
        PickCase{"two, oldest first", {{at(5), 1, false}, {at(2), 2, false}, {at(9), 3, false}}, 2, {1, 0}},
        PickCase{"one ending already is passed over", {{at(2), 1, true}, {at(5), 2, false}, {at(9), 3, false}}, 1, {1}},
        PickCase{"equal times in registration order", {{at(3), 7, false}, {at(3), 4, false}}, 1, {1}},
        PickCase{"more asked than lingering", {{at(3), 1, false}, {at(1), 2, true}}, 5, {0}},
        PickCase{"all ending", {{at(3), 1, true}, {at(1), 2, true}}, 1, {}}),
    [](const ::testing::TestParamInfo<PickCase>& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// Ending wakes the oldest close at once, leaves the younger one waiting,
// and returns once the ended one has closed its descriptor.
TEST(LingeringRegistry, EndingWakesTheOldestAndWaitsForItsClose) {
    size_t before = lingering_count();
    Closer older;
    Closer younger;
    EXPECT_EQ(lingering_count(), before + 2);

    std::thread finisher([&] {
        within(older.done, 5000);
        older.finish();
    });
    EXPECT_EQ(lingering_end_oldest(1, LINGERING_GIVE_WAY_MS), 1u);
    EXPECT_TRUE(older.done);
    EXPECT_EQ(fcntl(older.fd, F_GETFD), -1) << "the ended close's descriptor is still open";
    finisher.join();
    EXPECT_FALSE(younger.done);
    EXPECT_EQ(lingering_count(), before + 1);

    // Asked to end without a wait, it says so and its own end closes it.
    EXPECT_EQ(lingering_end_oldest(1, 0), 1u);
    EXPECT_TRUE(younger.registered->ended());
    EXPECT_TRUE(within(younger.done, 5000));
    EXPECT_EQ(lingering_end_oldest(1, 0), 0u) << "one already ending is not ended twice";
    younger.finish();
    EXPECT_EQ(lingering_count(), before);
    EXPECT_EQ(lingering_end_oldest(1, 0), 0u);
}
