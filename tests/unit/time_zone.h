// A test's own time zone: enter() sets the process's zone (a TZ value) and
// the cache clock's offset as start-up works it out at a given moment; both
// are put back when the guard ends.
#ifndef QUORVANEL_TEST_TIME_ZONE_H
#define QUORVANEL_TEST_TIME_ZONE_H
#include "settings.h"
#include "startup.h"
#include <cstdlib>
#include <ctime>
#include <string>

class TimeZoneGuard {
public:
    TimeZoneGuard() : offset_(gmtoffset) {
        const char* tz = getenv("TZ");
        had_ = tz != nullptr;
        if (tz) saved_ = tz;
    }
    ~TimeZoneGuard() {
        if (had_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
        gmtoffset = offset_;
    }
    TimeZoneGuard(const TimeZoneGuard&) = delete;
    TimeZoneGuard& operator=(const TimeZoneGuard&) = delete;

    void enter(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    // The zone, with gmtoffset as a daemon started at `start` has it.
    void enter(const char* zone, time_t start) {
        enter(zone);
        gmtoffset = gmtoffset_compute(start);
    }

private:
    bool had_ = false;
    std::string saved_;
    int offset_;
};

// Zones as TZ rules, so that no time-zone data need be installed: New York's,
// Berlin's (both with daylight-saving time) and Kolkata's half hour.
constexpr const char* TEST_ZONES[] = {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3", "IST-5:30"};
// 2020-01-15 and 2020-07-15, 12:00:30 GMT: either side of the changes.
constexpr time_t TEST_WINTER = 1579089630;
constexpr time_t TEST_SUMMER = 1594814430;

#endif
