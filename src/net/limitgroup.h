// LimitGroup: a bandwidth limiter shared by the sockets of many threads. It
// hands out bytes in 100 ms windows of a tenth of the rate each; a rate below
// 10 bytes per second has no whole byte per such window and gets one-second
// windows of the whole rate instead.
#ifndef QUORVANEL_LIMITGROUP_H
#define QUORVANEL_LIMITGROUP_H
#include <sys/time.h>
#include <cstdint>
#include <mutex>
#include "atom.h"

// Time source of every limiter. Tests install a manual clock so that windows
// are counted without depending on the wall clock.
class LimitClock {
public:
    virtual ~LimitClock() = default;
    virtual int64_t now_us() = 0;           // monotonic microseconds
    virtual void sleep_us(int64_t usec) = 0;
};
// nullptr restores the system's monotonic clock.
void limitgroup_set_clock(LimitClock* clock);

// Holders are counted by the Atom base (count), under atomlock.
class LimitGroup : public Atom {
public:
    unsigned rate;                 // bytes per second
    int used = 0;                  // bytes counted in the current window; guarded by mutex
    unsigned quota;                // bytes per window: rate / 10, or the rate below 10
    int64_t window_ms;             // 100, or 1000 below 10 bytes per second
    struct timeval window_start{}; // monotonic; guarded by mutex
    std::mutex mutex;

    explicit LimitGroup(unsigned bytes_per_second);
    LimitGroup(const LimitGroup&) = delete;
    LimitGroup& operator=(const LimitGroup&) = delete;

    // Counts n moved bytes in the current window; returns the new total.
    int Incr(int n);
    // Bytes the caller may move now, waiting out a spent window while holding
    // the mutex so that the group's sockets take turns; 0 means no limit
    // (a rate of 0).
    unsigned Allowance();
};

// Reference protocol for a shared limiter: its creator holds the first
// reference; every further holder takes one and gives it back. The release
// that drops the last reference destroys the group.
LimitGroup* limitgroup_hold(LimitGroup* group);
void limitgroup_release(LimitGroup* group);

#endif
