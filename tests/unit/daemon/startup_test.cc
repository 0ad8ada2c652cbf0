/*
 * Checks small start-up helpers, each through a table of inputs and expected results: handing out
 * client ids, computing the offset to GMT, and creating the password and DN cache tables.
 */
#include "ldap_profile.h"
#include "password_cache.h"
#include "startup.h"
#include "time_zone.h"
#include <climits>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

namespace {

// The call returns an id and advances the counter. At UINT_MAX it starts over with id 1 and leaves
// 2, so 0 is never given out.
TEST(Startup, ClientIdsSkipZero) {
    struct {
        unsigned counter, id, next;
    } cases[] = {
        {1, 1, 2},
        {41, 41, 42},
        {UINT_MAX - 1, UINT_MAX - 1, UINT_MAX},
        {UINT_MAX, 1, 2},
    };
    for (const auto& c : cases) {
        unsigned counter = c.counter;
        EXPECT_EQ(clientid_take(counter), c.id) << c.counter;
        EXPECT_EQ(counter, c.next) << c.counter;
    }
}

// Zones east of Greenwich give negative seconds: five and a half hours ahead is -(5 * 3600 + 30 *
// 60) = -19800. Summer time counts, hence the two dates.
TEST(Startup, GmtOffsetIsMinusTheLocalOffset) {
    TimeZoneGuard guard;
    const time_t winter = 1579089600;  // 2020-01-15 12:00:00 GMT
    const time_t summer = 1594814400;  // 2020-07-15 12:00:00 GMT
    struct {
        const char* tz;
        time_t when;
        int offset;
    } cases[] = {
        {"UTC0", winter, 0},
        {"CET-1CEST,M3.5.0,M10.5.0/3", winter, -3600},
        {"CET-1CEST,M3.5.0,M10.5.0/3", summer, -7200},
        {"EST5EDT,M3.2.0,M11.1.0", winter, 18000},
        {"EST5EDT,M3.2.0,M11.1.0", summer, 14400},
        {"IST-5:30", summer, -19800},
    };
    for (const auto& c : cases) {
        guard.enter(c.tz);
        EXPECT_EQ(gmtoffset_compute(c.when), c.offset) << c.tz << " at " << c.when;
    }
}

// Sizes of zero or less become one bucket.
TEST(Startup, CacheTablesAlwaysHaveABucket) {
    struct {
        int asked, made;
    } cases[] = {{8111, 8111}, {1, 1}, {0, 1}, {-5, 1}};
    for (const auto& c : cases) {
        PASSWORD_CACHE_TABLE* table = password_cache_create(c.asked);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->size, c.made);
        for (int i = 0; i < table->size; i++) EXPECT_EQ(table->buckets[i], nullptr);
        // The bucket array is a separate allocation, reachable only through the table, so it is
        // freed first.
        free(table->buckets);
        free(table);
    }
    DN_CACHE_TABLE* dn = dn_cache_create(8111);
    ASSERT_NE(dn, nullptr);
    EXPECT_EQ(dn->size, 8111u);
    free(dn->buckets);
    free(dn);
}

}  // namespace
