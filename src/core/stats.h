// Statistics: named counters in named groups. One global object
// (GLOBAL_T::stats) counts the engine's requests, cache and network events;
// an object is reference-counted so that connections can share one.
#ifndef QUORVANEL_STATS_H
#define QUORVANEL_STATS_H
#include "atom.h"
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct CONNECTION_T;

// Shared by the connections of an access rule through its Atom count.
class Stats : public Atom {
public:
    // Adds a counter (flag 1: it counts events) to a group unless it exists;
    // true when it was added. The group is made on first use.
    bool AddCounter(const char* group, const char* name, int flags);
    // Adds 1 (or count) to a counter and its group's total; a group or counter
    // that does not exist is ignored and gives 0, else 1.
    int Increment(const char* group, const char* name);
    int Increment(const char* group, const char* name, uint64_t count);
    // Current value of a counter, 0 when there is none.
    uint64_t Value(const char* group, const char* name);

private:
    struct Group {
        std::map<std::string, uint64_t> counters;
        std::map<std::string, int> flags;
        uint64_t total = 0;
    };
    std::mutex lock_;  // guards groups_
    std::map<std::string, Group> groups_;
};

// Creates the groups and counters of the global statistics object.
void globalstats_init();

// A new object (one holder) with the groups of an access rule.
Stats* userstats_init();

#endif
