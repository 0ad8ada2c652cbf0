// HTTP dates read and written as GMT seconds, whatever the process's zone:
// the slave's configuration time and the cache's dates build on them.
#include "http_date.h"
#include "time_zone.h"
#include <gtest/gtest.h>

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
