// Time windows of policy rules and the small time helpers used by the logs,
// the socket layer, the cache and the statistics.
#ifndef QUORVANEL_TIMEUTIL_H
#define QUORVANEL_TIMEUTIL_H
#include <cstdint>
#include <ctime>
#include <sys/time.h>

// One optional field of a partial date; an unset field takes no part in a test.
struct tm_field {
    int32_t set;
    int32_t value;
};

// A partial date. Values use the numbering of the local broken-down time:
// years since 1900, months 0-11, weekday 0 = Sunday.
struct tm_partial {
    tm_field year;
    tm_field month;
    tm_field mday;
    tm_field wday;
    tm_field hour;
    tm_field minute;
};

// One stretch of calendar time from start to end, both ends included.
bool in_absolutetimerange(const struct tm* now, const tm_partial* start, const tm_partial* end);
// Every calendar field within its own bounds and the time of day within
// [start hour:minute, end hour:minute]; no wrap-around.
bool in_alltimerange(const struct tm* now, const tm_partial* start, const tm_partial* end);

// Milliseconds from first to second, truncated toward zero.
int32_t timeval_diff_ms(const struct timeval* first, const struct timeval* second);
// Negative, 0 or positive as a is earlier than, equal to or later than b.
int timeval_cmp(const struct timeval* a, const struct timeval* b);
// New heap text "hh:mm:ss.hh" of a duration; freed by the caller.
char* timeval_to_string(const struct timeval* duration);
// The system clock plus gmtoffset; also stored through out when given.
time_t utc_time(time_t* out);
// A time of the system clock on the scale utc_time keeps, and back: the
// cache's times are on that scale, GMT texts and the local time of the
// system clock are not.
time_t utc_time_from_clock(time_t clock);
time_t utc_time_to_clock(time_t value);
// localtime_r of `clock`, remembered per thread for the last second asked:
// the rules of every request ask several times a second, and each
// conversion takes the C library's time-zone lock, which all threads share.
struct tm local_time(time_t clock);

#endif
