// The groups of the global and the access-rule statistics, and the process
// figures the global object shows (sizes from a statm file, CPU time).
#include "filebuf.h"
#include "global.h"
#include "log_capture.h"
#include "stat_figures.h"
#include "stats.h"
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <shared_mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Delete runs with atomlock held, and the object is freed only when Delete returns true, so a
// StatsPtr gives up one hold and does not assume that it is the last.
struct Release {
    void operator()(Stats* stats) const {
        std::lock_guard<std::mutex> guard(atomlock);
        if (stats->Delete()) delete stats;
    }
};
using StatsPtr = std::unique_ptr<Stats, Release>;

struct GroupShape {
    std::string name;
    int type;
    std::vector<std::string> counters;
    int limit;
};

// Copies what the test compares into plain values, holding each group's lock only while that group
// is read. The prune mode is not part of the shape: it is checked here, since oldest-first is
// expected of every group, limited or not.
std::vector<GroupShape> shape_of(const Stats& stats) {
    std::vector<GroupShape> shape;
    for (const StatGroup& group : stats.groups) {
        std::shared_lock<ShardLock> guard(group.lock);
        GroupShape g{group.name, group.type, {}, group.limit};
        for (const StatCounter& counter : group.counters) g.counters.push_back(counter.name);
        shape.push_back(g);
        EXPECT_EQ(group.limit_mode, STAT_PRUNE_OLDEST) << group.name;
    }
    return shape;
}

// The sizes are compared first because the loop indexes both lists by position. A failed ASSERT_EQ
// returns from this helper only, and the calling test carries on.
void expect_shape(const Stats& stats, const std::vector<GroupShape>& expected) {
    std::vector<GroupShape> shape = shape_of(stats);
    ASSERT_EQ(shape.size(), expected.size());
    for (size_t i = 0; i < shape.size(); i++) {
        EXPECT_EQ(shape[i].name, expected[i].name) << i;
        EXPECT_EQ(shape[i].type, expected[i].type) << expected[i].name;
        EXPECT_EQ(shape[i].counters, expected[i].counters) << expected[i].name;
        EXPECT_EQ(shape[i].limit, expected[i].limit) << expected[i].name;
    }
}

const std::vector<std::string> HIT_MISS = {"hit", "miss"};
const std::vector<std::string> REQUESTS = {"HTTP requests", "FTP requests", "CONNECT requests"};

// A statm file of the test's own, read in place of /proc/self/statm.
class StatmSource : public ::testing::Test {
protected:
    std::string path;

    // mkstemp replaces the X characters in place, so the pattern has to be a writable array. It
    // also creates the file; the descriptor is closed at once because write() opens the file again
    // by name.
    void SetUp() override {
        char pattern[] = "/tmp/quorvanel-statm-XXXXXX";
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        path = pattern;
    }
    // The source setting outlives the fixture, so it is cleared before the file goes away.
    // Otherwise a later test would look for figures in a file that is gone.
    void TearDown() override {
        statm_source_set(nullptr);
        unlink(path.c_str());
    }
    // Opening with "w" drops the earlier content, so a test can write several times. fclose
    // flushes the text before the source is set, which means a load finds the whole line.
    void write(const char* text) {
        FILE* file = fopen(path.c_str(), "w");
        fputs(text, file);
        fclose(file);
        statm_source_set(path.c_str());
    }
};

}  // namespace

TEST(GlobalStats, ElevenGroupsInOrderTheOnDemandOnesEmptyAndBounded) {
    StatsPtr stats(new Stats);
    globalstats_groups_add(*stats);
    expect_shape(*stats, {
                             {"system",
                              STATGROUP_VALUES,
                              {"user time", "system time", "memory resident", "memory size", "memory shared",
                               "minor pagefaults", "major pagefaults"},
                              0},
                             {"requests", STATGROUP_VALUES, REQUESTS, 0},
                             {"network",
                              STATGROUP_VALUES,
                              {"successful connections", "failed connections", "DNS failures", "bytes in", "bytes out"},
                              0},
                             {"DNS cache", STATGROUP_SHARES, HIT_MISS, 0},
                             {"cache", STATGROUP_SHARES, HIT_MISS, 0},
                             {"cache refresh", STATGROUP_SHARES, HIT_MISS, 0},
                             {"connection pool", STATGROUP_SHARES, HIT_MISS, 0},
                             {"hosts", STATGROUP_SHARES, {}, 100},
                             {"mimes", STATGROUP_SHARES, {}, 100},
                             {"users", STATGROUP_SHARES, {}, 100},
                             {"ip addresses", STATGROUP_SHARES, {}, 100},
                         });
    // The shape holds no counter flags, so a sample is checked here. The process figures carry
    // STAT_CALLBACK because a function supplies them when they are read; "bytes out" is a plain
    // STAT_SIZE that the program counts up itself.
    struct Kind {
        const char* group;
        const char* counter;
        int flags;
    };
    for (const Kind& k :
         {Kind{"system", "user time", STAT_TEXT | STAT_CALLBACK},
          Kind{"system", "memory size", STAT_SIZE | STAT_CALLBACK},
          Kind{"system", "major pagefaults", STAT_COUNT | STAT_CALLBACK}, Kind{"network", "DNS failures", STAT_COUNT},
          Kind{"network", "bytes out", STAT_SIZE}, Kind{"cache", "miss", STAT_COUNT}}) {
        const StatGroup* group = stats->group_find(k.group);
        for (const StatCounter& counter : group->counters)
            if (counter.name == k.counter) {
                EXPECT_EQ(counter.flags, k.flags) << k.counter;
            }
    }

    // The page: eleven group heads in that order; the rendering of the
    // process figures does not fail.
    Filebuf page;
    stats->Display(&page);
    std::string html(page.data, page.size);
    // Captures the text of each group head up to the next tag. The iterator walks the page from
    // front to back, so the comparison below checks the order of the groups as well as their
    // number.
    std::regex head("class=\"listhead\" colspan=\"2\">([^<]*)<");
    std::vector<std::string> heads;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), head); it != std::sregex_iterator(); ++it)
        heads.push_back((*it)[1]);
    EXPECT_EQ(heads, (std::vector<std::string>{"system", "requests", "network", "DNS cache", "cache", "cache refresh",
                                               "connection pool", "hosts", "mimes", "users", "ip addresses"}));
    // The process's own CPU time is not known in advance, so only its form is checked: hours,
    // minutes, seconds and hundredths, two digits each.
    EXPECT_TRUE(std::regex_search(html, std::regex("user time</td><td>[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{2}<")));
}

// Groups without a limit keep their counters as set up and count without
// their mutexes; the bounded on-demand groups, which add and drop counters,
// stay under them.
TEST(GlobalStats, TheUnboundedGroupsOfBothObjectsAreFixed) {
    // Seven of the eleven global groups and three of the five rule groups have limit 0 and must be
    // fixed. The others are bounded at 100 and must not be, since a fixed group would refuse the
    // names they gather while running.
    StatsPtr global_stats(new Stats);
    globalstats_groups_add(*global_stats);
    StatsPtr rule_stats(userstats_init());
    for (const Stats* stats : {global_stats.get(), rule_stats.get()})
        for (const StatGroup& group : stats->groups) EXPECT_EQ(group.fixed(), group.limit == 0) << group.name;
}

// The global record is shared by the whole process, so this test reads it in place and does not
// release it. A second run that added again would show up as more than 11 groups or more than 7
// system counters.
TEST(GlobalStats, InitFillsTheGlobalRecordOnceHoweverOftenItRuns) {
    globalstats_init();
    globalstats_init();
    EXPECT_EQ(global->stats.groups.size(), 11u);
    EXPECT_EQ(global->stats.group_find("system")->counters.size(), 7u);
}

TEST(RuleStats, FiveGroupsWithoutUsersOrAddresses) {
    StatsPtr stats(userstats_init());
    // The object comes with one hold already counted, which is the one that the StatsPtr gives up
    // at the end.
    EXPECT_EQ(stats->count, 1);
    expect_shape(*stats, {
                             {"requests", STATGROUP_VALUES, REQUESTS, 0},
                             {"cache", STATGROUP_SHARES, HIT_MISS, 0},
                             {"cache refresh", STATGROUP_SHARES, HIT_MISS, 0},
                             {"hosts", STATGROUP_SHARES, {}, 100},
                             {"mimes", STATGROUP_SHARES, {}, 100},
                         });
}

// The fields are size, resident, share, text, lib and data, in pages, followed by one that is not
// checked. With 4096-byte pages the 10 in front becomes 40960 bytes. The single-figure functions
// must agree with the full load.
TEST_F(StatmSource, SizesArePagesOfTheStatmLine) {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    write("10 5 3 1 0 2 0\n");
    statm_t figures{};
    ASSERT_TRUE(statm_load(&figures));
    EXPECT_EQ(figures.size, 10 * page);
    EXPECT_EQ(figures.resident, 5 * page);
    EXPECT_EQ(figures.share, 3 * page);
    EXPECT_EQ(figures.text, 1 * page);
    EXPECT_EQ(figures.lib, 0u);
    EXPECT_EQ(figures.data, 2 * page);
    EXPECT_EQ(stat_size(), 10 * page);
    EXPECT_EQ(stat_resident(), 5 * page);
    EXPECT_EQ(stat_share(), 3 * page);
}

// A file that cannot be opened or is empty fails with one log line. One that can be read but does
// not parse, by too few fields or by letters for numbers, fails silently.
TEST_F(StatmSource, AnUnreadableFileGivesNoFigures) {
    struct Case {
        const char* content;  // nullptr: the file is missing
        const char* logged;   // nullptr: nothing
    };
    const Case cases[] = {
        {nullptr, "failed to open "},
        {"", "failed to read from "},
        {"1 2 3\n", nullptr},
        {"a b c d e f g\n", nullptr},
    };
    for (const Case& c : cases) {
        // A capture per case, so that the count below sees the lines of this case alone.
        LogCapture lines;
        if (c.content) {
            write(c.content);
        } else {
            statm_source_set((path + ".missing").c_str());
        }
        statm_t figures{};
        EXPECT_FALSE(statm_load(&figures)) << (c.content ? c.content : "missing");
        if (c.logged) EXPECT_EQ(lines.count(c.logged), 1) << lines.all();
        else EXPECT_EQ(lines.all(), "");
    }
}

// Each of the three size figures loads the file for itself while the page is rendered, hence three
// log lines for one Display. A failed load turns into 0 bytes and the row is still shown.
TEST_F(StatmSource, AMissingFileShowsZeroSizesAndLogsOncePerFigure) {
    statm_source_set((path + ".missing").c_str());
    LogCapture lines;
    StatsPtr stats(new Stats);
    globalstats_groups_add(*stats);
    Filebuf page;
    stats->Display(&page);
    std::string html(page.data, page.size);
    for (const char* figure : {"memory resident", "memory size", "memory shared"})
        EXPECT_NE(html.find(std::string(figure) + "</td><td>0.0 B</td>"), std::string::npos) << figure;
    EXPECT_EQ(lines.count("failed to open "), 3);
}

TEST(ProcessFigures, CpuTimeAndFaultsComeFromTheUsageTotals) {
    rusage_update();
    EXPECT_GT(stat_minflt(), 0u) << "a running test process has touched new pages";
    // The total is read under its mutex and before stat_majflt is called. A process's major faults
    // only grow, so the earlier reading is a lower bound for the later one, even if a fault
    // happens in between.
    RUSAGE_TOTALS* totals = rusage_totals();
    pthread_mutex_lock(&totals->mutex);
    unsigned major = (unsigned)totals->major_faults;
    pthread_mutex_unlock(&totals->mutex);
    EXPECT_GE(stat_majflt(), major);
    for (char* (*figure)() : {stat_usertime, stat_systime}) {
        char* text = figure();
        EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{2}"))) << text;
        // The figure functions return heap text that belongs to the caller.
        free(text);
    }
}
