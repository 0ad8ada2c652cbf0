// Cache decisions without sockets or a cache: which messages may use the
// shared cache, when stored objects go stale, and when a request's own
// Cache-Control asks for revalidation.
#include "cache_fresh.h"
#include "cache.h"
#include "header.h"
#include "settings.h"
#include "time_zone.h"
#include <ctime>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

HEADER* parse_response(const std::string& text) {
    std::string copy = text;
    return http_header_parse_response(&copy[0]);
}

HEADER* parse_request(const std::string& text) {
    std::string copy = text;
    HEADER* header = http_header_parse_request(&copy[0]);
    if (header) header_complete(header);
    return header;
}

// A date on the cache's clock scale written as an HTTP date, the inverse of
// http_date_parse.
std::string date_text(time_t when) {
    struct tm broken;
    time_t clock = when - gmtoffset;
    gmtime_r(&clock, &broken);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &broken);
    return text;
}

struct ResponseCase {
    const char* name;
    const char* text;
    int expected;
};

TEST(Cacheable, ResponsesTable) {
    const ResponseCase cases[] = {
        {"plain 200", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 1},
        {"302 without Location", "HTTP/1.1 302 Found\r\nContent-Length: 5\r\n\r\n", 1},
        {"302 with Location", "HTTP/1.1 302 Found\r\nLocation: http://x/\r\nContent-Length: 5\r\n\r\n", 0},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\n", 0},
        {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
        {"no length", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", 0},
        {"private", "HTTP/1.1 200 OK\r\nCache-Control: private\r\nContent-Length: 5\r\n\r\n", 0},
        {"private among others", "HTTP/1.1 200 OK\r\nCache-Control: public, PRIVATE, max-age=60\r\nContent-Length: 5\r\n\r\n", 0},
        {"private with fields", "HTTP/1.1 200 OK\r\nCache-Control: private=\"Set-Cookie\"\r\nContent-Length: 5\r\n\r\n", 0},
        {"public", "HTTP/1.1 200 OK\r\nCache-Control: public, max-age=60\r\nContent-Length: 5\r\n\r\n", 1},
        {"Set-Cookie", "HTTP/1.1 200 OK\r\nSet-Cookie: id=1\r\nContent-Length: 5\r\n\r\n", 0},
        {"set-cookie lower case", "HTTP/1.1 200 OK\r\nset-cookie: id=1\r\nContent-Length: 5\r\n\r\n", 0},
        {"Vary Accept-Encoding", "HTTP/1.1 200 OK\r\nVary: Accept-Encoding\r\nContent-Length: 5\r\n\r\n", 1},
        {"Vary accept-encoding twice", "HTTP/1.1 200 OK\r\nVary: accept-encoding\r\nVary: Accept-Encoding \r\nContent-Length: 5\r\n\r\n", 1},
        {"Vary User-Agent", "HTTP/1.1 200 OK\r\nVary: Accept-Encoding, User-Agent\r\nContent-Length: 5\r\n\r\n", 0},
        {"Vary second line", "HTTP/1.1 200 OK\r\nVary: Accept-Encoding\r\nVary: Cookie\r\nContent-Length: 5\r\n\r\n", 0},
        {"Vary star", "HTTP/1.1 200 OK\r\nVary: *\r\nContent-Length: 5\r\n\r\n", 0},
        {"no-store is kept as a violation", "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Length: 5\r\n\r\n", 1},
    };
    for (const ResponseCase& c : cases) {
        HeaderPtr header(parse_response(c.text));
        ASSERT_TRUE(header) << c.name;
        EXPECT_EQ(cacheable(header.get()), c.expected) << c.name;
    }
    EXPECT_EQ(cacheable(nullptr), 0);
}

TEST(Cacheable, RequestsTable) {
    const ResponseCase cases[] = {
        {"absolute GET", "GET http://h.example/a HTTP/1.1\r\nHost: h.example\r\n\r\n", 1},
        {"POST", "POST http://h.example/a HTTP/1.1\r\nHost: h.example\r\nContent-Length: 0\r\n\r\n", 0},
        {"HEAD", "HEAD http://h.example/a HTTP/1.1\r\nHost: h.example\r\n\r\n", 0},
        {"origin form", "GET /a HTTP/1.1\r\nHost: h.example\r\n\r\n", 0},
        {"CONNECT", "CONNECT h.example:443 HTTP/1.1\r\nHost: h.example:443\r\n\r\n", 0},
        {"Authorization", "GET http://h.example/a HTTP/1.1\r\nAuthorization: Basic eDp5\r\n\r\n", 0},
        {"Range", "GET http://h.example/a HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n", 0},
        {"anonymous FTP", "GET ftp://anonymous@h.example/f HTTP/1.1\r\n\r\n", 1},
        {"named FTP user", "GET ftp://bob:secret@h.example/f HTTP/1.1\r\n\r\n", 0},
    };
    for (const ResponseCase& c : cases) {
        HeaderPtr header(parse_request(c.text));
        ASSERT_TRUE(header) << c.name;
        EXPECT_EQ(cacheable(header.get()), c.expected) << c.name;
    }
}

TEST(CacheControl, SplitTrimsBlanksAndKeepsOrder) {
    auto parts = cache_control_split("private, max-age=600 ,\tno-cache");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], "private");
    EXPECT_EQ(parts[1], "max-age=600");
    EXPECT_EQ(parts[2], "no-cache");
    EXPECT_TRUE(cache_control_split(nullptr).empty());
}

struct FreshCase {
    const char* name;
    long expires;        // offset from stored, or NONE
    long last_modified;  // offset from stored, or NONE
    const char* cache_control;
    uint32_t minmod, maxage, defaultage, lmfactor;
    long now;  // offset from stored
    bool expired;
    bool violation;
    long want_expires;    // offset, NONE: 0
    long want_heuristic;  // offset, NONE: 0
};

constexpr long NONE = -999999999;
constexpr long DAY = 86400;

TEST(Freshness, Table) {
    const FreshCase cases[] = {
        {"nothing to go by", NONE, NONE, nullptr, 0, 1000, 1000, 10, 10, true, false, NONE, NONE},
        {"before Expires", 100, NONE, nullptr, 0, 1000, 0, 0, 50, false, false, 100, NONE},
        {"at Expires", 100, NONE, nullptr, 0, 1000, 0, 0, 100, false, false, 100, NONE},
        {"after Expires", 100, NONE, nullptr, 0, 1000, 0, 0, 150, true, false, 100, NONE},
        {"maxage caps Expires", 1000, NONE, nullptr, 0, 100, 0, 0, 150, true, false, 1000, NONE},
        {"no rule: maxage 0", 1000, NONE, nullptr, 0, 0, 0, 0, 1, true, false, 1000, NONE},
        {"max-age", NONE, NONE, "max-age=600", 0, 1000, 0, 0, 300, false, false, 600, NONE},
        {"max-age beats a past Expires", -100, NONE, "max-age=600", 0, 1000, 0, 0, 300, false, false, 600, NONE},
        {"later max-age wins", NONE, NONE, "max-age=10, MAX-AGE=600", 0, 1000, 0, 0, 300, false, false, 600, NONE},
        {"blank after comma", NONE, NONE, "private, max-age=600", 0, 1000, 0, 0, 300, false, false, 600, NONE},
        {"must-revalidate", NONE, NONE, "max-age=600, must-revalidate", 0, 1000, 0, 0, 1, true, false, 600, NONE},
        {"no-store", NONE, NONE, "no-store", 0, 1000, 1000, 0, 1, true, true, NONE, NONE},
        {"no-cache", NONE, NONE, "No-Cache, max-age=600", 0, 1000, 0, 0, 1, true, true, 600, NONE},
        {"heuristic 10% of 10 days", NONE, -10 * DAY, nullptr, 0, 30 * DAY, 30 * DAY, 10, DAY - 1, false, false,
         NONE, DAY},
        {"heuristic passed", NONE, -10 * DAY, nullptr, 0, 30 * DAY, 30 * DAY, 10, DAY + 1, true, false, NONE, DAY},
        {"defaultage caps heuristic", NONE, -10 * DAY, nullptr, 0, 30 * DAY, 100, 10, 200, true, false, NONE, DAY},
        {"heuristic over ten years", NONE, -3650 * DAY, nullptr, 0, 0x7fffffff, 0x7fffffff, 100, 3000 * DAY, false,
         false, NONE, 3650 * DAY},
        {"Last-Modified too young", 1000, -50, nullptr, 100, 1000, 0, 0, 10, true, false, 1000, 0},
        {"Last-Modified old enough", 1000, -50, nullptr, 100, 1000, 0, 0, 60, false, false, 1000, 0},
    };
    const time_t stored = 1700000000;
    for (const FreshCase& c : cases) {
        std::string expires = c.expires == NONE ? "" : date_text(stored + c.expires);
        std::string last_modified = c.last_modified == NONE ? "" : date_text(stored + c.last_modified);
        FreshnessInput in;
        in.now = stored + c.now;
        in.stored = stored;
        in.expires = c.expires == NONE ? nullptr : expires.c_str();
        in.last_modified = c.last_modified == NONE ? nullptr : last_modified.c_str();
        in.cache_control = c.cache_control;
        in.minmod = c.minmod;
        in.maxage = c.maxage;
        in.defaultage = c.defaultage;
        in.lmfactor = c.lmfactor;
        Freshness out = freshness_compute(in);
        EXPECT_EQ(out.expired, c.expired) << c.name;
        EXPECT_EQ(out.violation, c.violation) << c.name;
        EXPECT_EQ(out.expires, c.want_expires == NONE ? 0 : stored + c.want_expires) << c.name;
        if (c.want_heuristic != 0) {
            EXPECT_EQ(out.heuristic, c.want_heuristic == NONE ? 0 : stored + c.want_heuristic) << c.name;
        }
    }
}

TEST(Freshness, UnreadableExpiresIsLongPast) {
    const time_t stored = 1700000000;
    FreshnessInput in;
    in.now = stored + 1;
    in.stored = stored;
    in.expires = "tomorrow, probably";
    in.maxage = 1000;
    Freshness out = freshness_compute(in);
    EXPECT_TRUE(out.expired);
    EXPECT_LT(out.expires, stored);
}

// A Last-Modified that does not read says nothing of the object's age: no
// heuristic lifetime comes of it (read as a date long past it would give
// years), and it sets no minimum age.
TEST(Freshness, UnreadableLastModifiedCountsAsNone) {
    const time_t stored = 1700000000;
    for (const char* text : {"yesterday, roughly", "", "Tue, 14 Nov 2023 22:13:20 UTC"}) {
        FreshnessInput in;
        in.now = stored + 1;
        in.stored = stored;
        in.last_modified = text;
        in.maxage = 0x7fffffff;
        in.defaultage = 0x7fffffff;
        in.lmfactor = 10;
        Freshness out = freshness_compute(in);
        EXPECT_EQ(out.lastmod, 0) << text;
        EXPECT_EQ(out.heuristic, 0) << text;
        EXPECT_TRUE(out.expired) << text;
    }
}

// Expires is one date: a response with two Expires lines, whatever they
// say, is stale, as one whose date does not read; a max-age still decides.
TEST(Freshness, StoredResponseWithTwoExpiresLines) {
    struct Case {
        const char* name;
        const char* lines;
        bool expired;
    };
    const time_t stored = 1700000000;
    const std::string later = date_text(stored + 3600);
    const std::string later_yet = date_text(stored + 7200);
    const Case cases[] = {
        {"one line", "Expires: @1\r\n", false},
        {"the same date twice", "Expires: @1\r\nexpires: @1\r\n", true},
        {"two dates", "Expires: @1\r\nExpires: @2\r\n", true},
        {"two lines and max-age", "Expires: @1\r\nExpires: @2\r\nCache-Control: max-age=600\r\n", false},
    };
    for (const Case& c : cases) {
        std::string lines = c.lines;
        for (std::string::size_type at; (at = lines.find("@1")) != std::string::npos;) lines.replace(at, 2, later);
        for (std::string::size_type at; (at = lines.find("@2")) != std::string::npos;) lines.replace(at, 2, later_yet);
        HeaderPtr header(parse_response("HTTP/1.1 200 OK\r\n" + lines + "Content-Length: 5\r\n\r\n"));
        ASSERT_NE(header, nullptr) << c.name;
        CACHEMAP object{};
        object.header = header.get();
        object.stored = stored;
        object.maxage = 86400;
        object.defaultage = 3600;
        Freshness out = freshness_compute(freshness_input(&object, stored + 10));
        EXPECT_EQ(out.expired, c.expired) << c.name;
    }
}

// How old a response is (RFC 9111 4.2.3) is the age it arrived with, from a
// cache further up, plus its time here; every lifetime is held against
// that: max-age, Expires, the rule's maxage and defaultage, the heuristic.
// Each bound from both sides, a second apart. How young its Last-Modified
// is stays a matter of the clock.
TEST(Freshness, ReceivedAgeCountsAgainstEveryLifetime) {
    struct Case {
        const char* name;
        long expires;        // offset from stored, or NONE
        long last_modified;  // offset from stored, or NONE
        const char* cache_control;
        uint32_t minmod, maxage, defaultage, lmfactor;
        uint64_t received_age;
        long now;  // offset from stored
        bool expired;
    };
    const Case cases[] = {
        {"max-age=60 with Age 7200", NONE, NONE, "max-age=60", 0, DAY, 0, 0, 7200, 0, true},
        {"max-age=3600 with Age 7200", NONE, NONE, "max-age=3600", 0, DAY, 0, 0, 7200, 0, true},
        {"max-age: younger", NONE, NONE, "max-age=60", 0, DAY, 0, 0, 49, 10, false},
        {"max-age: as old", NONE, NONE, "max-age=60", 0, DAY, 0, 0, 50, 10, false},
        {"max-age: older", NONE, NONE, "max-age=60", 0, DAY, 0, 0, 51, 10, true},
        {"Expires: younger", 100, NONE, nullptr, 0, DAY, 0, 0, 89, 10, false},
        {"Expires: as old", 100, NONE, nullptr, 0, DAY, 0, 0, 90, 10, false},
        {"Expires: older", 100, NONE, nullptr, 0, DAY, 0, 0, 91, 10, true},
        {"rule maxage: as old", NONE, NONE, "max-age=1000", 0, 100, 0, 0, 90, 10, false},
        {"rule maxage: older", NONE, NONE, "max-age=1000", 0, 100, 0, 0, 91, 10, true},
        {"defaultage: as old", NONE, -10 * DAY, nullptr, 0, 30 * DAY, 100, 10, 90, 10, false},
        {"defaultage: older", NONE, -10 * DAY, nullptr, 0, 30 * DAY, 100, 10, 91, 10, true},
        {"heuristic: as old", NONE, -10 * DAY, nullptr, 0, 30 * DAY, 30 * DAY, 10, DAY - 10, 10, false},
        {"heuristic: older", NONE, -10 * DAY, nullptr, 0, 30 * DAY, 30 * DAY, 10, DAY - 9, 10, true},
        {"Last-Modified too young, whatever the age", 1000, -50, nullptr, 100, DAY, 0, 0, 500, 10, true},
        {"Last-Modified old enough, age within", 1000, -50, nullptr, 100, DAY, 0, 0, 500, 60, false},
    };
    const time_t stored = 1700000000;
    for (const Case& c : cases) {
        std::string expires = c.expires == NONE ? "" : date_text(stored + c.expires);
        std::string last_modified = c.last_modified == NONE ? "" : date_text(stored + c.last_modified);
        FreshnessInput in;
        in.now = stored + c.now;
        in.stored = stored;
        in.expires = c.expires == NONE ? nullptr : expires.c_str();
        in.last_modified = c.last_modified == NONE ? nullptr : last_modified.c_str();
        in.cache_control = c.cache_control;
        in.received_age = c.received_age;
        in.minmod = c.minmod;
        in.maxage = c.maxage;
        in.defaultage = c.defaultage;
        in.lmfactor = c.lmfactor;
        EXPECT_EQ(freshness_compute(in).expired, c.expired) << c.name;
    }
}

// The age a stored response arrived with is read from its Age lines as the
// Age it is served with counts it: the first member of the first line, when
// it is a plain number of seconds; any other value counts as none.
TEST(Freshness, StoredAgeLines) {
    struct Case {
        const char* name;
        const char* lines;
        bool expired;
    };
    const Case cases[] = {
        {"none", "", false},
        {"younger than max-age", "Age: 49\r\n", false},
        {"older than max-age", "Age: 51\r\n", true},
        {"an upstream cache's two hours", "Age: 7200\r\n", true},
        {"lower-case name", "age: 7200\r\n", true},
        {"two lines: the first, younger", "Age: 30\r\nAge: 7200\r\n", false},
        {"two lines: the first, older", "Age: 7200\r\nAge: 30\r\n", true},
        {"not a number", "Age: soon\r\n", false},
        {"negative", "Age: -7200\r\n", false},
        {"a list: its first member, older", "Age: 7200, 30\r\n", true},
        {"a list: its first member, younger", "Age: 30,7200\r\n", false},
        {"a list whose first member is not a number", "Age: soon, 7200\r\n", false},
        {"a list with an empty first member", "Age: , 7200\r\n", false},
        {"a first line that is not a number", "Age: soon\r\nAge: 7200\r\n", false},
        {"past 2^31", "Age: 99999999999999999999999\r\n", true},
    };
    const time_t stored = 1700000000;
    for (const Case& c : cases) {
        HeaderPtr header(parse_response(std::string("HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\n") + c.lines +
                                        "Content-Length: 5\r\n\r\n"));
        ASSERT_NE(header, nullptr) << c.name;
        CACHEMAP object{};
        object.header = header.get();
        object.stored = stored;
        object.maxage = 86400;
        Freshness out = freshness_compute(freshness_input(&object, stored + 10));
        EXPECT_EQ(out.expired, c.expired) << c.name;
    }
}

// The cache's clock is the system clock plus gmtoffset; an HTTP date must
// land on that scale in every zone, for dates on either side of a
// daylight-saving change from the day the daemon started.
TEST(Freshness, HttpDatesShareTheClockScaleInEveryZone) {
    TimeZoneGuard guard;
    std::vector<const char*> zones(std::begin(TEST_ZONES), std::end(TEST_ZONES));
    zones.insert(zones.end(), {"JST-9", "NPT-5:45"});
    for (const char* zone : zones) {
        for (time_t start : {TEST_WINTER, TEST_SUMMER}) {
            guard.enter(zone, start);
            for (time_t date : {TEST_WINTER + 3600, TEST_SUMMER + 3600}) {
                struct tm gmt;
                gmtime_r(&date, &gmt);
                char text[64];
                strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &gmt);
                EXPECT_EQ(http_date_parse(text), date + gmtoffset) << zone << " from " << start << ": " << text;
            }
        }
    }
}

struct RequestCase {
    const char* name;
    const char* cache_control;
    bool expired;
    long now, expires, heuristic;  // offsets from stored; expires/heuristic NONE: 0
    bool stale;
};

TEST(RequestRevalidation, Table) {
    const RequestCase cases[] = {
        {"no directives, fresh", nullptr, false, 10, 100, NONE, false},
        {"no directives, expired", nullptr, true, 10, 100, NONE, true},
        {"no-cache", "no-cache", false, 10, 100, NONE, true},
        {"no-store", "no-store", false, 10, 100, NONE, true},
        {"max-age=0", "max-age=0", false, 10, 100, NONE, true},
        {"max-age not reached", "max-age=60", false, 10, 100, NONE, false},
        {"max-stale covers 10 minutes", "max-stale=3600", true, 700, 100, NONE, false},
        {"max-stale too short", "max-stale=60", true, 700, 100, NONE, true},
        {"max-stale on heuristic", "max-stale=3600", true, 700, NONE, 100, false},
        {"min-fresh not met", "min-fresh=100", false, 10, 50, NONE, true},
        {"min-fresh met", "min-fresh=10", false, 10, 50, NONE, false},
        {"min-fresh on heuristic", "min-fresh=100", false, 10, NONE, 50, true},
        {"unknown directive", "only-if-cached", false, 10, 100, NONE, false},
    };
    const time_t stored = 1700000000;
    for (const RequestCase& c : cases) {
        time_t expires = c.expires == NONE ? 0 : stored + c.expires;
        time_t heuristic = c.heuristic == NONE ? 0 : stored + c.heuristic;
        EXPECT_EQ(
            request_wants_revalidation(c.cache_control, c.expired, stored + c.now, stored, expires, heuristic, 0),
            c.stale)
            << c.name;
    }
}

// A request's max-age, min-fresh and max-stale weigh the response's whole
// age: what it was old when it arrived, from a cache further up, and its
// time here. Each bound from both sides, a second apart.
TEST(RequestRevalidation, CountsTheReceivedAge) {
    struct Case {
        const char* name;
        const char* cache_control;
        bool expired;
        long now, expires;  // offsets from stored
        uint64_t received_age;
        bool stale;
    };
    const Case cases[] = {
        {"max-age: younger", "max-age=100", false, 10, 1000, 89, false},
        {"max-age: as old", "max-age=100", false, 10, 1000, 90, false},
        {"max-age: older", "max-age=100", false, 10, 1000, 91, true},
        {"max-age=60 with Age 7200", "max-age=60", false, 10, 1000, 7200, true},
        {"min-fresh: fresh long enough", "min-fresh=10", false, 10, 100, 80, false},
        {"min-fresh: not long enough", "min-fresh=10", false, 10, 100, 81, true},
        {"max-stale: stale within it", "max-stale=60", true, 110, 100, 50, false},
        {"max-stale: stale beyond it", "max-stale=60", true, 110, 100, 51, true},
    };
    const time_t stored = 1700000000;
    for (const Case& c : cases) {
        EXPECT_EQ(request_wants_revalidation(c.cache_control, c.expired, stored + c.now, stored, stored + c.expires, 0,
                                             c.received_age),
                  c.stale)
            << c.name;
    }
}

}  // namespace
