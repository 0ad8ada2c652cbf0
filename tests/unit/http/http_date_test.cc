// The HTTP date converter: only a date that is the whole pattern counts;
// anything else converts as a zeroed date, long past, whatever part of it
// looked like a date. Dates are read and written as GMT seconds, whatever
// the process's zone: the slave's configuration time and the cache's dates
// build on them.
#include "http_date.h"
#include "time_zone.h"
#include <ctime>
#include <gtest/gtest.h>

namespace {

// Thu, 18 Aug 2050 02:01:18 GMT.
time_t reference_date() {
    struct tm broken = {};
    broken.tm_year = 2050 - 1900;
    broken.tm_mon = 7;
    broken.tm_mday = 18;
    broken.tm_hour = 2;
    broken.tm_min = 1;
    broken.tm_sec = 18;
    return timegm(&broken);
}

// Before 1971 on any zone's scale: a date nobody sends.
constexpr time_t LONG_PAST = 365 * 86400;

}  // namespace

TEST(HttpDate, OnlyTheWholePatternCounts) {
    struct Case {
        const char* name;
        const char* text;
        bool whole;
    };
    const Case cases[] = {
        {"the pattern", "Thu, 18 Aug 2050 02:01:18 GMT", true},
        {"trailing blanks", "Thu, 18 Aug 2050 02:01:18 GMT  \t", true},
        {"UTC", "Thu, 18 Aug 2050 02:01:18 UTC", false},
        {"AEST", "Thu, 18 Aug 2050 02:01:18 AEST", false},
        {"no zone", "Thu, 18 Aug 2050 02:01:18", false},
        {"zone with more after it", "Thu, 18 Aug 2050 02:01:18 GMTX", false},
        {"one-digit hour", "Thu, 18 Aug 2050 2:01:18 GMT", false},
        {"one-digit day", "Thu, 8 Aug 2050 02:01:18 GMT", false},
        {"time with dots", "Thu, 18 Aug 2050 02.01.18 GMT", false},
        {"two dates joined", "Thu, 18 Aug 2050 02:01:18 GMT, Fri, 19 Aug 2050 02:01:18 GMT", false},
        {"text after the date", "Thu, 18 Aug 2050 02:01:18 GMT soon", false},
        {"full weekday name", "Thursday, 18 Aug 2050 02:01:18 GMT", false},
        {"two-digit year", "Thu, 18 Aug 50 02:01:18 GMT", false},
        {"no such month", "Thu, 18 Auf 2050 02:01:18 GMT", false},
        {"hour out of range", "Thu, 18 Aug 2050 25:01:18 GMT", false},
        {"leading blank", " Thu, 18 Aug 2050 02:01:18 GMT", false},
        {"RFC 850 form", "Thursday, 18-Aug-50 02:01:18 GMT", false},
        {"asctime form", "Thu Aug 18 02:01:18 2050", false},
        {"empty", "", false},
        {"zero", "0", false},
    };
    const time_t reference = reference_date();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool complete = !c.whole;
        time_t value = http_date_convert(c.text, &complete);
        EXPECT_EQ(complete, c.whole);
        if (c.whole)
            EXPECT_EQ(value, reference);
        else
            EXPECT_LT(value, LONG_PAST);
    }
}

TEST(HttpDate, ReadAndWrittenAsGmtInEveryZone) {
    TimeZoneGuard guard;
    const struct {
        const char* text;
        time_t seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Wed, 15 Jan 2020 12:00:30 GMT", TEST_WINTER},
        {"Wed, 15 Jul 2020 12:00:30 GMT", TEST_SUMMER},
    };
    for (const char* zone : TEST_ZONES) {
        guard.enter(zone);
        for (const auto& c : cases) {
            bool complete = false;
            EXPECT_EQ(http_date_convert(c.text, &complete), c.seconds) << zone << ": " << c.text;
            EXPECT_TRUE(complete) << zone << ": " << c.text;
            EXPECT_EQ(http_date_text(c.seconds), c.text) << zone;
        }
        bool complete = true;
        EXPECT_LT(http_date_convert("yesterday", &complete), 0) << zone;
        EXPECT_FALSE(complete) << zone;
    }
}
