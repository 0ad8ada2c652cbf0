// Access-log records: code names, both line formats, escaping of client
// text, the files' legends and rotation, and the host feed.
#include "accesslog.h"
#include "log.h"
#include "settings.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The base record that tests copy and alter. Its size of 5000000000 does not fit in 32 bits, so a
// narrowed counter would show up in the log line.
LogEntry sample_entry() {
    LogEntry e;
    e.start = {1700000000, 123456};
    e.client = "10.0.0.1";
    e.set_cachecode(TCP_MISS);
    e.set_peercode(1);
    e.status = 200;
    e.size = 5000000000LL;
    e.method = "GET";
    e.url = "http://h.example:80/";
    e.username = "alice";
    e.peer = "h.example";
    e.mime = "text/html";
    e.client_id = 42;
    e.interface_ip = "192.168.0.1";
    e.interface_port = "8080";
    return e;
}

// The difference is 1 s and 500543 microseconds, which is 1500.543 ms. The expected 1500 therefore
// also pins that the fraction is dropped, as rounding would give 1501.
const struct timeval sample_end = {1700000001, 623999};  // 1500 ms after the start

// The sample's start second as UTC calendar time. struct tm counts years from 1900 and months from
// 0, so 10 is November. Passing it in keeps the expected line independent of the machine's time
// zone.
struct tm sample_local() {
    struct tm local = {};
    local.tm_year = 2023 - 1900;
    local.tm_mon = 10;
    local.tm_mday = 14;
    local.tm_hour = 22;
    local.tm_min = 13;
    local.tm_sec = 20;
    return local;
}

// Any run of white space separates fields, so a record's leading line feed adds no empty field. A
// field that was logged empty would vanish and lower the count.
std::vector<std::string> split_blanks(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> fields;
    std::string field;
    while (in >> field) fields.push_back(field);
    return fields;
}

// The double-quoted fields of an extended line, or an empty list when the
// quotes do not pair up around whole fields.
std::vector<std::string> quoted_fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t i = 0;
    while ((i = line.find('"', i)) != std::string::npos) {
        size_t close = line.find('"', i + 1);
        if (close == std::string::npos) return {};
        fields.push_back(line.substr(i + 1, close - i - 1));
        // Continues behind the closing quote, so that it is not taken as the opening quote of the
        // next field.
        i = close + 1;
    }
    return fields;
}

TEST(LogEntryCodes, Names) {
    LogEntry e;
    struct Case { int code; const char* cache; const char* peer; };
    // The two tables end at different codes: 16 is the last with a cache name and 19 the last with
    // a peer name. Codes outside a table, including 0 and negative ones, must give the fallback
    // name.
    const Case cases[] = {
        {0, "UNSPECIFIED", "NONE"},     {1, "TCP_HIT", "DIRECT"},
        {12, "UDP_HIT_OBJ", "PARENT_UDP_HIT_OBJ"}, {16, "TCP_CONNECTION_FAILED", "DEFAULT_PARENT"},
        {17, "UNSPECIFIED", "ROUNDROBIN_PARENT"},  {19, "UNSPECIFIED", "CLOEST_DIRECT"},
        {20, "UNSPECIFIED", "NONE"},    {-3, "UNSPECIFIED", "NONE"},
    };
    for (const Case& c : cases) {
        e.set_cachecode(c.code);
        e.set_peercode(c.code);
        EXPECT_STREQ(e.cachecode(), c.cache) << c.code;
        EXPECT_STREQ(e.peercode(), c.peer) << c.code;
    }
}

// Each code's name in the enum is the name the log writes for it.
TEST(LogEntryCodes, EnumNamesAreTheLoggedNames) {
// The # operator turns the enumerator itself into the expected string, so value and name in a row
// cannot drift apart.
#define CODE(name) {name, #name}
    struct Case { CacheCode code; const char* name; };
    const Case cases[] = {
        CODE(TCP_HIT),      CODE(TCP_MISS),     CODE(TCP_REFRESH_HIT),  CODE(TCP_REF_FAIL_HIT),
        CODE(TCP_REFRESH_MISS), CODE(TCP_CLIENT_REFRESH), CODE(TCP_IMS_HIT), CODE(TCP_IMS_MISS),
        CODE(TCP_DENIED),   CODE(UDP_HIT),      CODE(UDP_MISS),         CODE(UDP_HIT_OBJ),
        CODE(UDP_DENIED),   CODE(UDP_INVALID),  CODE(DNS_FAILED),       CODE(TCP_CONNECTION_FAILED),
    };
#undef CODE
    LogEntry e;
    for (const Case& c : cases) {
        e.set_cachecode(c.code);
        EXPECT_STREQ(e.cachecode(), c.name) << c.code;
    }
}

TEST(LogEntryRecord, StartValuesAndReset) {
    LogEntry e = sample_entry();
    // Gives values to fields on both sides of the split: filter_name and profiles must return to
    // "-", while useragent and referer must survive.
    e.useragent = "ua";
    e.referer = "ref";
    e.filter_name = "f";
    e.profiles = "p";
    e.Reset();
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.size, 0);
    EXPECT_EQ(e.cache_code, 0);
    EXPECT_EQ(e.peer_code, 0);
    for (const std::string* field : {&e.method, &e.url, &e.peer, &e.mime, &e.filter_name, &e.filter_reason, &e.profiles})
        EXPECT_EQ(*field, "-");
    // What the driver sets per request, or authentication later, stays.
    EXPECT_EQ(e.client, "10.0.0.1");
    EXPECT_EQ(e.username, "alice");
    EXPECT_EQ(e.useragent, "ua");
    EXPECT_EQ(e.referer, "ref");
    EXPECT_EQ(e.interface_ip, "192.168.0.1");
    EXPECT_EQ(e.client_id, 42u);
    // Reset also takes a new start time, and the present is later than the sample's start in 2023.
    EXPECT_GT(e.start.tv_sec, 1700000000);

    LogEntry fresh;
    EXPECT_EQ(fresh.client, "-");
    EXPECT_EQ(fresh.username, "-");
    // The interface address starts empty, unlike the text fields above, which start as "-".
    EXPECT_EQ(fresh.interface_ip, "");
}

// A record begins with its line feed instead of ending with one. Times are cut to milliseconds, so
// 123456 microseconds appear as .123.
TEST(AccessLogFormat, NativeLine) {
    EXPECT_EQ(accesslog_native_line(sample_entry(), sample_end),
              "\n1700000000.123 1500 10.0.0.1 TCP_MISS/200 5000000000 GET http://h.example:80/ alice DIRECT/h.example "
              "text/html");
}

// The first quoted field joins start time, client id, interface address and port into one record
// id. Fields without a value appear as "-", so an unfiltered request shows "- -" for filter name
// and reason.
TEST(AccessLogFormat, ExtendedLine) {
    EXPECT_EQ(accesslog_extended_line(sample_entry(), sample_end, sample_local()),
              "\n\"1700000000.123-42-192.168.0.1-8080\" 1500 10.0.0.1 \"alice\" \"42\" [14/Nov/2023:22:13:20] "
              "\"GET http://h.example:80/\" 200 5000000000 \"-\" \"-\" text/html \"- -\" \"-\" \"192.168.0.1:8080\"");
}

TEST(AccessLogFormat, ExtendedLineOfAFilteredRequest) {
    LogEntry e = sample_entry();
    e.filter_name = "url_filter";
    e.filter_reason = "blocked site list";
    e.profiles = "staff,default";
    // The quoted fields in order are record id, user, client id, method with URL, referer, user
    // agent, filter name with reason, profiles, and interface address with port.
    std::vector<std::string> q = quoted_fields(accesslog_extended_line(e, sample_end, sample_local()));
    ASSERT_EQ(q.size(), 9u);
    EXPECT_EQ(q[6], "url_filter blocked site list");
    EXPECT_EQ(q[7], "staff,default");
}

TEST(AccessLogFormat, LegendsEndInALineFeed) {
    // Ten words, matching the ten blank-separated fields of a native record.
    EXPECT_EQ(split_blanks(access_legend).size(), 10u);
    EXPECT_EQ(std::string(access_legend).back(), '\n');
    // 15 is the length of "interface_port" plus its line feed.
    EXPECT_EQ(std::string(apache_legend).substr(std::string(apache_legend).size() - 15), "interface_port\n");
}

// Client text must not add fields or lines to either log.
TEST(AccessLogEscape, ClientTextCannotForgeFieldsOrLines) {
    LogEntry e = sample_entry();
    e.method = "GET";
    // Tries to close a quote, add blanks and start a whole second record after a line break.
    e.url = "http://h\"x:80/a b\r\n1700000000.000 1 6.6.6.6 TCP_HIT/200 0 GET http://forged/";
    e.username = "bob smith\" \"root";
    e.useragent = "Mozilla/5.0 (X11) \"evil\"\n";
    e.referer = "http://r/\x1b[31m";
    e.mime = "text/html; charset=utf-8";
    // An empty value has to be written as "-", otherwise the column would disappear and the later
    // ones would move left.
    e.client = "";
    e.filter_reason = "reason with \"quote\"";

    std::string native = accesslog_native_line(e, sample_end);
    // The one line feed allowed is the record's own leading one.
    EXPECT_EQ(std::count(native.begin(), native.end(), '\n'), 1);
    EXPECT_EQ(native.find('"'), std::string::npos);
    EXPECT_EQ(native.find('\r'), std::string::npos);
    std::vector<std::string> fields = split_blanks(native);
    ASSERT_EQ(fields.size(), 10u);
    EXPECT_EQ(fields[2], "-");
    // Quote, blank, carriage return and line feed become %22, %20, %0D and %0A, while slashes and
    // colons stay, so the forged record remains inside one field.
    EXPECT_EQ(fields[6], "http://h%22x:80/a%20b%0D%0A1700000000.000%201%206.6.6.6%20TCP_HIT/200%200%20GET%20http://forged/");
    EXPECT_EQ(fields[7], "bob%20smith%22%20%22root");
    EXPECT_EQ(fields[9], "text/html;%20charset=utf-8");

    std::string extended = accesslog_extended_line(e, sample_end, sample_local());
    EXPECT_EQ(std::count(extended.begin(), extended.end(), '\n'), 1);
    EXPECT_EQ(extended.find('\x1b'), std::string::npos);
    std::vector<std::string> q = quoted_fields(extended);
    ASSERT_EQ(q.size(), 9u);
    EXPECT_EQ(q[1], "bob smith%22 %22root");  // alone in its quotes: blanks stay
    // The only raw blank here is the one between method and URL, so the blanks inside the URL must
    // have been escaped although the field is quoted.
    EXPECT_EQ(split_blanks(q[3]).size(), 2u);  // method and URL
    EXPECT_EQ(q[4], "http://r/%1B[31m");
    EXPECT_EQ(q[5], "Mozilla/5.0 (X11) %22evil%22%0A");
    EXPECT_EQ(q[6], "- reason with %22quote%22");
    // The unquoted fields between the quoted ones keep their places.
    std::string between = extended.substr(extended.find(q[5]) + q[5].size() + 1);
    // The text type is not quoted in this format, so its blank has to be escaped or the charset
    // would count as a separate field.
    EXPECT_EQ(split_blanks(between.substr(0, between.find('"', 1)))[0], "text/html;%20charset=utf-8");
    std::vector<std::string> head = split_blanks(extended.substr(0, extended.find("\"bob")));
    // The client was empty, so a count of three shows that its "-" still holds the place.
    EXPECT_EQ(head.size(), 3u);  // record id, elapsed time, client
}

// ---- files ----

class AccessLogFiles : public ::testing::Test {
protected:
    std::string dir;
    // The paths are global character arrays shared with other tests, so whole buffers are saved
    // here and copied back in TearDown.
    char saved_slog[256], saved_elog[256], saved_feed[256];
    int saved_limit = 0, saved_old = 0;

    void SetUp() override {
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char pattern[] = "/tmp/accesslog_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        memcpy(saved_slog, slogfile, 256);
        memcpy(saved_elog, elogfile, 256);
        memcpy(saved_feed, orvfeed, 256);
        saved_limit = LOG_SIZE_LIMIT;
        saved_old = PROCESS_OLD_LOGS;
        set(slogfile, dir + "/access.log");
        set(elogfile, dir + "/extended.log");
        set(orvfeed, dir + "/access.log.orvfeed");
        // 50 MiB, far more than these tests log, so only a test that lowers the limit sees a
        // rotation by size.
        LOG_SIZE_LIMIT = 52428800;
        // With this value a rotated log is kept under a new name; with 0 it is deleted.
        PROCESS_OLD_LOGS = 2;
    }

    void TearDown() override {
        // Comes first, while the settings still name the temporary files, so that a file renamed
        // by it is still found and removed below.
        logrotate();  // closes whatever a test left open
        memcpy(slogfile, saved_slog, 256);
        memcpy(elogfile, saved_elog, 256);
        memcpy(orvfeed, saved_feed, 256);
        LOG_SIZE_LIMIT = saved_limit;
        PROCESS_OLD_LOGS = saved_old;
        // Works from the directory's listing, because rotated files have names that depend on the
        // time. The directory must be empty for rmdir to succeed.
        for (const std::string& name : names()) unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }

    static void set(char* setting, const std::string& value) {
        // Cuts a longer path at 255 characters and always ends it with a null.
        snprintf(setting, 256, "%s", value.c_str());
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        if (DIR* d = opendir(dir.c_str())) {
            while (struct dirent* entry = readdir(d))
                if (entry->d_name[0] != '.') out.push_back(entry->d_name);
            closedir(d);
        }
        // readdir returns entries in no fixed order, and the tests index into the result.
        std::sort(out.begin(), out.end());
        return out;
    }

    // A file that cannot be opened reads as an empty string.
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static void write(const std::string& path, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the text has reached the
        // file before the tested code opens it.
        std::ofstream(path, std::ios::binary) << text;
    }
};

// A status of 0 means there is no answer to record. The logs are not even created, so no file with
// only a legend appears.
TEST_F(AccessLogFiles, StatusZeroWritesNothing) {
    LogEntry e = sample_entry();
    e.status = 0;
    e.Write();
    e.apache_Write();
    EXPECT_TRUE(names().empty());
}

TEST_F(AccessLogFiles, NewLogGetsTheLegendThenOneRecordPerLine) {
    LogEntry e = sample_entry();
    e.Write();
    e.url = "http://second.example:80/";
    e.Write();
    e.apache_Write();
    std::string native = read(dir + "/access.log");
    ASSERT_EQ(native.substr(0, strlen(access_legend)), access_legend);
    std::string records = native.substr(strlen(access_legend));
    ASSERT_EQ(records[0], '\n');
    EXPECT_NE(records.find("http://h.example:80/"), std::string::npos);
    // Starts at 1 to pass the first record's own line feed and find the one that opens the second
    // record.
    size_t second = records.find('\n', 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(records.find("http://second.example:80/", second), std::string::npos);
    // The last record stays without a line feed until the next one brings it.
    EXPECT_NE(records.back(), '\n');

    std::string extended = read(dir + "/extended.log");
    EXPECT_EQ(extended.substr(0, strlen(apache_legend)), apache_legend);
    EXPECT_EQ(extended[strlen(apache_legend)], '\n');
}

TEST_F(AccessLogFiles, ExistingLogGetsNoSecondLegend) {
    write(dir + "/access.log", std::string(access_legend) + "\nold record");
    sample_entry().Write();
    std::string native = read(dir + "/access.log");
    EXPECT_EQ(native.find('#', 1), std::string::npos);
    // The extra 1 is the line feed before "old record". The new record follows directly, separated
    // only by its own leading line feed.
    EXPECT_EQ(native.find("old record\n1700000000.123"), strlen(access_legend) + 1);
}

TEST_F(AccessLogFiles, SizeLimitRotatesUnderATimeStampedName) {
    LOG_SIZE_LIMIT = 300;  // the legend and two records pass it
    LogEntry e = sample_entry();
    e.Write();
    e.Write();
    e.url = "http://after.example:80/";
    e.Write();
    std::vector<std::string> files = names();
    ASSERT_EQ(files.size(), 2u);
    // The rotated name begins with digits, which sort before letters, so the current log comes
    // second.
    EXPECT_EQ(files[1], "access.log");
    ASSERT_EQ(files[0].size(), strlen("YYYYmmddHHMMSS-access.log"));
    // Four digits for the year and two each for month, day, hour, minute and second make 14
    // characters before the dash.
    EXPECT_EQ(files[0].substr(14), "-access.log");
    EXPECT_EQ(read(dir + "/" + files[0]).find("after.example"), std::string::npos);
    // Write leaves the end time it used in the entry, so the exact line can be built again from
    // it. The new file must hold a legend and this record alone.
    EXPECT_EQ(read(dir + "/access.log"), std::string(access_legend) + accesslog_native_line(e, e.end));
}

TEST_F(AccessLogFiles, RotationDeletesWhenOldLogsAreNotKept) {
    PROCESS_OLD_LOGS = 0;
    sample_entry().Write();
    sample_entry().apache_Write();
    logrotate();
    EXPECT_TRUE(names().empty());
    logrotate();  // nothing open: nothing happens
    // Rotation leaves no log open, so the next record has to create the file again.
    sample_entry().Write();
    EXPECT_EQ(names(), std::vector<std::string>{"access.log"});
}

TEST_F(AccessLogFiles, UnopenableLogCostsOnlyTheLine) {
    set(slogfile, dir + "/missing/access.log");
    sample_entry().Write();
    EXPECT_TRUE(names().empty());
}

TEST_F(AccessLogFiles, FeedHoldsTheHostsOfTheNativeLog) {
    LogEntry e = sample_entry();
    e.Write();
    e.url = "connect://tunnel.example:443/";
    e.Write();
    e.url = "-";  // a refused request names no URL
    e.Write();
    e.url = "ftp://files.example:21/pub/";
    e.Write();
    create_feedlog();
    // Scheme, port and path are removed and the record whose URL is "-" adds no line. Each host is
    // preceded by a line feed, so the feed has none at its end.
    EXPECT_EQ(read(orvfeed), "\nh.example\ntunnel.example\nfiles.example");
}

TEST_F(AccessLogFiles, FeedStopsAfterTenThousandAndOneHosts) {
    std::string log = access_legend;
    const char* hosts[] = {"a.example", "b.example", "c.example"};
    for (int i = 0; i < 20000; i++)
        log += std::string("\n1.000 1 10.0.0.1 TCP_MISS/200 10 GET http://") + hosts[i % 3] + ":80/ - DIRECT/x -";
    // The log is written directly in the native format, which avoids 20000 calls to Write.
    write(slogfile, log);
    create_feedlog();
    std::string feed = read(orvfeed);
    // Only three different hosts occur, so reaching 10001 lines shows that repeated hosts are
    // counted and written each time, not merged.
    EXPECT_EQ(std::count(feed.begin(), feed.end(), '\n'), 10001);
    EXPECT_EQ(feed.substr(0, 21), "\na.example\nb.example\n");
}

TEST_F(AccessLogFiles, FeedIsEmptyWithoutAnAccessLog) {
    // SetUp named an access log, but nothing has been written to it, so the file does not exist.
    create_feedlog();
    EXPECT_EQ(read(orvfeed), "");
    slogfile[0] = '\0';
    // Old content must be gone afterwards: with no log name set, the feed is still emptied rather
    // than left as it was.
    write(orvfeed, "stale");
    create_feedlog();
    EXPECT_EQ(read(orvfeed), "");
    orvfeed[0] = '\0';
    create_feedlog();  // no feed name: nothing to write
}

}  // namespace
