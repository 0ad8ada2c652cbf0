// The groups and counters of the global statistics object and of an access
// rule's object, in the order the status pages show them.
#include "global.h"
#include "stat_figures.h"
#include "stats.h"

namespace {

// Groups with fixed counts of events: no counter is added or dropped once
// the object is shared, so they count without their locks.
struct FixedGroup {
    const char* name;
    int type;
    std::initializer_list<const char*> counters;
};

void fixed_groups_add(Stats& stats, std::initializer_list<FixedGroup> groups) {
    for (const FixedGroup& group : groups) {
        stats.AddGroup(group.name, group.type);
        for (const char* counter : group.counters) stats.AddCounter(group.name, counter, STAT_COUNT);
        stats.Fix(group.name);
    }
}

// Groups of one counter per host, MIME type, user or address, bounded.
void on_demand_groups_add(Stats& stats, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        stats.AddGroup(name, STATGROUP_SHARES);
        stats.Limit(name, STAT_LIMIT, STAT_PRUNE_OLDEST);
    }
}

void system_group_add(Stats& stats) {
    stats.AddGroup("system", STATGROUP_VALUES);
    stats.AddCounter("system", "user time", stat_usertime, STAT_TEXT);
    stats.AddCounter("system", "system time", stat_systime, STAT_TEXT);
    stats.AddCounter("system", "memory resident", stat_resident, STAT_SIZE);
    stats.AddCounter("system", "memory size", stat_size, STAT_SIZE);
    stats.AddCounter("system", "memory shared", stat_share, STAT_SIZE);
    stats.AddCounter("system", "minor pagefaults", stat_minflt, STAT_COUNT);
    stats.AddCounter("system", "major pagefaults", stat_majflt, STAT_COUNT);
    stats.Fix("system");
}

void network_group_add(Stats& stats) {
    stats.AddGroup("network", STATGROUP_VALUES);
    for (const char* name : {"successful connections", "failed connections", "DNS failures"})
        stats.AddCounter("network", name, STAT_COUNT);
    for (const char* name : {"bytes in", "bytes out"}) stats.AddCounter("network", name, STAT_SIZE);
    stats.Fix("network");
}

const FixedGroup REQUESTS = {"requests", STATGROUP_VALUES, {"HTTP requests", "FTP requests", "CONNECT requests"}};

}  // namespace

void globalstats_init() { globalstats_groups_add(global_create()->stats); }

void globalstats_groups_add(Stats& stats) {
    system_group_add(stats);
    fixed_groups_add(stats, {REQUESTS});
    network_group_add(stats);
    fixed_groups_add(stats, {{"DNS cache", STATGROUP_SHARES, {"hit", "miss"}},
                             {"cache", STATGROUP_SHARES, {"hit", "miss"}},
                             {"cache refresh", STATGROUP_SHARES, {"hit", "miss"}},
                             {"connection pool", STATGROUP_SHARES, {"hit", "miss"}}});
    on_demand_groups_add(stats, {"hosts", "mimes", "users", "ip addresses"});
}

Stats* userstats_init() {
    auto* stats = new Stats;
    fixed_groups_add(
        *stats,
        {REQUESTS, {"cache", STATGROUP_SHARES, {"hit", "miss"}}, {"cache refresh", STATGROUP_SHARES, {"hit", "miss"}}});
    on_demand_groups_add(*stats, {"hosts", "mimes"});
    return stats;
}
