/*
 * Checks time windows and small time conversions against tables of worked cases. Window cases pair
 * a broken-down time with a start and an end in which only some fields are set, and the same kinds
 * of bounds go through two functions: in_alltimerange tests the fields as a recurring pattern,
 * in_absolutetimerange as one span from the year downwards. The remaining tests cover timeval
 * arithmetic and text, the UTC offset, and a local time conversion that is compared with
 * localtime_r over a sequence of clocks.
 */
#include "settings.h"
#include "timeutil.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>

namespace {

// The values index the slots array in partial, so both must keep the same order.
enum Field { YEAR, MONTH, MDAY, WDAY, HOUR, MINUTE };

tm_partial partial(std::initializer_list<std::pair<Field, int>> fields) {
    tm_partial p{};
    tm_field* slots[] = {&p.year, &p.month, &p.mday, &p.wday, &p.hour, &p.minute};
    // The 1 marks the field as set, while fields not listed stay zeroed and unset. Values go in
    // unconverted, in struct tm units: YEAR 109 is 2009 and MONTH 5 is June.
    for (const auto& f : fields) *slots[f.first] = tm_field{1, f.second};
    return p;
}

// Takes calendar numbers, unlike partial: year 2024 becomes 124 and month 5 becomes 4. The weekday
// is stored as given and not derived from the date, which lets a case combine a day of the month
// with a weekday it did not have, such as 24 May 2024 with both 4 and 6.
struct tm local_time(int year, int month, int mday, int wday, int hour, int minute) {
    struct tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = mday;
    t.tm_wday = wday;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = 59;  // seconds never take part
    return t;
}

struct WindowCase {
    const char* what;
    tm_partial start;
    tm_partial end;
    struct tm now;
    bool inside;
};

// Wednesday 2024-05-15 at the given time of day.
struct tm wednesday(int hour, int minute) { return local_time(2024, 5, 15, 3, hour, minute); }
// 12 May 2024 was a Sunday, so adding wday (0 for Sunday) gives a date that really falls on that
// weekday: 5 gives Friday the 17th.
struct tm on_weekday(int wday) { return local_time(2024, 5, 12 + wday, wday, 12, 0); }

}  // namespace

TEST(TimeWindow, Recurring) {
    const tm_partial none{};
    // Both bounds are inclusive, and an unset minute admits the whole end hour: 9-17 holds at
    // 17:59 but not at 18:00. A minute bound counts only when the hour equals its bound or no hour
    // is set. At 16:45 the end 17:30 is not yet reached by the hour, so 45 > 30 does not matter; a
    // lone start minute 30 applies in whichever hour it is. Other fields stand alone, so 5 June
    // fails days 10-20 although its month is in range. A start above its end matches nothing: no
    // hour is both >= 22 and <= 6.
    const WindowCase cases[] = {
        {"no field set", none, none, wednesday(3, 7), true},
        {"9:00-17:30 at 09:00", partial({{HOUR, 9}, {MINUTE, 0}}), partial({{HOUR, 17}, {MINUTE, 30}}), wednesday(9, 0), true},
        {"9:00-17:30 at 17:30", partial({{HOUR, 9}, {MINUTE, 0}}), partial({{HOUR, 17}, {MINUTE, 30}}), wednesday(17, 30), true},
        {"9:00-17:30 at 08:59", partial({{HOUR, 9}, {MINUTE, 0}}), partial({{HOUR, 17}, {MINUTE, 30}}), wednesday(8, 59), false},
        {"9:00-17:30 at 17:31", partial({{HOUR, 9}, {MINUTE, 0}}), partial({{HOUR, 17}, {MINUTE, 30}}), wednesday(17, 31), false},
        {"9:00-17:30 at 16:45, earlier end hour ignores minutes", partial({{HOUR, 9}, {MINUTE, 0}}), partial({{HOUR, 17}, {MINUTE, 30}}), wednesday(16, 45), true},
        {"9:30-17:00 at 10:10, later start hour ignores minutes", partial({{HOUR, 9}, {MINUTE, 30}}), partial({{HOUR, 17}, {MINUTE, 0}}), wednesday(10, 10), true},
        {"9-17 at 17:59", partial({{HOUR, 9}}), partial({{HOUR, 17}}), wednesday(17, 59), true},
        {"9-17 at 18:00", partial({{HOUR, 9}}), partial({{HOUR, 17}}), wednesday(18, 0), false},
        {"9-17 at 08:59", partial({{HOUR, 9}}), partial({{HOUR, 17}}), wednesday(8, 59), false},
        {"start minute 30 alone at 10:30", partial({{MINUTE, 30}}), none, wednesday(10, 30), true},
        {"start minute 30 alone at 23:59", partial({{MINUTE, 30}}), none, wednesday(23, 59), true},
        {"start minute 30 alone at 10:29", partial({{MINUTE, 30}}), none, wednesday(10, 29), false},
        {"end minute 15 alone at 10:15", none, partial({{MINUTE, 15}}), wednesday(10, 15), true},
        {"end minute 15 alone at 10:16", none, partial({{MINUTE, 15}}), wednesday(10, 16), false},
        {"22:00-06:00 at 23:00 (no midnight wrap)", partial({{HOUR, 22}}), partial({{HOUR, 6}}), wednesday(23, 0), false},
        {"22:00-06:00 at 03:00 (no midnight wrap)", partial({{HOUR, 22}}), partial({{HOUR, 6}}), wednesday(3, 0), false},
        {"Mon-Fri on Monday", partial({{WDAY, 1}}), partial({{WDAY, 5}}), on_weekday(1), true},
        {"Mon-Fri on Friday", partial({{WDAY, 1}}), partial({{WDAY, 5}}), on_weekday(5), true},
        {"Mon-Fri on Saturday", partial({{WDAY, 1}}), partial({{WDAY, 5}}), on_weekday(6), false},
        {"Mon-Fri on Sunday", partial({{WDAY, 1}}), partial({{WDAY, 5}}), on_weekday(0), false},
        {"Fri-Mon on Friday (no week wrap)", partial({{WDAY, 5}}), partial({{WDAY, 1}}), on_weekday(5), false},
        {"Fri-Mon on Sunday (no week wrap)", partial({{WDAY, 5}}), partial({{WDAY, 1}}), on_weekday(0), false},
        {"Fri-Mon on Monday (no week wrap)", partial({{WDAY, 5}}), partial({{WDAY, 1}}), on_weekday(1), false},
        {"years 2009-2010 in 2010", partial({{YEAR, 109}}), partial({{YEAR, 110}}), local_time(2010, 3, 1, 1, 0, 0), true},
        {"years 2009-2010 in 2011", partial({{YEAR, 109}}), partial({{YEAR, 110}}), local_time(2011, 3, 1, 2, 0, 0), false},
        {"years 2009-2010 in 2008", partial({{YEAR, 109}}), partial({{YEAR, 110}}), local_time(2008, 3, 1, 6, 0, 0), false},
        {"June-August in July", partial({{MONTH, 5}}), partial({{MONTH, 7}}), local_time(2024, 7, 1, 1, 0, 0), true},
        {"June-August in May", partial({{MONTH, 5}}), partial({{MONTH, 7}}), local_time(2024, 5, 31, 5, 0, 0), false},
        {"days 10-20 on the 20th", partial({{MDAY, 10}}), partial({{MDAY, 20}}), local_time(2024, 5, 20, 1, 0, 0), true},
        {"days 10-20 on the 21st", partial({{MDAY, 10}}), partial({{MDAY, 20}}), local_time(2024, 5, 21, 2, 0, 0), false},
        {"every field tested on its own: day 10-20 of any month", partial({{MONTH, 0}, {MDAY, 10}}), partial({{MONTH, 11}, {MDAY, 20}}), local_time(2024, 6, 5, 3, 0, 0), false},
    };
    for (const WindowCase& c : cases)
        EXPECT_EQ(in_alltimerange(&c.now, &c.start, &c.end), c.inside) << c.what;
}

TEST(TimeWindow, Absolute) {
    const tm_partial none{};
    // The window runs from 24 December 2009, 18:00, to the end of the 06 hour on 1 January 2010.
    // Start and end set the same four fields, with months counted from 0.
    const tm_partial christmas_start = partial({{YEAR, 109}, {MONTH, 11}, {MDAY, 24}, {HOUR, 18}});
    const tm_partial christmas_end = partial({{YEAR, 110}, {MONTH, 0}, {MDAY, 1}, {HOUR, 6}});
    // Set fields are compared from the largest down, and the first that differs from the bound
    // decides. On 25 December at 03:00 the day 25 > 24 already passes the start, so hour 3 < 18 is
    // not looked at. The weekday ranks after the day and before the hour: on the 24th the days are
    // equal and Wed-Fri decides, while on the 25th the start is passed even with weekday 0.
    // Without a year there is nothing above the month to carry a wrap, so December-January
    // excludes December.
    const WindowCase cases[] = {
        {"no field set", none, none, wednesday(3, 7), true},
        {"2009-12-31 12:00", christmas_start, christmas_end, local_time(2009, 12, 31, 4, 12, 0), true},
        {"2009-12-24 18:59", christmas_start, christmas_end, local_time(2009, 12, 24, 4, 18, 59), true},
        {"2009-12-24 17:59", christmas_start, christmas_end, local_time(2009, 12, 24, 4, 17, 59), false},
        {"2010-01-01 06:59, minute unset", christmas_start, christmas_end, local_time(2010, 1, 1, 5, 6, 59), true},
        {"2010-01-01 07:00", christmas_start, christmas_end, local_time(2010, 1, 1, 5, 7, 0), false},
        {"2009-12-25 03:00, earlier hour passes a later day", christmas_start, christmas_end, local_time(2009, 12, 25, 5, 3, 0), true},
        {"2010-01-01 00:00 across midnight and the year", christmas_start, christmas_end, local_time(2010, 1, 1, 5, 0, 0), true},
        {"hours 8-16 at 08:00", partial({{HOUR, 8}}), partial({{HOUR, 16}}), wednesday(8, 0), true},
        {"hours 8-16 at 16:59", partial({{HOUR, 8}}), partial({{HOUR, 16}}), wednesday(16, 59), true},
        {"hours 8-16 at 07:59", partial({{HOUR, 8}}), partial({{HOUR, 16}}), wednesday(7, 59), false},
        {"hours 8-16 at 17:00", partial({{HOUR, 8}}), partial({{HOUR, 16}}), wednesday(17, 0), false},
        {"8:30-16:15 at 08:29", partial({{HOUR, 8}, {MINUTE, 30}}), partial({{HOUR, 16}, {MINUTE, 15}}), wednesday(8, 29), false},
        {"8:30-16:15 at 16:15", partial({{HOUR, 8}, {MINUTE, 30}}), partial({{HOUR, 16}, {MINUTE, 15}}), wednesday(16, 15), true},
        {"8:30-16:15 at 16:16", partial({{HOUR, 8}, {MINUTE, 30}}), partial({{HOUR, 16}, {MINUTE, 15}}), wednesday(16, 16), false},
        {"22:00-06:00 at 23:00 (no midnight wrap)", partial({{HOUR, 22}}), partial({{HOUR, 6}}), wednesday(23, 0), false},
        {"December-January in December (no year wrap)", partial({{MONTH, 11}}), partial({{MONTH, 0}}), local_time(2024, 12, 5, 4, 0, 0), false},
        {"weekday between day and hour: 24th Wed-Fri on Thursday", partial({{MDAY, 24}, {WDAY, 3}}), partial({{MDAY, 24}, {WDAY, 5}}), local_time(2024, 5, 24, 4, 0, 0), true},
        {"weekday between day and hour: 24th Wed-Fri on Saturday", partial({{MDAY, 24}, {WDAY, 3}}), partial({{MDAY, 24}, {WDAY, 5}}), local_time(2024, 5, 24, 6, 0, 0), false},
        {"later day passes the start whatever the weekday", partial({{MDAY, 24}, {WDAY, 3}}), partial({{MDAY, 26}, {WDAY, 5}}), local_time(2024, 5, 25, 0, 0, 0), true},
        {"year only, same year", partial({{YEAR, 124}}), partial({{YEAR, 124}}), local_time(2024, 12, 31, 2, 23, 59), true},
        {"year only, next year", partial({{YEAR, 124}}), partial({{YEAR, 124}}), local_time(2025, 1, 1, 3, 0, 0), false},
    };
    for (const WindowCase& c : cases)
        EXPECT_EQ(in_absolutetimerange(&c.now, &c.start, &c.end), c.inside) << c.what;
}

TEST(TimeValues, DifferenceInMilliseconds) {
    struct Case { timeval first, second; int32_t ms; };
    // The result is second minus first, cut toward zero in both directions: 1 s to 2 s and 1500 us
    // is 1001.5 ms, giving 1001, and the reverse gives -1001. Forty days are 3456000000 ms, more
    // than an int32_t can hold.
    const Case cases[] = {
        {{1, 500}, {1, 0}, 0},               // -0.5 ms truncates toward zero
        {{1, 0}, {1, 999}, 0},
        {{1, 0}, {2, 1500}, 1001},
        {{2, 1500}, {1, 0}, -1001},
        {{100, 0}, {100 + 3 * 3600, 0}, 10800000},
        {{0, 0}, {40L * 24 * 3600, 0}, INT32_MAX},  // saturates instead of wrapping
        {{40L * 24 * 3600, 0}, {0, 0}, INT32_MIN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(timeval_diff_ms(&c.first, &c.second), c.ms) << c.first.tv_sec << " -> " << c.second.tv_sec;
}

TEST(TimeValues, Comparison) {
    // far is 8589934588 seconds, whose low 32 bits read as an int are -4, so a difference narrowed
    // to int would come out with the wrong sign.
    timeval a{10, 5}, b{10, 7}, c{11, 0}, far{0x7fffffffL * 4, 0}, zero{0, 0};
    EXPECT_LT(timeval_cmp(&a, &b), 0);
    EXPECT_GT(timeval_cmp(&b, &a), 0);
    EXPECT_EQ(timeval_cmp(&a, &a), 0);
    EXPECT_LT(timeval_cmp(&b, &c), 0);
    EXPECT_EQ(timeval_cmp(&c, &a), 1);
    EXPECT_GT(timeval_cmp(&far, &zero), 0);  // keeps its sign beyond the int range
    EXPECT_LT(timeval_cmp(&zero, &far), 0);
}

TEST(TimeValues, DurationText) {
    struct Case { timeval duration; const char* text; };
    // 3725 s is 1 h, 2 min and 5 s. Hours are not wrapped into days: 400000 s is 111 h with 400 s
    // left over. The fraction is cut to hundredths, not rounded, so 999999 us stays .99 and does
    // not carry into the next second.
    const Case cases[] = {
        {{3725, 530000}, "01:02:05.53"},
        {{400000, 0}, "111:06:40.00"},
        {{0, 9999}, "00:00:00.00"},
        {{59, 999999}, "00:00:59.99"},
    };
    for (const Case& c : cases) {
        timeval before = c.duration;
        char* text = timeval_to_string(&c.duration);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(before.tv_sec, c.duration.tv_sec);
        // The text is allocated for the caller, who has to release it with free.
        free(text);
    }
}

TEST(TimeValues, UtcTimeAddsTheOffset) {
    // The offset is a global shared with other tests, so it is put back before the results are
    // checked.
    int saved = gmtoffset;
    gmtoffset = 7200;
    time_t before = time(nullptr);
    time_t stored = 0;
    time_t value = utc_time(&stored);
    time_t after = time(nullptr);
    gmtoffset = saved;
    EXPECT_EQ(stored, value);
    EXPECT_GE(value, before + 7200);
    EXPECT_LE(value, after + 7200);
    // A null pointer is accepted and only the return value is used; the restored offset applies
    // again here.
    EXPECT_GE(utc_time(nullptr), before + saved);
}

// The remembered conversion gives what localtime_r gives, also when the
// clock repeats a second, steps back or jumps across days.
TEST(TimeValues, LocalTimeMatchesLocaltime) {
    // The order matters, because a remembered result can only go wrong relative to the call before
    // it: the same second again, one forward, two back, a day and a second ahead, then far back to
    // 0 twice and forward again.
    const time_t clocks[] = {1700000000, 1700000000, 1700000001, 1699999999, 1700086400, 0, 0, 1700000001};
    for (time_t clock : clocks) {
        struct tm want;
        localtime_r(&clock, &want);
        struct tm got = local_time(clock);
        // mktime folds the date and time fields into one number, so a single comparison covers
        // them all.
        EXPECT_EQ(mktime(&got), mktime(&want)) << clock;
        EXPECT_EQ(got.tm_wday, want.tm_wday) << clock;
        EXPECT_EQ(got.tm_hour, want.tm_hour) << clock;
        EXPECT_EQ(got.tm_sec, want.tm_sec) << clock;
    }
}
