// Statistics: named counters in named groups, rendered as HTML tables. One
// global object (GLOBAL_T::stats) and one per access rule, which the
// connections served under the rule share through its Atom count.
#ifndef QUORVANEL_STATS_H
#define QUORVANEL_STATS_H
#include "atom.h"
#include "shard_lock.h"
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <sys/time.h>
#include <utility>
#include <vector>

class Filebuf;
struct CONNECTION_T;

// How a group shows its counters.
constexpr int STATGROUP_VALUES = 0;  // each counter with its own value text
constexpr int STATGROUP_SHARES = 1;  // each counter as its count and share of the group total

// What a counter's value is; exactly one of the first three, with or
// without STAT_CALLBACK.
constexpr int STAT_COUNT = 1;
constexpr int STAT_SIZE = 2;
constexpr int STAT_TEXT = 4;
constexpr int STAT_CALLBACK = 8;  // the value comes from the counter's function when shown

// Which counter a full group drops.
constexpr int STAT_PRUNE_OLDEST = 0;    // the one changed least recently
constexpr int STAT_PRUNE_SMALLEST = 1;  // the one with the smallest value

// The limit of every on-demand group (hosts, MIME types, users, addresses);
// such a group keeps at most STAT_LIMIT - 1 counters.
extern int STAT_LIMIT;

// A 32-bit count read and changed atomically (relaxed order): the counts of
// a fixed group change without its lock. A copy takes the value.
class StatTally {
public:
    StatTally(uint32_t value = 0) : value_(value) {}
    StatTally(const StatTally& other) : value_(other.load()) {}
    StatTally& operator=(const StatTally& other) { return *this = other.load(); }
    StatTally& operator=(uint32_t value) {
        value_.store(value, std::memory_order_relaxed);
        return *this;
    }
    operator uint32_t() const { return load(); }
    uint32_t load() const { return value_.load(std::memory_order_relaxed); }
    // Adds amount, wrapping at 32 bits; the new value.
    uint32_t add(uint32_t amount) { return value_.fetch_add(amount, std::memory_order_relaxed) + amount; }

private:
    std::atomic<uint32_t> value_;
};

// A time of change, kept as microseconds since the epoch in one atomic word
// (relaxed order): a count changes its counter's time without the group's
// exclusive lock. A copy takes the time.
class StatStamp {
public:
    StatStamp() = default;
    StatStamp(const struct timeval& time) : micros_(micros_of(time)) {}
    StatStamp(const StatStamp& other) : micros_(other.micros()) {}
    StatStamp& operator=(const StatStamp& other) { return store(other.micros()); }
    StatStamp& operator=(const struct timeval& time) { return store(micros_of(time)); }
    // Microseconds since the epoch; 0 until the first change.
    int64_t micros() const { return micros_.load(std::memory_order_relaxed); }
    struct timeval load() const;

private:
    std::atomic<int64_t> micros_{0};
    static int64_t micros_of(const struct timeval& time) { return int64_t(time.tv_sec) * 1000000 + time.tv_usec; }
    StatStamp& store(int64_t micros) {
        micros_.store(micros, std::memory_order_relaxed);
        return *this;
    }
};

typedef char* (*stat_text_fn)();
typedef unsigned int (*stat_number_fn)();

struct StatCounter {
    int flags = 0;
    std::string name;
    StatStamp last;                            // last change; zero until the first; not kept in a fixed group
    stat_text_fn text_callback = nullptr;      // STAT_TEXT with STAT_CALLBACK
    stat_number_fn number_callback = nullptr;  // STAT_COUNT or STAT_SIZE with STAT_CALLBACK
    StatTally value;                           // not consulted when there is a function

    // A new heap text of the value, which the caller frees.
    char* Get() const;
};

// The number a counter stands for: its function's result or its value.
uint32_t stat_counter_number(const StatCounter& counter);

// The counter a full group drops: in STAT_PRUNE_SMALLEST mode the smallest
// value, else the oldest change; ties go to the earliest in the list.
// counters.size() when there are none.
size_t stat_prune_victim(const std::vector<StatCounter>& counters, int mode);

// A counter's share of its group total in percent, truncated; 0 for total 0.
int stat_share_percent(uint32_t value, uint32_t total);

// A group's list of counters is read (found, counted, shown) under the
// shared side of its lock and changed (added to, dropped from) under the
// exclusive side; the counts, the total and the times of change are atomic,
// so counting a counter that exists takes only the shared side, which does
// not contend across cores. A fixed group's list never changes once shared,
// so it is read without the lock.
class StatGroup {
public:
    StatGroup(const std::string& name, int type);
    StatGroup(const StatGroup&) = delete;
    StatGroup& operator=(const StatGroup&) = delete;

    // Appends a counter (value 0) unless one of that name exists; true when added.
    bool Add(const std::string& name, int flags);
    // A text counter; flags must hold STAT_TEXT.
    bool Add(const std::string& name, stat_text_fn callback, int flags);
    // A computed number; flags must hold STAT_COUNT or STAT_SIZE.
    bool Add(const std::string& name, stat_number_fn callback, int flags);
    // Adds to (or takes from, wrapping) a counter and the group total; the
    // counter's new value, 0 when the group has no counter of that name.
    uint32_t Increment(std::string_view name);
    uint32_t Increment(std::string_view name, unsigned int amount);
    uint32_t Decrement(std::string_view name);
    uint32_t Decrement(std::string_view name, unsigned int amount);
    // Increment, adding the counter first when the name is new (a counter per
    // host or type is counted on every request): an existing name is counted
    // under the shared side of the lock, a new one added and counted under
    // one hold of the exclusive side.
    uint32_t AddAndIncrement(std::string_view name, int flags);
    // Makes room for one more counter in a limited group; the caller holds
    // the exclusive side of lock.
    void Prune();
    // Only while the object is set up.
    void Limit(int limit, int mode);
    // Only while the object is set up: the group's counters are complete. A
    // fixed group takes no more counters, and its counts change without the
    // lock (nothing drops one of its counters, so no count decides on
    // another); the times of change, which only the dropping consults, are
    // not kept.
    void Fix();
    bool fixed() const { return fixed_; }
    // A counter's value, 0 when there is none.
    uint32_t Value(std::string_view name) const;
    // The group's table, as a row of the caller's table.
    void Display(Filebuf* page) const;

    int type;
    std::string name;
    int limit = 0;  // 0: no limit
    int limit_mode = STAT_PRUNE_OLDEST;
    std::vector<StatCounter> counters;  // guarded by lock; in the order added; complete once fixed
    mutable ShardLock lock;

private:
    bool fixed_ = false;

public:
    // Changed by every count, so kept off the line the list and the lock
    // are read from.
    alignas(64) StatTally total;  // removing a counter keeps its amounts
    StatStamp last;               // the latest change of any counter; not kept in a fixed group

private:
    bool append(StatCounter counter);
    // The counter of that name, added first (making room) when missing;
    // *added says which. The caller holds the exclusive side of lock.
    StatCounter& found_or_added(StatCounter&& counter, bool* added);
    uint32_t change(std::string_view name, uint32_t amount, bool add);
    // Counts a counter found in the list: the total and the value, without
    // the times in a fixed group.
    uint32_t change_found(StatCounter& counter, uint32_t amount, bool add);
    StatCounter* find(std::string_view name);
    const StatCounter* find(std::string_view name) const;
    // A copy of the counters and the total their shares are taken of, as one reading.
    std::vector<StatCounter> reading(uint32_t& shares_total) const;
};

class Stats : public Atom {
public:
    Stats() = default;
    Stats(const Stats&) = delete;
    Stats& operator=(const Stats&) = delete;

    // Appends an empty group unless one of that name exists.
    void AddGroup(const std::string& name, int type);
    // StatGroup::Add on the named group; false when there is none.
    bool AddCounter(std::string_view group, const std::string& name, int flags);
    bool AddCounter(std::string_view group, const std::string& name, stat_text_fn callback, int flags);
    bool AddCounter(std::string_view group, const std::string& name, stat_number_fn callback, int flags);
    // The group's operation; 0 when there is no such group.
    uint32_t Increment(std::string_view group, std::string_view name);
    // AddCounter then Increment; 0 without such a group.
    uint32_t AddAndIncrement(std::string_view group, std::string_view name, int flags);
    uint32_t Increment(std::string_view group, std::string_view name, unsigned int amount);
    uint32_t Decrement(std::string_view group, std::string_view name);
    uint32_t Decrement(std::string_view group, std::string_view name, unsigned int amount);
    void Limit(std::string_view group, int limit, int mode);
    // StatGroup::Fix on the named group; only while the object is set up.
    void Fix(std::string_view group);
    // Every group as an HTML table, in creation order.
    void Display(Filebuf* page) const;
    // A counter's value, 0 when the group or counter does not exist.
    uint32_t Value(std::string_view group, std::string_view name) const;
    // The first group of that name; NULL when none. Takes no lock: the group
    // list is complete before the object is shared.
    StatGroup* group_find(std::string_view name);
    const StatGroup* group_find(std::string_view name) const;

    std::list<StatGroup> groups;  // in creation order; fixed once shared

private:
    // The groups' names, apart from the groups: every request looks groups
    // up while other threads write their counters, and names read here stay
    // off the lines those writes take from this core.
    std::vector<std::pair<std::string, StatGroup*>> by_name;
};

// Creates the groups and counters of the global statistics object.
void globalstats_init();
// The global object's groups and counters, added to the given object.
void globalstats_groups_add(Stats& stats);

// A new object (one holder) with the groups of an access rule.
Stats* userstats_init();

#endif
