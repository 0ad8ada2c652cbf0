// Statistics: named counters in named groups, each change under the
// object's own lock, and the global object's groups and request counters.
#include "stats.h"
#include "global.h"

bool Stats::AddCounter(const char* group, const char* name, int flags) {
    std::lock_guard<std::mutex> guard(lock_);
    Group& g = groups_[group];
    if (g.counters.count(name)) return false;
    g.counters[name] = 0;
    g.flags[name] = flags;
    return true;
}

int Stats::Increment(const char* group, const char* name) { return Increment(group, name, 1); }

int Stats::Increment(const char* group, const char* name, uint64_t count) {
    std::lock_guard<std::mutex> guard(lock_);
    auto g = groups_.find(group);
    if (g == groups_.end()) return 0;
    auto counter = g->second.counters.find(name);
    if (counter == g->second.counters.end()) return 0;
    counter->second += count;
    g->second.total += count;
    return 1;
}

uint64_t Stats::Value(const char* group, const char* name) {
    std::lock_guard<std::mutex> guard(lock_);
    auto g = groups_.find(group);
    if (g == groups_.end()) return 0;
    auto counter = g->second.counters.find(name);
    return counter == g->second.counters.end() ? 0 : counter->second;
}

void globalstats_init() {
    static const struct {
        const char* group;
        const char* name;
    } counters[] = {
        {"network", "successful connections"}, {"network", "failed connections"},
        {"network", "DNS failures"},           {"network", "bytes in"},
        {"network", "bytes out"},              {"DNS cache", "hit"},
        {"DNS cache", "miss"},                 {"connection pool", "hit"},
        {"connection pool", "miss"},           {"cache", "hit"},
        {"cache", "miss"},                     {"cache refresh", "hit"},
        {"cache refresh", "miss"},             {"requests", "http"},
        {"requests", "connect"},               {"requests", "ftp"},
    };
    for (const auto& c : counters) global->stats.AddCounter(c.group, c.name, 1);
}

// A placeholder until rule objects exist.
Stats* userstats_init() { return new Stats; }
