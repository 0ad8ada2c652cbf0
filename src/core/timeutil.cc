// Time windows of policy rules and the small time helpers used by the logs,
// the socket layer, the cache and the statistics.
#include "timeutil.h"
#include "fatal.h"
#include "mem.h"
#include "settings.h"
#include <climits>
#include <cstdio>

namespace {

// A partial-date field paired with the broken-down time's value for it.
struct FieldPair {
    const tm_field* bound;
    int now;
};

// The fields of an absolute window, most significant first.
void window_fields(const struct tm* now, const tm_partial* p, FieldPair out[6]) {
    out[0] = {&p->year, now->tm_year};
    out[1] = {&p->month, now->tm_mon};
    out[2] = {&p->mday, now->tm_mday};
    out[3] = {&p->wday, now->tm_wday};
    out[4] = {&p->hour, now->tm_hour};
    out[5] = {&p->minute, now->tm_min};
}

// -1, 0 or 1 as now is before, on or after the date made of p's set fields.
int compare_with_bound(const struct tm* now, const tm_partial* p) {
    FieldPair fields[6];
    window_fields(now, p, fields);
    for (const FieldPair& f : fields) {
        if (!f.bound->set) continue;
        if (f.now < f.bound->value) return -1;
        if (f.now > f.bound->value) return 1;
    }
    return 0;
}

// A calendar field of a recurring window, tested on its own.
bool field_within(int now, const tm_field& start, const tm_field& end) {
    if (start.set && now < start.value) return false;
    if (end.set && now > end.value) return false;
    return true;
}

bool time_of_day_after_start(const struct tm* now, const tm_partial* start) {
    if (start->hour.set) {
        if (now->tm_hour < start->hour.value) return false;
        if (now->tm_hour > start->hour.value) return true;
    }
    return !(start->minute.set && now->tm_min < start->minute.value);
}

bool time_of_day_before_end(const struct tm* now, const tm_partial* end) {
    if (end->hour.set) {
        if (now->tm_hour > end->hour.value) return false;
        if (now->tm_hour < end->hour.value) return true;
    }
    return !(end->minute.set && now->tm_min > end->minute.value);
}

int32_t clamp_int32(long long value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return (int32_t)value;
}

}  // namespace

bool in_absolutetimerange(const struct tm* now, const tm_partial* start, const tm_partial* end) {
    return compare_with_bound(now, start) >= 0 && compare_with_bound(now, end) <= 0;
}

bool in_alltimerange(const struct tm* now, const tm_partial* start, const tm_partial* end) {
    return field_within(now->tm_year, start->year, end->year) &&
           field_within(now->tm_mon, start->month, end->month) &&
           field_within(now->tm_mday, start->mday, end->mday) &&
           field_within(now->tm_wday, start->wday, end->wday) &&
           time_of_day_after_start(now, start) && time_of_day_before_end(now, end);
}

int32_t timeval_diff_ms(const struct timeval* first, const struct timeval* second) {
    long long usec = ((long long)second->tv_sec - (long long)first->tv_sec) * 1000000LL +
                     ((long long)second->tv_usec - (long long)first->tv_usec);
    // Beyond 24 days the result saturates rather than wrapping to the wrong sign.
    return clamp_int32(usec / 1000);
}

int timeval_cmp(const struct timeval* a, const struct timeval* b) {
    if (a->tv_sec != b->tv_sec) return clamp_int32((long long)a->tv_sec - (long long)b->tv_sec);
    return clamp_int32((long long)a->tv_usec - (long long)b->tv_usec);
}

char* timeval_to_string(const struct timeval* duration) {
    long long seconds = duration->tv_sec;
    char text[64];
    snprintf(text, sizeof text, "%.2lld:%.2d:%.2d.%.2d", seconds / 3600, (int)(seconds % 3600 / 60),
             (int)(seconds % 60), (int)(duration->tv_usec / 10000));
    char* copy = xstrdup(text);
    if (!copy) FATAL_ALLOC("timeval_to_string", (unsigned)sizeof text);
    return copy;
}

time_t utc_time(time_t* out) {
    time_t now = utc_time_from_clock(time(nullptr));
    if (out) *out = now;
    return now;
}

time_t utc_time_from_clock(time_t clock) { return clock + gmtoffset; }

time_t utc_time_to_clock(time_t value) { return value - gmtoffset; }

struct tm local_time(time_t clock) {
    thread_local time_t converted = (time_t)-1;
    thread_local struct tm local;
    if (clock != converted || converted == (time_t)-1) {
        localtime_r(&clock, &local);
        converted = clock;
    }
    return local;
}
