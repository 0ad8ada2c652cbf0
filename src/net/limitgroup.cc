// Bandwidth limiter windows and the shared-reference protocol of limiters.
#include "limitgroup.h"
#include <sched.h>
#include <chrono>
#include <thread>

namespace {

// Monotonic, so that a step of the wall clock neither stalls nor frees a window.
class SystemClock : public LimitClock {
public:
    int64_t now_us() override {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void sleep_us(int64_t usec) override {
        if (usec > 0) std::this_thread::sleep_for(std::chrono::microseconds(usec));
    }
};

SystemClock system_clock;
LimitClock* active_clock = &system_clock;

// Splits microseconds for storage in window_start: 2500000 becomes 2 s and 500000 us. from_timeval
// reverses it exactly.
struct timeval to_timeval(int64_t usec) {
    struct timeval tv;
    tv.tv_sec = usec / 1000000;
    tv.tv_usec = usec % 1000000;
    return tv;
}

int64_t from_timeval(const struct timeval& tv) {
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

}  // namespace

void limitgroup_set_clock(LimitClock* clock) {
    active_clock = clock ? clock : &system_clock;
}

// A rate of 1005 gives 100 bytes per 100 ms, the remainder being dropped; a rate of 5 gives 5
// bytes per 1000 ms.
LimitGroup::LimitGroup(unsigned bytes_per_second)
    : rate(bytes_per_second),
      quota(bytes_per_second >= 10 ? bytes_per_second / 10 : bytes_per_second),
      window_ms(bytes_per_second >= 10 ? 100 : 1000) {}

int LimitGroup::Incr(int n) {
    std::lock_guard<std::mutex> guard(mutex);
    used += n;
    return used;
}

// A grant is not booked here: the caller reports the bytes it really moved through Incr, and only
// those use up the window.
unsigned LimitGroup::Allowance() {
    if (quota == 0) return 0;
    std::unique_lock<std::mutex> guard(mutex);
    int64_t now = active_clock->now_us();
    // Nothing counted yet, so the window starts now and idle time before the first byte does not
    // shorten it.
    if (used == 0) {
        window_start = to_timeval(now);
        return quota;
    }
    int64_t elapsed_ms = (now - from_timeval(window_start)) / 1000;
    if (elapsed_ms < 0) elapsed_ms = 0;
    unsigned granted;
    if (elapsed_ms >= window_ms) {
        used = 0;
        window_start = to_timeval(now);
        granted = quota;
    } else if (used < int(quota)) {
        granted = quota - unsigned(used);
    } else {
        // With 30 ms of a 100 ms window gone, this sleeps 70000 us. Incr waits on the same mutex
        // meanwhile.
        active_clock->sleep_us((window_ms - elapsed_ms) * 1000);
        used = 0;
        window_start = to_timeval(active_clock->now_us());
        granted = quota;
    }
    guard.unlock();
    sched_yield();
    return granted;
}

// The caller must know the group is still alive, through a reference that exists already; the lock
// protects the count, not a stale pointer.
LimitGroup* limitgroup_hold(LimitGroup* group) {
    if (!group) return nullptr;
    std::lock_guard<std::mutex> guard(atomlock);
    group->New();
    return group;
}

void limitgroup_release(LimitGroup* group) {
    if (!group) return;
    std::lock_guard<std::mutex> guard(atomlock);
    // Dropping the count and deleting happen under one lock, so no limitgroup_hold can slip in
    // between.
    if (group->Delete()) delete group;
}
