// The statistics model: counting and its 32-bit wrap, the dropping of a
// counter when a limited group is full, value texts, the HTML rendering, and
// counting, adding and rendering from several threads at once.
#include "stats.h"
#include "fatal_death.h"
#include "filebuf.h"
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <sys/time.h>
#include <thread>
#include <vector>

namespace {

// An object released as its last holder would release it.
struct Release {
    void operator()(Stats* stats) const {
        std::lock_guard<std::mutex> guard(atomlock);
        if (stats->Delete()) delete stats;
    }
};
using StatsPtr = std::unique_ptr<Stats, Release>;

StatsPtr stats_new() { return StatsPtr(new Stats); }

// The page is copied by its size, so the text does not depend on a terminating zero in the buffer.
std::string rendered(const Stats& stats) {
    Filebuf page;
    stats.Display(&page);
    return std::string(page.data, page.size);
}

// Get returns heap text that the caller must free; the copy lets the tests compare it without
// minding that.
std::string text_of(const StatCounter& counter) {
    char* text = counter.Get();
    std::string copy = text;
    free(text);
    return copy;
}

// Makes a counter outside any group with a chosen value and time of last change, so the choice of
// a victim can be tested without the clock.
StatCounter counter_at(const char* name, uint32_t value, time_t seconds, suseconds_t microseconds) {
    StatCounter counter;
    counter.flags = STAT_COUNT;
    counter.name = name;
    counter.value = value;
    struct timeval last {};
    last.tv_sec = seconds;
    last.tv_usec = microseconds;
    counter.last = last;
    return counter;
}

// Copies the names under the shared lock, so it may run while other threads add and drop counters.
// The caller must not hold the group's lock exclusively, or this would block for good.
std::vector<std::string> names_of(const StatGroup& group) {
    std::shared_lock<ShardLock> guard(group.lock);
    std::vector<std::string> names;
    for (const StatCounter& counter : group.counters) names.push_back(counter.name);
    return names;
}

// The text is a heap copy, not a literal, because text_of frees what it gets from the counter.
char* text_seven() { return strdup("seven"); }
unsigned int number_seven() { return 7; }

}  // namespace

// Seconds decide before microseconds: 10.999999 is older than 20.000000. Among equals the lowest
// position wins, so of two counters with value 2 the one at position 1 goes, although the later
// one has an older stamp. An empty list also gives 0, which is then no valid position, so a caller
// has to know that there is a counter to drop.
TEST(StatPrune, VictimIsTheOldestOrSmallestAndTiesGoToTheEarliest) {
    struct Case {
        const char* what;
        std::vector<StatCounter> counters;
        int mode;
        size_t victim;
    };
    const Case cases[] = {
        {"oldest by seconds",
         {counter_at("a", 1, 20, 0), counter_at("b", 9, 10, 999999), counter_at("c", 0, 30, 0)},
         STAT_PRUNE_OLDEST,
         1},
        {"oldest by microseconds", {counter_at("a", 1, 10, 5), counter_at("b", 1, 10, 4)}, STAT_PRUNE_OLDEST, 1},
        {"equal times: the earliest", {counter_at("a", 1, 10, 4), counter_at("b", 1, 10, 4)}, STAT_PRUNE_OLDEST, 0},
        {"never changed goes first", {counter_at("a", 1, 10, 0), counter_at("b", 0, 0, 0)}, STAT_PRUNE_OLDEST, 1},
        {"any mode but smallest is oldest", {counter_at("a", 0, 20, 0), counter_at("b", 5, 10, 0)}, 7, 1},
        {"smallest",
         {counter_at("a", 5, 1, 0), counter_at("b", 2, 9, 0), counter_at("c", 3, 0, 0)},
         STAT_PRUNE_SMALLEST,
         1},
        {"equal smallest: the earliest",
         {counter_at("a", 5, 1, 0), counter_at("b", 2, 9, 0), counter_at("c", 2, 0, 0)},
         STAT_PRUNE_SMALLEST,
         1},
        {"no counters", {}, STAT_PRUNE_OLDEST, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(stat_prune_victim(c.counters, c.mode), c.victim) << c.what;
}

// A limit of 100 lets the group hold 99 counters, so 99 adds fill it without a drop and the next
// new name must push one out.
TEST(StatGroup, AFullLimitedGroupDropsOneCounterBeforeItTakesANewOne) {
    struct Case {
        int mode;
        size_t dropped;  // position among the 99
    };
    for (const Case& c : {Case{STAT_PRUNE_OLDEST, 41}, Case{STAT_PRUNE_SMALLEST, 17}}) {
        StatGroup group("hosts", STATGROUP_SHARES);
        group.Limit(100, c.mode);
        for (int i = 0; i < 99; i++) ASSERT_TRUE(group.Add("h" + std::to_string(i), STAT_COUNT));
        for (int i = 0; i < 99; i++) group.Increment("h" + std::to_string(i), 10);
        {
            // Counter 41 was changed least recently, counter 17 holds the smallest value.
            std::lock_guard<ShardLock> guard(group.lock);
            // Real stamps could be equal or depend on the speed of the run, so they are
            // overwritten: 99.999999 is one microsecond older than 100.000000. Each mode now has
            // exactly one possible victim, and the two modes have different ones.
            for (StatCounter& counter : group.counters) counter.last = timeval{100, 0};
            group.counters[41].last = timeval{99, 999999};
            group.counters[17].value = 9;
        }
        // This is 99 times 10, or 990. Setting the value of counter 17 to 9 directly does not
        // touch the total.
        uint32_t total = group.total;

        EXPECT_FALSE(group.Add("h5", STAT_COUNT)) << "an existing name neither adds nor drops";
        EXPECT_EQ(names_of(group).size(), 99u);

        ASSERT_TRUE(group.Add("new", STAT_COUNT));
        std::vector<std::string> names = names_of(group);
        EXPECT_EQ(names.size(), 99u);
        EXPECT_EQ(names.back(), "new");
        EXPECT_EQ(std::count(names.begin(), names.end(), "h" + std::to_string(c.dropped)), 0) << c.mode;
        EXPECT_EQ(group.total, total) << "the total keeps a dropped counter's amounts";
    }
}

// A limit n keeps n - 1 counters but at least one: 1 and 2 both keep one, and 3 keeps two. A limit
// of 0 means no bound. None of these counters has ever been changed, so their stamps are all zero,
// the tie goes to the earliest, and "a", "b" and so on leave in the order they came.
TEST(StatGroup, SmallLimitsKeepOneCounterAndNoLimitKeepsAll) {
    struct Case {
        int limit;
        size_t kept;
    };
    for (const Case& c : {Case{0, 5}, Case{1, 1}, Case{2, 1}, Case{3, 2}, Case{100, 5}}) {
        StatGroup group("g", STATGROUP_VALUES);
        group.Limit(c.limit, STAT_PRUNE_OLDEST);
        for (const char* name : {"a", "b", "c", "d", "e"}) group.Add(name, STAT_COUNT);
        EXPECT_EQ(names_of(group).size(), c.kept) << "limit " << c.limit;
        EXPECT_EQ(names_of(group).back(), "e") << "the newest is always kept";
    }
}

TEST(StatGroup, CountersWithFunctionsNeedTheMatchingKindOfValue) {
    struct Case {
        bool text;  // a text function, else a number function
        int flags;
        bool added;
    };
    const Case cases[] = {
        {true, STAT_TEXT, true},   {true, STAT_COUNT, false}, {true, STAT_SIZE, false},
        {false, STAT_COUNT, true}, {false, STAT_SIZE, true},  {false, STAT_TEXT, false},
    };
    for (const Case& c : cases) {
        StatGroup group("system", STATGROUP_VALUES);
        // The type of the function picks the overload of Add. That overload refuses flags that its
        // function cannot serve, and a refused counter must not be left in the group.
        bool added = c.text ? group.Add("x", text_seven, c.flags) : group.Add("x", number_seven, c.flags);
        EXPECT_EQ(added, c.added) << c.text << " " << c.flags;
        EXPECT_EQ(names_of(group).size(), c.added ? 1u : 0u);
        if (added) {
            // Add sets STAT_CALLBACK itself; the caller passes only the kind of value. The number
            // 7 is then shown as "7" for a count and as "7.0 B" for a size.
            EXPECT_EQ(group.counters[0].flags, c.flags | STAT_CALLBACK);
            EXPECT_EQ(text_of(group.counters[0]), c.text ? "seven" : c.flags == STAT_SIZE ? "7.0 B" : "7");
        }
    }
}

// The unit changes at 1024: 1023 is still shown in bytes, 2048 is 2.0 KB, and 3 << 20, or 3145728,
// is 3.0 MB. The largest count must print as unsigned, not as -1.
TEST(StatCounter, ValueTextFollowsTheKindOfValue) {
    struct Case {
        int flags;
        uint32_t value;
        const char* text;
    };
    const Case cases[] = {
        {STAT_COUNT, 0, "0"},        {STAT_COUNT, 4294967295u, "4294967295"}, {STAT_SIZE, 1023, "1023.0 B"},
        {STAT_SIZE, 2048, "2.0 KB"}, {STAT_SIZE, 3u << 20, "3.0 MB"},
    };
    for (const Case& c : cases) {
        StatCounter counter;
        counter.flags = c.flags;
        counter.value = c.value;
        EXPECT_EQ(text_of(counter), c.text);
    }
}

// A counter must have exactly one kind of value. STAT_TEXT alone is fatal too, because text can
// only come from a function and this counter has none.
TEST(StatCounterDeathTest, AnUnknownKindOfValueIsFatal) {
    for (int flags : {0, STAT_COUNT | STAT_SIZE, STAT_CALLBACK, STAT_TEXT}) {
        StatCounter counter;
        counter.flags = flags;
        EXPECT_FATAL("stat_group", "StatCounter::Get", free(counter.Get())) << flags;
    }
}

// Counting a name that is not there returns 0 and adding to a missing group returns false, so
// callers need no check beforehand. A 0 can therefore also mean that nothing was counted.
TEST(Stats, CountingAMissingGroupOrCounterChangesNothing) {
    StatsPtr stats = stats_new();
    stats->AddGroup("cache", STATGROUP_SHARES);
    stats->AddCounter("cache", "hit", STAT_COUNT);
    EXPECT_FALSE(stats->AddCounter("nowhere", "hit", STAT_COUNT));
    EXPECT_EQ(stats->Increment("cache", "absent"), 0u);
    EXPECT_EQ(stats->Increment("nowhere", "hit"), 0u);
    EXPECT_EQ(stats->Decrement("cache", "absent", 5), 0u);
    stats->Limit("nowhere", 3, STAT_PRUNE_OLDEST);
    // The failed counts must not have reached the total either, or the shares of the group would
    // come out too small.
    EXPECT_EQ(stats->group_find("cache")->total, 0u);
    EXPECT_EQ(stats->Increment("cache", "hit", 3), 3u);
    EXPECT_EQ(stats->Value("cache", "hit"), 3u);
    EXPECT_EQ(stats->Value("cache", "absent"), 0u);
}

// Value and total wrap separately modulo 2^32. Taking 1 from 0 gives 4294967295 in both, and
// adding 1 brings both back to 0. Then "miss" goes to 4294967295, and adding 2 leaves 1 in the
// counter and in the total.
TEST(Stats, CountsAre32BitsAndWrap) {
    StatsPtr stats = stats_new();
    stats->AddGroup("cache", STATGROUP_SHARES);
    stats->AddCounter("cache", "hit", STAT_COUNT);
    stats->AddCounter("cache", "miss", STAT_COUNT);
    const StatGroup* group = stats->group_find("cache");

    EXPECT_EQ(stats->Decrement("cache", "hit"), 4294967295u);
    EXPECT_EQ(group->total, 4294967295u);
    EXPECT_EQ(stats->Increment("cache", "hit"), 0u);
    EXPECT_EQ(stats->Increment("cache", "miss", 4294967295u), 4294967295u);
    EXPECT_EQ(stats->Increment("cache", "miss", 2), 1u);
    EXPECT_EQ(group->total, 1u);
}

TEST(Stats, AChangeStampsTheCounterAndTheGroup) {
    StatsPtr stats = stats_new();
    stats->AddGroup("hosts", STATGROUP_SHARES);
    stats->AddCounter("hosts", "a.test", STAT_COUNT);
    const StatGroup* group = stats->group_find("hosts");
    EXPECT_EQ(group->counters[0].last.load().tv_sec, 0) << "zero until the first change";
    stats->Increment("hosts", "a.test");
    EXPECT_NE(group->counters[0].last.load().tv_sec, 0);
    // Counter and group must carry the same stamp down to the microsecond, so one reading of the
    // clock has to serve both. Two readings could differ.
    EXPECT_EQ(group->last.load().tv_sec, group->counters[0].last.load().tv_sec);
    EXPECT_EQ(group->last.load().tv_usec, group->counters[0].last.load().tv_usec);
}

// Counting a host or type adds its counter the first time and counts it
// every time, also in a full limited group, where the new name drops one.
TEST(Stats, AddAndIncrementAddsOnceAndCountsEveryTime) {
    // A limit of 3 leaves room for two names. "a.test" was changed before "b.test", so "c.test"
    // pushes it out. Even if both stamps were equal, the earliest would go, so the result does not
    // depend on the clock. The total is 2 + 1 + 1 = 4 and still includes the dropped counter.
    StatsPtr stats = stats_new();
    stats->AddGroup("hosts", STATGROUP_SHARES);
    stats->Limit("hosts", 3, STAT_PRUNE_OLDEST);
    EXPECT_EQ(stats->AddAndIncrement("hosts", "a.test", STAT_COUNT), 1u);
    EXPECT_EQ(stats->AddAndIncrement("hosts", "a.test", STAT_COUNT), 2u);
    EXPECT_EQ(stats->AddAndIncrement("hosts", "b.test", STAT_COUNT), 1u);
    EXPECT_EQ(stats->AddAndIncrement("hosts", "c.test", STAT_COUNT), 1u);
    const StatGroup* group = stats->group_find("hosts");
    EXPECT_EQ(names_of(*group), (std::vector<std::string>{"b.test", "c.test"}));
    EXPECT_EQ(group->total, 4u);
    EXPECT_EQ(stats->AddAndIncrement("nowhere", "a.test", STAT_COUNT), 0u);
    EXPECT_EQ(group->counters.back().flags, STAT_COUNT);
}

// The second AddGroup asks for another type and has no effect: the first type, the counter and its
// value of 4 all stay.
TEST(Stats, AddingAnExistingGroupKeepsItAndItsCounters) {
    StatsPtr stats = stats_new();
    stats->AddGroup("requests", STATGROUP_VALUES);
    stats->AddCounter("requests", "HTTP requests", STAT_COUNT);
    stats->Increment("requests", "HTTP requests", 4);
    stats->AddGroup("requests", STATGROUP_SHARES);
    ASSERT_EQ(stats->groups.size(), 1u);
    EXPECT_EQ(stats->groups.front().type, STATGROUP_VALUES);
    EXPECT_EQ(stats->Value("requests", "HTTP requests"), 4u);
}

// Fractions are cut off, not rounded: 2 of 3 is 66. A total of 0 gives 0 instead of a division by
// zero. The largest value times 100 does not fit in 32 bits, so the product needs a wider type.
// The function does not cap its result, as 5 of 2 gives 250.
TEST(Stats, SharesAreTruncatedPercentOfTheGroupTotal) {
    struct Case {
        uint32_t value, total;
        int share;
    };
    const Case cases[] = {
        {1, 3, 33}, {2, 3, 66}, {3, 3, 100}, {0, 0, 0}, {5, 0, 0}, {1, 7, 14}, {4294967295u, 4294967295u, 100},
        {5, 2, 250}};
    for (const Case& c : cases) EXPECT_EQ(stat_share_percent(c.value, c.total), c.share) << c.value << "/" << c.total;
}

// Names are escaped for HTML, rows alternate between listeven and listodd and start again at
// listeven in each group, and a group without counters still gets its head. A count in a shares
// group has its percentage behind it; one in a values group does not.
TEST(Stats, DisplayShowsEachGroupAsATable) {
    StatsPtr stats = stats_new();
    stats->AddGroup("network", STATGROUP_VALUES);
    stats->AddCounter("network", "a<b>&\"c", STAT_COUNT);
    stats->AddCounter("network", "bytes in", STAT_SIZE);
    stats->AddCounter("network", "seven", number_seven, STAT_COUNT);
    stats->Increment("network", "a<b>&\"c", 12);
    stats->Increment("network", "bytes in", 2048);
    stats->AddGroup("cache", STATGROUP_SHARES);
    stats->AddCounter("cache", "hit", STAT_COUNT);
    stats->AddCounter("cache", "miss", STAT_COUNT);
    stats->Increment("cache", "hit");
    stats->Increment("cache", "miss", 2);
    stats->AddGroup("hosts", STATGROUP_SHARES);

    EXPECT_EQ(rendered(*stats),
              "<tr><td><table class=\"smalldialog\">\n"
              "<tr><td class=\"listhead\" colspan=\"2\">network</td></tr>\n"
              "<tr class=\"listeven\"><td width=\"40%\">a&lt;b&gt;&amp;&quot;c</td><td>12</td></tr>\n"
              "<tr class=\"listodd\"><td width=\"40%\">bytes in</td><td>2.0 KB</td></tr>\n"
              "<tr class=\"listeven\"><td width=\"40%\">seven</td><td>7</td></tr>\n"
              "</table></td></tr>\n<tr><td><br></td></tr>\n"
              "<tr><td><table class=\"smalldialog\">\n"
              "<tr><td class=\"listhead\" colspan=\"2\">cache</td></tr>\n"
              "<tr class=\"listeven\"><td width=\"40%\">hit</td><td>1 (33%)</td></tr>\n"
              "<tr class=\"listodd\"><td width=\"40%\">miss</td><td>2 (66%)</td></tr>\n"
              "</table></td></tr>\n<tr><td><br></td></tr>\n"
              "<tr><td><table class=\"smalldialog\">\n"
              "<tr><td class=\"listhead\" colspan=\"2\">hosts</td></tr>\n"
              "</table></td></tr>\n<tr><td><br></td></tr>\n");
}

TEST(Stats, SharesStillDivideByTheTotalAfterACounterIsDropped) {
    StatsPtr stats = stats_new();
    stats->AddGroup("hosts", STATGROUP_SHARES);
    stats->Limit("hosts", 3, STAT_PRUNE_SMALLEST);
    stats->AddCounter("hosts", "a", STAT_COUNT);
    stats->AddCounter("hosts", "b", STAT_COUNT);
    stats->Increment("hosts", "a", 3);
    stats->Increment("hosts", "b", 7);
    stats->AddCounter("hosts", "c", STAT_COUNT);  // drops "a" (3); the total stays 10
    stats->Increment("hosts", "c", 2);            // total 12
    std::string page = rendered(*stats);
    EXPECT_EQ(page.find(">a<"), std::string::npos);
    // 7 of 12 is 58.3 and 2 of 12 is 16.7, both cut to whole percent. The shares do not add up to
    // 100, because the 3 counted for "a" are still in the total.
    EXPECT_NE(page.find("<td>7 (58%)</td>"), std::string::npos) << page;
    EXPECT_NE(page.find("<td>2 (16%)</td>"), std::string::npos) << page;
}

// Adding a size to a shares group goes through; it is the rendering that ends the process. A wrong
// set-up therefore shows only when the page is asked for.
TEST(StatsDeathTest, ASharesGroupHoldsOnlyCounts) {
    StatsPtr stats = stats_new();
    stats->AddGroup("cache", STATGROUP_SHARES);
    stats->AddCounter("cache", "bytes", STAT_SIZE);
    EXPECT_FATAL("stats_display", "Stats::Display", rendered(*stats));
}

// Each of the four threads uses 150 host names of its own, 600 in all for 99 places, so counters
// are added and dropped all the time while the page is rendered.
TEST(Stats, CountingAddingAndRenderingFromManyThreadsAtOnce) {
    StatsPtr stats = stats_new();
    stats->AddGroup("requests", STATGROUP_VALUES);
    stats->AddCounter("requests", "HTTP requests", STAT_COUNT);
    stats->AddGroup("hosts", STATGROUP_SHARES);
    stats->Limit("hosts", 100, STAT_PRUNE_OLDEST);

    constexpr int kCounters = 4, kRounds = 2000;
    // Keeps the renderer going until the counting threads have been joined. Only then is it
    // cleared, so the rendering overlaps the counting for its whole length.
    std::atomic<bool> counting{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kCounters; t++)
        threads.emplace_back([&stats, t] {
            for (int i = 0; i < kRounds; i++) {
                stats->Increment("requests", "HTTP requests");
                std::string host = "h" + std::to_string(t) + "-" + std::to_string(i % 150);
                stats->AddCounter("hosts", host, STAT_COUNT);
                stats->Increment("hosts", host);
            }
        });
    std::thread renderer([&] {
        while (counting) {
            std::string page = rendered(*stats);
            ASSERT_NE(page.find("HTTP requests"), std::string::npos);
        }
    });
    for (std::thread& thread : threads) thread.join();
    counting = false;
    renderer.join();

    // Exact, because this group has no limit and its counter is never dropped: 4 * 2000 = 8000.
    EXPECT_EQ(stats->Value("requests", "HTTP requests"), uint32_t(kCounters * kRounds));
    EXPECT_LE(names_of(*stats->group_find("hosts")).size(), 99u);
    // An add and its increment are two steps; a counter dropped between them
    // is not counted, so the total is at most every increment.
    EXPECT_LE(stats->group_find("hosts")->total, uint32_t(kCounters * kRounds));
}

// A fixed group counts without its lock: counts and takings from many
// threads at once sum exactly, its total with them, and a page rendered
// meanwhile never shows a share above the whole.
TEST(Stats, AFixedGroupCountsFromManyThreadsExactly) {
    StatsPtr stats = stats_new();
    stats->AddGroup("cache", STATGROUP_SHARES);
    for (const char* name : {"hit", "miss"}) stats->AddCounter("cache", name, STAT_COUNT);
    // Fix comes after the counters are added, since a fixed group takes no new ones.
    stats->Fix("cache");

    constexpr int kCounters = 4, kRounds = 20000;
    std::atomic<bool> counting{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kCounters; t++)
        threads.emplace_back([&stats] {
            for (int i = 0; i < kRounds; i++) {
                stats->Increment("cache", "hit");
                // In every fourth round the hit is taken back and counted as a miss, so each round
                // still adds exactly 1 to the total.
                if (i % 4 == 0) {
                    // A hit turned into a miss, as a failed revalidation counts it.
                    stats->Decrement("cache", "hit");
                    stats->Increment("cache", "miss");
                }
            }
        });
    std::thread renderer([&] {
        while (counting) {
            std::string page = rendered(*stats);
            // For each "%)" the search goes back to the nearest "(" and atoi reads the number
            // between them, stopping at the percent sign. The next search starts behind the pair
            // just found.
            for (size_t at = page.find("%)"); at != std::string::npos; at = page.find("%)", at + 2))
                ASSERT_LE(std::atoi(page.c_str() + page.rfind('(', at) + 1), 100) << page;
        }
    });
    for (std::thread& thread : threads) thread.join();
    counting = false;
    renderer.join();

    // Each thread turns 20000 / 4 = 5000 hits into misses, 20000 in all. That leaves 60000 hits of
    // a total of 80000, which the page shows as 75%.
    const uint32_t misses = kCounters * (kRounds / 4);
    EXPECT_EQ(stats->Value("cache", "hit"), uint32_t(kCounters * kRounds) - misses);
    EXPECT_EQ(stats->Value("cache", "miss"), misses);
    EXPECT_EQ(stats->group_find("cache")->total, uint32_t(kCounters * kRounds));
    EXPECT_NE(rendered(*stats).find(">60000 (75%)<"), std::string::npos) << rendered(*stats);
}

// The counters of a fixed group are final: a new name is refused, and
// counting it changes nothing.
TEST(Stats, AFixedGroupTakesNoNewCounter) {
    StatsPtr stats = stats_new();
    stats->AddGroup("requests", STATGROUP_VALUES);
    stats->AddCounter("requests", "HTTP requests", STAT_COUNT);
    stats->Fix("requests");
    EXPECT_FALSE(stats->AddCounter("requests", "FTP requests", STAT_COUNT));
    // For a new name in a fixed group the result is 0, and the total stays as it was. The known
    // name still counts, by 1 and then by 2, which gives the 3 checked below.
    EXPECT_EQ(stats->AddAndIncrement("requests", "FTP requests", STAT_COUNT), 0u);
    EXPECT_EQ(stats->AddAndIncrement("requests", "HTTP requests", STAT_COUNT), 1u);
    EXPECT_EQ(stats->Increment("requests", "HTTP requests", 2), 3u);
    EXPECT_EQ(names_of(*stats->group_find("requests")), std::vector<std::string>{"HTTP requests"});
    EXPECT_EQ(stats->group_find("requests")->total, 3u);
}

namespace {

// The rows and the shares (percent) of a rendered group.
struct Shown {
    size_t rows = 0;
    int shares_sum = 0;
    int share_max = 0;
};

// Counter rows are the only table rows whose class begins with "list"; the head of a group has its
// class on the cell, so it is not counted as a row. The shares are read back from the text between
// "(" and "%)".
Shown shown_in(const std::string& page) {
    Shown shown;
    for (size_t at = page.find("<tr class=\"list"); at != std::string::npos; at = page.find("<tr class=\"list", at + 1))
        shown.rows++;
    for (size_t at = page.find("%)"); at != std::string::npos; at = page.find("%)", at + 2)) {
        int share = std::atoi(page.c_str() + page.rfind('(', at) + 1);
        shown.shares_sum += share;
        shown.share_max = std::max(shown.share_max, share);
    }
    return shown;
}

// Returns once the clock reads later than micros.
void wait_past(int64_t micros) {
    struct timeval now {};
    // The clock is read before each comparison, the first included. It must be past the given
    // microsecond, not equal to it, because equal stamps would be a tie that goes to the earliest
    // counter.
    do gettimeofday(&now, nullptr);
    while (StatStamp(now).micros() <= micros);
}

// Renders a single group; the overload above renders a whole Stats object.
std::string rendered(const StatGroup& group) {
    Filebuf page;
    group.Display(&page);
    return std::string(page.data, page.size);
}

}  // namespace

// Many threads count names, known and new, in a small bounded group while
// another renders it and reads a value: every count lands in the total (a
// new name is added and counted in one step, so nothing drops it between),
// the group never holds more than its limit allows, and a page never shows
// more than the whole.
TEST(StatGroup, ABoundedGroupCountsFromManyThreadsWithinItsLimit) {
    for (int mode : {STAT_PRUNE_OLDEST, STAT_PRUNE_SMALLEST}) {
        StatGroup group("hosts", STATGROUP_SHARES);
        // A limit of 5 allows four counters. The two steady names compete for them with a stream
        // of names that each occur once.
        group.Limit(5, mode);
        constexpr int kThreads = 4, kRounds = 5000;
        std::atomic<bool> counting{true};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&group, t] {
                for (int i = 0; i < kRounds; i++) {
                    // Every third round uses a name made of thread and round, which no other round
                    // repeats and which finds the group full almost at once. The other rounds
                    // count steady0 or steady1, which may have been dropped and are then added
                    // anew.
                    std::string name = i % 3 == 0 ? "new" + std::to_string(t) + "-" + std::to_string(i)
                                                  : "steady" + std::to_string(i % 2);
                    // The result is the value after this count, so it is at least 1 even for a
                    // name that has just been added again.
                    EXPECT_GE(group.AddAndIncrement(name, STAT_COUNT), 1u) << name;
                }
            });
        std::thread reader([&] {
            while (counting) {
                Shown shown = shown_in(rendered(group));
                ASSERT_LE(shown.rows, 4u) << "mode " << mode;
                ASSERT_LE(shown.share_max, 100) << "mode " << mode;
                // The sum can fall short of 100, since fractions are cut off and the total
                // includes dropped counters, but it must not exceed it. An excess would mean that
                // values and total were read at different moments.
                ASSERT_LE(shown.shares_sum, 100) << "mode " << mode;
                ASSERT_LE(names_of(group).size(), 4u) << "mode " << mode;
                // steady0 may be absent at this moment and then reads 0, so only the upper bound
                // of 20000 can be checked.
                ASSERT_LE(group.Value("steady0"), uint32_t(kThreads * kRounds));
            }
        });
        for (std::thread& thread : threads) thread.join();
        counting = false;
        reader.join();

        // All 4 * 5000 counts are in the total, whether or not their counters are still in the
        // group.
        EXPECT_EQ(group.total, uint32_t(kThreads * kRounds)) << "mode " << mode;
        EXPECT_EQ(names_of(group).size(), 4u) << "mode " << mode;
        Shown last = shown_in(rendered(group));
        EXPECT_EQ(last.rows, 4u);
        EXPECT_LE(last.shares_sum, 100);
    }
}

// A new name in a full group drops the counter its mode chooses while other
// threads keep counting: "old" was changed least recently, "tiny" holds the
// smallest value (it is stamped with counts of nothing), the busy ones are
// neither.
TEST(StatGroup, AFullGroupDropsByItsModeWhileOthersCount) {
    struct Case {
        int mode;
        const char* dropped;
        const char* kept;
    };
    for (const Case& c : {Case{STAT_PRUNE_OLDEST, "old", "tiny"}, Case{STAT_PRUNE_SMALLEST, "tiny", "old"}}) {
        StatGroup group("hosts", STATGROUP_SHARES);
        group.Limit(5, c.mode);
        group.AddAndIncrement("old", STAT_COUNT);
        // Brings "old" to 1000001, far above the others, so the smallest-first mode will not
        // choose it. With the three names added below, the group holds the four counters that a
        // limit of 5 allows.
        group.Increment("old", 1000000);
        for (const char* name : {"tiny", "busy0", "busy1"}) ASSERT_TRUE(group.Add(name, STAT_COUNT));
        wait_past(group.last.micros());  // every later change is stamped after "old"'s

        constexpr int kThreads = 3;
        std::atomic<bool> counting{true};
        std::atomic<int> started{0};
        std::vector<long> rounds(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&, t] {
                // Makes every thread finish at least one round, even if counting were cleared
                // before it got going.
                bool first = true;
                while (counting || first) {
                    group.Increment("busy" + std::to_string(t % 2));
                    // Adding 0 renews the stamp and leaves the value at 0, so "tiny" stays the
                    // smallest without ever being the oldest.
                    group.Increment("tiny", 0);
                    // Each thread writes only its own element, and the sum is taken after the
                    // joins, so the vector needs no lock.
                    rounds[t]++;
                    // Raised after the counts of the first round. Once all threads have reported,
                    // the busy counters are above 0 and every counter but "old" has a stamp later
                    // than its own. Without that wait a counter never changed would have the
                    // oldest stamp and be dropped instead.
                    if (first) started++;
                    first = false;
                }
            });
        while (started < kThreads) std::this_thread::yield();
        EXPECT_EQ(group.AddAndIncrement("new", STAT_COUNT), 1u) << c.mode;
        counting = false;
        for (std::thread& thread : threads) thread.join();

        std::vector<std::string> names = names_of(group);
        EXPECT_EQ(names.size(), 4u) << c.mode;
        EXPECT_EQ(std::count(names.begin(), names.end(), c.dropped), 0) << c.mode;
        EXPECT_EQ(std::count(names.begin(), names.end(), c.kept), 1) << c.mode;
        EXPECT_EQ(names.back(), "new");
        long busy = 0;
        for (long r : rounds) busy += r;
        // Threads 0 and 2 count busy0 and thread 1 counts busy1, so the two values together must
        // equal the number of rounds run.
        EXPECT_EQ(group.Value("busy0") + group.Value("busy1"), uint32_t(busy)) << "no count lost";
        // The terms are the two counts of "old" (1 and 1000000), the busy rounds and the one count
        // of "new". The zero counts of "tiny" add nothing.
        EXPECT_EQ(group.total, uint32_t(1 + 1000000 + busy + 1)) << "a dropped counter's amounts stay";
    }
}

// A page reads a bounded group's counts and total at one moment: with one
// counter, counted up and down by many threads, its share is always the
// whole (or nothing while the total is 0), never a part or more.
TEST(StatGroup, APageReadsABoundedGroupsCountsAndTotalAtOneMoment) {
    StatGroup group("hosts", STATGROUP_SHARES);
    group.Limit(5, STAT_PRUNE_OLDEST);
    // The only counter, well within the limit, so it is never dropped and its value always equals
    // the total. Each thread adds 1 and takes it back, so the value stays between 0 and 4.
    group.Add("a", STAT_COUNT);
    constexpr int kThreads = 4, kRounds = 20000;
    std::atomic<bool> counting{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&group] {
            for (int i = 0; i < kRounds; i++) {
                group.AddAndIncrement("a", STAT_COUNT);
                group.Decrement("a");
            }
        });
    std::thread reader([&] {
        while (counting) {
            std::string page = rendered(group);
            size_t at = page.find("%)");
            ASSERT_NE(at, std::string::npos) << page;
            // Two results are right: 0 of 0, shown as 0 (0%), or for instance 2 of 2, shown as
            // 100%. A value of 1 read with a total of 2 would show 50% and give away a count that
            // came in between.
            bool nothing = page.find("<td>0 (0%)</td>") != std::string::npos;
            ASSERT_TRUE(nothing || std::atoi(page.c_str() + page.rfind('(', at) + 1) == 100) << page;
        }
    });
    for (std::thread& thread : threads) thread.join();
    counting = false;
    reader.join();
    // Every count was taken back, so both end at 0; a lost update would leave a remainder or wrap
    // below zero.
    EXPECT_EQ(group.Value("a"), 0u);
    EXPECT_EQ(group.total, 0u);
}
