// The repeating-timer list of periodic housekeeping and the service thread
// that runs the due callbacks once a second.
#ifndef QUORVANEL_TIMERS_H
#define QUORVANEL_TIMERS_H
#include <ctime>
#include <mutex>

// One timer; entries of a list are sorted by due time, earliest first.
struct TIMERS_LIST {
    TIMERS_LIST* prev;
    TIMERS_LIST* next;
    int id;
    int interval;  // seconds between runs
    time_t due;    // monotonic seconds of the next run
    int flags;     // bit 0: repeat
    void (*fn)(void*);
    void* arg;
};

struct TIMERS {
    std::mutex lock;  // guards next_id and the list; held while callbacks run
    int next_id = 0;
    TIMERS_LIST* head = nullptr;
};

TIMERS* timers_init();
// Adds a timer whose first run is interval seconds from now; returns its id.
// Must not be called from a timer callback.
int timers_add(TIMERS* timers, int interval, int repeat, void (*fn)(void*), void* arg);
// Puts an entry into its place in the list; the caller holds the lock.
void timers_insert(TIMERS* timers, TIMERS_LIST* entry);
// Runs every due callback.
void timers_check(TIMERS* timers);
// Runs every callback due at the given time on the timers' clock.
void timers_check_at(TIMERS* timers, time_t now);
// The clock that due times are kept on (seconds, never stepped back).
time_t timers_now();
// Service-thread body: once a second, runs the due timers of the global list.
void* timer_thread(void* arg);

#endif
