// The status and diagnostic pages' decisions and their escaping: the log
// size a form may set, the credentials a shown header hides, and text that
// clients and servers chose (header lines, host and user names, tag and
// attribute names) reaching a page only escaped.
#include "status_pages.h"
#include "cache_page.h"
#include "cgimap.h"
#include "connection.h"
#include "diagnostic_page.h"
#include "filebuf.h"
#include "global.h"
#include "hash.h"
#include "header.h"
#include "hstream.h"
#include "interface_pages.h"
#include "serverpool.h"
#include "settings.h"
#include "socket.h"
#include "time_zone.h"
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>

namespace {

std::string text_of(const Filebuf& page) { return std::string(page.data ? page.data : "", page.size); }

const char* const HOSTILE = "<script>x</script>\"";
const char* const HOSTILE_ESCAPED = "&lt;script&gt;x&lt;/script&gt;&quot;";

}  // namespace

TEST(StatusLogSize, OnlyAWholeNumberInRangeAsksForACapacity) {
    const struct {
        const char* text;
        std::optional<int> size;
    } cases[] = {
        {"0", 0},
        {"50", 50},
        {" 20 ", 20},
        {"2147483647", 2147483647},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"12abc", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {"1.5", std::nullopt},
        {"2147483648", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {" ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(status_log_size(c.text), c.size) << c.text;
}

TEST(DiagnosticCredentials, AuthorizationValuesAreHiddenAndTheRestKept) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"GET / HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\nX: y\r\n\r\n",
         "GET / HTTP/1.1\r\nProxy-Authorization: *****\r\nX: y\r\n\r\n"},
        {"GET / HTTP/1.1\nauthorization : Bearer t\n", "GET / HTTP/1.1\nauthorization : *****\n"},
        {"GET / HTTP/1.1\r\nAUTHORIZATION:Basic x", "GET / HTTP/1.1\r\nAUTHORIZATION: *****"},
        {"GET / HTTP/1.1\r\nX-Authorization-Note: kept\r\n", "GET / HTTP/1.1\r\nX-Authorization-Note: kept\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(diagnostic_credentials_masked(c.text), c.shown) << c.text;
}

TEST(StatusPagesEscape, ClientAndServerTextReachesThePagesEscaped) {
    global_create();
    CGIMap form;
    CONNECTION_T* connection = connection_new();
    connection->header = header_new();
    connection->header->header_list.push_back(HTTP_HEADER{1, HOSTILE, HOSTILE});
    connection->header->filtered_list.push_back(HTTP_HEADER{1, "X-Kept", HOSTILE});

    ServerPool pool;
    serverpool_t& entry = pool.entries.emplace_back();
    entry.scheme = "http";
    entry.host = HOSTILE;
    entry.user = std::string(HOSTILE);
    entry.port = 80;
    ServerPool* saved_pool = global->serverpool;
    global->serverpool = &pool;
    HASH_TABLE* saved_dns = global->dnscache;
    global->dnscache = hash_create(7);
    hash_insert(global->dnscache, HOSTILE, strdup(HOSTILE));

    const struct {
        const char* name;
        interface_page_handler handler;
        int copies;  // how many escaped copies the page shows
    } pages[] = {
        {"/headers", interface_page_headers, 3},
        {"/pool", interface_page_pool, 2},
        {"/dnscache", interface_page_dnscache, 2},
    };
    for (const auto& p : pages) {
        Filebuf page;
        p.handler(&page, form, connection);
        std::string text = text_of(page);
        EXPECT_EQ(text.find("<script>"), std::string::npos) << p.name << text;
        size_t copies = 0;
        for (size_t at = text.find(HOSTILE_ESCAPED); at != std::string::npos; at = text.find(HOSTILE_ESCAPED, at + 1))
            ++copies;
        EXPECT_EQ(copies, size_t(p.copies)) << p.name << text;
    }

    hash_destroy(global->dnscache);
    global->dnscache = saved_dns;
    global->serverpool = saved_pool;
    // The request's header belongs to the request, not to the record.
    http_header_free(connection->header);
    connection->header = nullptr;
    connection_free(connection);
}

TEST(StatusPagesEscape, HtmlTreeShowsTagAndAttributeNamesEscaped) {
    HTMLStream stream;
    const char document[] = "<p a&b=\"v&w\"><i>two  blanks &amp; more</i></p>";
    stream.Add(document, sizeof document - 1);
    stream.Add(nullptr, 0);
    Filebuf page;
    show_htmltree_node(&page, stream.root, 0);
    std::string text = text_of(page);
    EXPECT_NE(text.find("<td>p a&amp;b=\"v&amp;w\" </td>"), std::string::npos) << text;
    // Two blanks stay visible, an entity is shown as written, and a child is
    // indented one level.
    EXPECT_NE(text.find("\"two&nbsp;&nbsp;blanks&nbsp;&amp;amp;&nbsp;more\""), std::string::npos) << text;
    EXPECT_NE(text.find("width=\"36\""), std::string::npos) << text;
}

TEST(CachePageSize, BoundsSaturateAndAnUnreadableOneIsNoBound) {
    const struct {
        const char* text;
        std::optional<uint32_t> bound;
    } cases[] = {
        {"", 7u},
        {"0", 0u},
        {"1k", 1024u},
        {"1 KB", 1024u},
        {"2kbit", 2048u},
        {"3M", 3145728u},
        {"1g", 1073741824u},
        {"3gb", 3221225472u},
        // 4 GiB and more saturate instead of wrapping to 0.
        {"4g", 4294967295u},
        {"100000g", 4294967295u},
        {"99999999999999999999999", 4294967295u},
        {"4294967295", 4294967295u},
        {"abc", std::nullopt},
        {"1x", std::nullopt},
        {"-1", std::nullopt},
        {"1k2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cache_page_size(c.text, 7u), c.bound) << c.text;
}

TEST(CachePageDate, FieldsTakeTheirDefaultsWhenEmptyOrTheBoxIsTicked) {
    CacheDate now{6, 15, 2024, 13, 45};
    const struct {
        const char* form;
        CacheDate date;
    } cases[] = {
        {"", {6, 15, 2024, 13, 45}},
        {"mbmonth=march&mbday=2&mbyear=2020&mbhour=1&mbminute=5", {3, 2, 2020, 1, 5}},
        {"mbmonth=March&mbday=2&mbcurtime=on", {6, 15, 2024, 13, 45}},
        {"mbmonth=Smarch&mbday=&mbyear=2020", {13, 15, 2020, 13, 45}},
        {"mbyear=1999", {6, 15, 1999, 13, 45}},
    };
    for (const auto& c : cases) {
        CGIMap form(c.form);
        CacheDate got = cache_page_date(form, "mb", "mbcurtime", now);
        EXPECT_EQ(got.month, c.date.month) << c.form;
        EXPECT_EQ(got.day, c.date.day) << c.form;
        EXPECT_EQ(got.year, c.date.year) << c.form;
        EXPECT_EQ(got.hour, c.date.hour) << c.form;
        EXPECT_EQ(got.minute, c.date.minute) << c.form;
    }
    // The month after December carries into January of the next year.
    EXPECT_EQ(cache_page_time(CacheDate{13, 1, 2020, 0, 0}), cache_page_time(CacheDate{1, 1, 2021, 0, 0}));
    EXPECT_EQ(cache_page_month("DECEMBER"), 12);
}

// The form's dates are local time; the objects' times are on the cache's
// clock, the system clock plus gmtoffset. They meet in every zone, also
// when the daemon started on the other side of a daylight-saving change.
TEST(CachePageDate, FormTimesMeetTheCacheClockInEveryZone) {
    TimeZoneGuard guard;
    for (const char* zone : TEST_ZONES) {
        for (time_t start : {TEST_WINTER, TEST_SUMMER}) {
            for (time_t now : {TEST_WINTER, TEST_SUMMER}) {
                guard.enter(zone, start);
                SCOPED_TRACE(std::string(zone) + " from " + std::to_string(start) + " at " + std::to_string(now));
                auto cache_clock = [](time_t clock) { return clock + gmtoffset; };
                // "Now" is second 0 of the current minute: what was stored
                // since falls outside, what was stored a minute ago inside.
                time_t before = cache_page_time(cache_page_now(now));
                EXPECT_EQ(before, cache_clock(now - 30));
                EXPECT_LT(before, cache_clock(now));
                EXPECT_GE(before, cache_clock(now - 60));
                EXPECT_LE(cache_page_time(cache_page_epoch()), cache_clock(now - 60));
                // A minute typed in is that local minute.
                time_t stored = now - 39 * 60;
                struct tm local;
                localtime_r(&stored, &local);
                CacheDate typed{local.tm_mon + 1, local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min};
                EXPECT_EQ(cache_page_time(typed), cache_clock(stored - local.tm_sec));
            }
        }
    }
}
