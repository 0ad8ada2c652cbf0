// Repeated log lines held back: an error that recurs many times a second
// (no descriptors, no disk space) is written once per interval, and the next
// line written says how many were held back in between.
#ifndef QUORVANEL_LOG_THROTTLE_H
#define QUORVANEL_LOG_THROTTLE_H
#include <ctime>

// Seconds between two lines of one repeated error.
constexpr time_t LOG_REPEAT_INTERVAL = 10;

// What is known of one repeated line.
struct LogRepeat {
    bool written = false;   // a line of it was written once
    time_t last = 0;        // when that last line was written
    unsigned held_back = 0; // repeats not written since
};

// The verdict for one more occurrence at `now`.
struct LogRepeatStep {
    bool write;         // write this occurrence
    unsigned repeated;  // with "(repeated N times)" when not 0
    LogRepeat next;     // the state after it
};

// The first occurrence is written; later ones inside `interval` seconds of
// the last written line are only counted; the first one after it is written
// with the count. A clock that went back counts as the interval passed, so
// that a line is never held back for good.
LogRepeatStep log_repeat_step(const LogRepeat& state, time_t now, time_t interval);

// putlog for a line that may repeat: `key` names the error (a static text,
// one per call site), so that one flood does not hold back another.
void log_repeated(const char* key, time_t interval, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Forgets every key, so that the next line of each is written at once and
// no count is carried over (a fresh start, as each test case wants).
void log_repeats_forget();

#endif
