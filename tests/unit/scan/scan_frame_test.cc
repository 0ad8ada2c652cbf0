// The scanners' shared decisions: which rule applies to a request's profile
// lists and bypass bits, which template a block sends, and the pool of clamd
// sessions handing out its newest and dropping the expired.
#include "scan_frame.h"
#include "clamav_pool.h"
#include "connection.h"
#include "socket.h"
#include "templates.h"
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

struct Rule {
    ScanRuleMatch lists;
    const char* name;
    ScanRuleMatch match() const { return lists; }
};

StringList list_of(const char* text) {
    StringList list;
    list.parse(text, ',');
    return list;
}

TEST(ScanRuleFind, ProfilesBypassAndOrder) {
    StringList none, staff = list_of("staff"), guests = list_of("guests");
    std::vector<Rule> rules = {
        {{0, false, nullptr, &none}, "disabled"},
        {{1, true, &staff, &none}, "directory staff"},
        {{1, false, &staff, &guests}, "guests, directory lists ignored"},
        {{1, false, nullptr, &none}, "everyone"},
    };
    struct Case {
        const char* profiles;
        const char* ldap_profiles;
        uint32_t bypass;
        int section_enabled;
        const char* chosen;  // null: no rule
    } cases[] = {
        {"", "", 0, 1, "everyone"},
        {"", "staff", 0, 1, "directory staff"},
        {"guests", "", 0, 1, "guests, directory lists ignored"},
        {"guests", "staff", 0, 1, "directory staff"},
        {"guests", "staff", BYPASS_ANTIVIRUS, 1, nullptr},
        {"", "", 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        CONNECTION_T connection;
        connection.profiles = list_of(c.profiles);
        connection.ldap_profiles = list_of(c.ldap_profiles);
        connection.bypass = c.bypass;
        const Rule* rule = scan_rule_find(rules, c.section_enabled, &connection);
        if (!c.chosen) EXPECT_EQ(rule, nullptr) << c.profiles << "/" << c.ldap_profiles;
        else EXPECT_STREQ(rule ? rule->name : "none", c.chosen) << c.profiles << "/" << c.ldap_profiles;
    }
}

TEST(ScanTemplate, RuleThenSectionThenBuiltIn) {
    EXPECT_EQ(scan_template_choose("mine", "section"), "mine");
    EXPECT_EQ(scan_template_choose("", "section"), "section");
    EXPECT_EQ(scan_template_choose("", ""), "virus");
}

TEST(ScanTempfile, PatternFitsAnyDirectory) {
    std::string deep(300, 'd');
    EXPECT_EQ(scan_tempfile_pattern("/" + deep), "/" + deep + "/qvXXXXXX");
    EXPECT_EQ(scan_tempfile_pattern(""), "/qvXXXXXX");
}

TEST(ClamavPool, CapacityAndExpiry) {
    EXPECT_EQ(clamav_pool_capacity(16384), 1638u);
    EXPECT_EQ(clamav_pool_capacity(9), 0u);
    EXPECT_FALSE(clamav_pool_expired(1000, 1059));
    EXPECT_TRUE(clamav_pool_expired(1000, 1060));
}

Socket* socket_end() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return nullptr;
    close(pair[1]);
    return new Socket(pair[0]);
}

TEST(ClamavPool, HandsOutTheNewestFirst) {
    ClamavPool pool;
    Socket* older = socket_end();
    Socket* newer = socket_end();
    pool.Add(older);
    pool.Add(newer);
    pool.Add(nullptr);
    EXPECT_EQ(pool.size(), 2u);
    Socket* first = pool.Find();
    EXPECT_EQ(first, newer);
    delete first;
    pool.Clean(0);  // nothing has been idle for a minute
    EXPECT_EQ(pool.size(), 1u);
    pool.Clean(1);
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.Find(), nullptr);
}

// Only a verdict counts as a scan done (so that the stored object may be
// marked clean), and only a virus answers the request with the block page.
TEST(ScanVerdict, FailureCleanAndVirus) {
    TemplateSection* saved = template_section;
    template_section = nullptr;  // the page itself is not under test
    struct Case {
        ScanVerdict verdict;
        int answered;
        uint32_t flag;
        const char* reason;
        int status;
    } cases[] = {
        {SCAN_ERROR, 0, CONN_SCAN_FAILED, "-", 0},
        {SCAN_CLEAN, 0, CONN_SCANNED, "-", 0},
        {SCAN_VIRUS, 1, CONN_SCANNED, "EICAR-Test", 403},
    };
    for (const Case& c : cases) {
        CONNECTION_T connection;
        ScanReply reply;
        reply.verdict = c.verdict;
        if (c.verdict == SCAN_VIRUS) reply.virus = "EICAR-Test";
        EXPECT_EQ(scan_verdict_apply(&connection, reply, "virus", "clean", {"Test", "test", nullptr, false, true}),
                  c.answered);
        EXPECT_EQ(connection.flags & (CONN_SCANNED | CONN_SCAN_FAILED), c.flag) << c.verdict;
        EXPECT_EQ(connection.log_entry.filter_reason, c.reason) << c.verdict;
        EXPECT_EQ(connection.log_entry.status, c.status) << c.verdict;
        EXPECT_EQ(connection.variables.count("VIRUSNAME"), c.verdict == SCAN_VIRUS ? 1u : 0u) << c.verdict;
    }
    template_section = saved;
}

// A daemon that answers gives its line, line end kept; one that has gone
// gives none.
TEST(ScanReplyLine, ALineOrNone) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::unique_ptr<Socket> socket = scan_daemon_socket(pair[0], 5);
    char line[64];
    ASSERT_EQ(write(pair[1], "220 clean\n", 10), 10);
    ASSERT_TRUE(scan_reply_line(socket.get(), "Test", line, sizeof line, 5));
    EXPECT_STREQ(line, "220 clean\n");
    close(pair[1]);
    EXPECT_FALSE(scan_reply_line(socket.get(), "Test", line, sizeof line, 5));
}

// A rule's read timeout of 0 or -1 is no limit: the daemons then have the
// minute the scanners wait of their own, never a second; a positive one
// stands as it is, on either side of that minute.
TEST(ScanTimeout, ARuleWithoutALimitLeavesTheScannersOwnWait) {
    const struct {
        int rule;
        int wait;
    } cases[] = {{-1, 60}, {0, 60}, {1, 1}, {5, 5}, {59, 59}, {61, 61}, {600, 600}};
    for (const auto& c : cases) {
        CONNECTION_T connection;
        connection.timeout = c.rule;
        EXPECT_EQ(scan_timeout(&connection), c.wait) << c.rule;
    }
}

// Under a rule without a limit a daemon that takes longer than a second to
// give its verdict is still heard, on a socket bounded to that wait.
TEST(ScanReplyLine, ALateLineUnderARuleWithoutALimit) {
    CONNECTION_T connection;
    connection.timeout = -1;
    int wait = scan_timeout(&connection);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::unique_ptr<Socket> socket = scan_daemon_socket(pair[0], wait);
    std::thread daemon([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the daemon's scan
        EXPECT_EQ(write(pair[1], "230 infected\n", 13), 13);
    });
    char line[64];
    EXPECT_TRUE(scan_reply_line(socket.get(), "Test", line, sizeof line, wait));
    EXPECT_STREQ(line, "230 infected\n");
    daemon.join();
    close(pair[1]);
}

}  // namespace
