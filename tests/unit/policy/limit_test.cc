// The "limits" section built from the shipped description, on a clock of the
// test's own: refusals with their variables and log record, counting and the
// reset of ended windows, the rate put on the client socket, and what an edit
// of the section does to the counters.
#include "limit.h"
#include "connection.h"
#include "header.h"
#include "interface_test.h"
#include "log_capture.h"
#include "shipped_description.h"
#include "socket_link.h"
#include "xml.h"
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// The local time the rules see; each test sets it.
time_t test_now = 0;
time_t test_clock() { return test_now; }

// Today at this local hour and minute.
time_t local_time_at(int hour, int minute) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    return mktime(&local);
}

// One limit entry: `fields` first, so they win over the neutral values after
// them (the first element of a name is the one read).
std::string entry(const std::string& fields) {
    return "<limit>" + fields +
           "<enabled>true</enabled><comment/><ldap_profiles/><profiles/><action>limit</action><template/>"
           "<month active=\"false\">0,11</month><day_of_month active=\"false\">1,31</day_of_month>"
           "<weekday active=\"false\">0,6</weekday><hour active=\"false\">0,23</hour>"
           "<minute active=\"false\">0,59</minute><download_quota>0</download_quota><upload_quota>0</upload_quota>"
           "<max_requests>0</max_requests><transfer_rate>0</transfer_rate><recurring>true</recurring>"
           "<limit_flags/></limit>";
}

int never_interface(CONNECTION_T*) { return 0; }
int always_interface(CONNECTION_T*) { return 1; }

class LimitSectionTest : public ::testing::Test {
protected:
    std::unique_ptr<LimitSection> section;
    CONNECTION_T* connection = nullptr;
    SocketLink link;

    void SetUp() override {
        shipped_description();
        section = std::make_unique<LimitSection>();
        connection_interface_test_set(never_interface);
        connection = connection_new();
        connection->client = link.socket;
        std::string text = "GET http://limited.test/ HTTP/1.1\r\nHost: limited.test\r\n\r\n";
        connection->header = http_header_parse_request(&text[0]);
        test_now = local_time_at(12, 0);
        limits_clock_set(test_clock);
    }
    void TearDown() override {
        limits_clock_set(nullptr);
        connection_interface_test_set(nullptr);
        connection->client = nullptr;  // the link's
        http_header_free(connection->header);
        connection->header = nullptr;
        connection_free(connection);
    }
    void load(const std::string& entries, bool enabled = true) {
        std::string global = enabled ? "<enabled>true</enabled>" : "<enabled>false</enabled>";
        auto doc = document_from("<quorvanel><limits>" + global + entries + "</limits></quorvanel>");
        ASSERT_EQ(section->load(doc.get(), 1), 1);
    }
    // One request through both checks and the count, as the road runs it.
    bool request() {
        connection->variables.clear();
        connection->log_entry.filter_name = "-";
        bool refused = section->check_and_block(connection) || section->check_and_block(connection);
        section->update(connection);
        return refused;
    }
    uint64_t served(size_t rule = 0) { return section->rules_get().at(rule).counters.requests; }
};

}  // namespace

TEST_F(LimitSectionTest, RequestCountRefusesUntilTheSectionChanges) {
    load(entry("<max_requests>3</max_requests>"));
    for (int k = 0; k < 3; k++) EXPECT_FALSE(request()) << "request " << k + 1;
    for (int k = 0; k < 2; k++) {
        EXPECT_TRUE(request());
        EXPECT_EQ(connection->variables["FILTER"], "User Limits");
        EXPECT_EQ(connection->variables["REASON"], "Max Requests");
        EXPECT_EQ(connection->variables["LIMIT_TYPE"], "Max Requests");
        EXPECT_EQ(connection->log_entry.status, 403);
        EXPECT_EQ(connection->log_entry.filter_name, "limit-section");
        EXPECT_EQ(connection->log_entry.filter_reason, "max-requests restrictions");
    }
    // Any edit rebuilds the rules, and every counter starts again.
    load(entry("<max_requests>3</max_requests><comment>edited</comment>"));
    EXPECT_EQ(served(), 0u);
    EXPECT_FALSE(request());
}

TEST_F(LimitSectionTest, TimeBlockRefusesInsideItsHoursOnly) {
    load(entry("<action>block</action><hour active=\"true\">12,13</hour>"));
    LogCapture lines;
    EXPECT_TRUE(request());
    EXPECT_EQ(connection->variables["REASON"], "Time Limits");
    EXPECT_EQ(connection->log_entry.filter_reason, "time limit restrictions");
    EXPECT_EQ(lines.count("blocked: time limit restrictions"), 1);
    test_now = local_time_at(13, 59);
    EXPECT_TRUE(request());
    test_now = local_time_at(14, 0);
    EXPECT_FALSE(request());
}

TEST_F(LimitSectionTest, EndedWindowLetsRequestsThroughAgain) {
    load(entry("<max_requests>2</max_requests><hour active=\"true\">9,17</hour>"));
    EXPECT_FALSE(request());
    EXPECT_FALSE(request());
    EXPECT_TRUE(request());
    section->reset();  // still inside the window: the counters stay
    EXPECT_TRUE(request());
    test_now = local_time_at(18, 0);
    limits_reset(nullptr);  // the timer's call sees the global section only
    EXPECT_EQ(served(), 4u);
    section->reset();
    EXPECT_EQ(served(), 0u);
    test_now = local_time_at(9, 0);
    EXPECT_FALSE(request());
}

TEST_F(LimitSectionTest, BypassInterfaceAndDisabledSectionAreNeverCounted) {
    struct Case {
        const char* what;
        bool enabled;
        uint32_t bypass;
        interface_test_fn interface;
    } cases[] = {
        {"bypass bit", true, BYPASS_LIMITS, never_interface},
        {"web interface", true, 0, always_interface},
        {"section off", false, 0, never_interface},
    };
    for (const Case& c : cases) {
        load(entry("<max_requests>1</max_requests><download_quota>10</download_quota>"), c.enabled);
        connection->bypass = c.bypass;
        connection_interface_test_set(c.interface);
        connection->bytes_in = 100;
        for (int k = 0; k < 3; k++) EXPECT_FALSE(request()) << c.what;
        EXPECT_EQ(connection->transfer_allowance, -1) << c.what;
        EXPECT_EQ(served(), 0u) << c.what;
        EXPECT_EQ(section->rules_get().at(0).counters.downloaded, 0u) << c.what;
    }
}

TEST_F(LimitSectionTest, ConnectionEndingWithoutRequestIsNotCounted) {
    load(entry("<max_requests>1</max_requests>"));
    HEADER* parsed = connection->header;
    connection->header = nullptr;  // a probe, or the end of a keep-alive wait
    connection->log_entry.status = 408;
    section->update(connection);
    section->update(connection);
    connection->header = parsed;
    EXPECT_EQ(served(), 0u);
    EXPECT_FALSE(request());
    EXPECT_TRUE(request());
}

TEST_F(LimitSectionTest, AllowancesAndRateGoOnTheConnection) {
    load(
        entry("<download_quota>6G</download_quota><upload_quota>1K</upload_quota><transfer_rate>5000</transfer_rate>") +
        entry("<download_quota>100M</download_quota><transfer_rate>10000</transfer_rate>"
              "<limit_flags>cached</limit_flags>"));
    EXPECT_FALSE(section->check_and_block(connection));
    EXPECT_EQ(connection->transfer_allowance, 100 * 1024 * 1024);
    EXPECT_EQ(connection->variables["DOWNLOADLIMIT"], "104857600");
    EXPECT_EQ(connection->upload_limit, 1024);
    EXPECT_EQ(connection->variables["UPLOADLIMIT"], "1024");
    EXPECT_TRUE(connection->flags & CONN_LIMIT_CACHED);
    ASSERT_NE(link.socket->write_group, nullptr);
    EXPECT_EQ(link.socket->write_group->rate, 5000u);
    EXPECT_EQ(link.socket->write_group->count, 1);  // the socket's own: no reference leaks
    EXPECT_EQ(link.socket->read_group, nullptr);

    // Past 4 GiB the remaining allowance is not cut to 32 bits.
    connection->bytes_in = 5ull << 30;
    load(entry("<download_quota>10G</download_quota>"));
    section->update(connection);
    EXPECT_FALSE(section->check_and_block(connection));
    EXPECT_EQ(connection->transfer_allowance, int64_t(5) << 30);
}

TEST_F(LimitSectionTest, RateIsClearedWhenNoRuleSetsOne) {
    load(entry("<profiles>slow</profiles><transfer_rate>3</transfer_rate>"));
    connection->profiles = StringList("slow", ',');
    EXPECT_FALSE(section->check_and_block(connection));
    ASSERT_NE(link.socket->write_group, nullptr);
    EXPECT_EQ(link.socket->write_group->rate, 3u);  // a rate below 10 is honoured
    connection->profiles.clear();
    EXPECT_FALSE(section->check_and_block(connection));
    EXPECT_EQ(link.socket->write_group, nullptr);
}

TEST_F(LimitSectionTest, SharedRateIsOneLimiterForEveryConnection) {
    load(entry("<transfer_rate>8000</transfer_rate><limit_flags>sharedrate</limit_flags>"));
    SocketLink other;
    CONNECTION_T* second = connection_new();
    second->client = other.socket;
    EXPECT_FALSE(section->check_and_block(connection));
    EXPECT_FALSE(section->check_and_block(second));
    ASSERT_NE(link.socket->write_group, nullptr);
    EXPECT_EQ(link.socket->write_group, other.socket->write_group);
    EXPECT_EQ(link.socket->write_group->count, 3);  // the rule and two sockets
    LimitGroup* shared = link.socket->write_group;
    link.socket->SetRate(nullptr, nullptr);
    load(entry(""));  // the rule goes; the last socket still holds the limiter
    EXPECT_EQ(shared->count, 1);
    second->client = nullptr;
    connection_free(second);
}
