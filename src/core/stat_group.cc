// A statistics group: its counters, counted under the shared side of the
// group's lock, and the adding of counters and the dropping of one when a
// limited group is full under its exclusive side.
#include "fatal.h"
#include "misc.h"
#include "stats.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace {

// Get hands its caller a text to free, so even fixed or empty text is copied to the heap here.
char* text_copy(const char* text) {
    char* copy = strdup(text);
    if (!copy) FATAL_ALLOC("StatCounter::Get", (unsigned)strlen(text) + 1);
    return copy;
}

}  // namespace

// Reads the atomic word once, so both parts belong to the same time: 1500000 gives 1 second and
// 500000 microseconds.
struct timeval StatStamp::load() const {
    int64_t all = micros();
    struct timeval time {};
    time.tv_sec = time_t(all / 1000000);
    time.tv_usec = suseconds_t(all % 1000000);
    return time;
}

uint32_t stat_counter_number(const StatCounter& counter) {
    if (!(counter.flags & STAT_CALLBACK)) return counter.value;
    FATAL_ASSERT(counter.number_callback, "stat_counter_number");
    return counter.number_callback();
}

char* StatCounter::Get() const {
    // Masking off STAT_CALLBACK sends stored and computed counters through the same cases. Two
    // kinds together, such as STAT_COUNT | STAT_SIZE (3), match no case and end in the fatal
    // assertion.
    switch (flags & ~STAT_CALLBACK) {
    case STAT_COUNT: {
        char text[24];
        snprintf(text, sizeof text, "%zu", (size_t)stat_counter_number(*this));
        return text_copy(text);
    }
    case STAT_SIZE: {
        char* text = filesize(stat_counter_number(*this));
        FATAL_ASSERT(text, "StatCounter::Get");
        return text;
    }
    case STAT_TEXT: {
        // A text comes only from a function.
        FATAL_ASSERT((flags & STAT_CALLBACK) && text_callback, "StatCounter::Get");
        char* text = text_callback();
        return text ? text : text_copy("");
    }
    default: FATAL_ASSERT_MSG("StatCounter::Get");
    }
}

size_t stat_prune_victim(const std::vector<StatCounter>& counters, int mode) {
    // The list's size stands for "none chosen yet", so an empty list returns it unchanged. In
    // STAT_PRUNE_SMALLEST mode the values 5, 3, 3 give index 1. In the other mode a counter that
    // was never counted has time 0 and goes before any counted one.
    size_t victim = counters.size();
    for (size_t i = 0; i < counters.size(); i++) {
        if (victim == counters.size()) {
            victim = i;
            continue;
        }
        const StatCounter& candidate = counters[i];
        const StatCounter& chosen = counters[victim];
        // Strictly smaller or older only, so ties stay with the earliest.
        bool better = mode == STAT_PRUNE_SMALLEST ? candidate.value < chosen.value
                                                  : candidate.last.micros() < chosen.last.micros();
        if (better) victim = i;
    }
    return victim;
}

StatGroup::StatGroup(const std::string& group_name, int group_type) : type(group_type), name(group_name) {}

StatCounter* StatGroup::find(std::string_view counter_name) {
    for (StatCounter& counter : counters)
        if (counter.name == counter_name) return &counter;
    return nullptr;
}

const StatCounter* StatGroup::find(std::string_view counter_name) const {
    for (const StatCounter& counter : counters)
        if (counter.name == counter_name) return &counter;
    return nullptr;
}

void StatGroup::Prune() {
    if (limit == 0) return;
    // With limit 100, a list of 98 is left alone, while one of 99 loses a counter and is back at
    // 99 after the caller's append. With limit 1 the bound is 0, so the check for an empty list
    // keeps erase from running without a victim.
    if (counters.size() < (size_t)limit - 1 || counters.empty()) return;
    size_t victim = stat_prune_victim(counters, limit_mode);
    // Erasing moves the later counters, so pointers from find and references into the list do not
    // outlive this call.
    counters.erase(counters.begin() + (std::ptrdiff_t)victim);
}

StatCounter& StatGroup::found_or_added(StatCounter&& counter, bool* added) {
    *added = false;
    // An existing counter wins and keeps its own flags; the one passed in is discarded.
    if (StatCounter* found = find(counter.name)) return *found;
    // Room is made before the append: a new counter has time 0 and would otherwise be the oldest
    // and be dropped at once.
    Prune();
    counters.push_back(std::move(counter));
    *added = true;
    return counters.back();
}

bool StatGroup::append(StatCounter counter) {
    std::lock_guard<ShardLock> guard(lock);
    // Counts of a fixed group read its list without the lock.
    if (fixed_) return false;
    bool added;
    found_or_added(std::move(counter), &added);
    return added;
}

bool StatGroup::Add(const std::string& counter_name, int flags) {
    StatCounter counter;
    // The flags are stored unchecked. STAT_TEXT given here has no function behind it, and Get
    // would fail its assertion.
    counter.flags = flags;
    counter.name = counter_name;
    return append(std::move(counter));
}

bool StatGroup::Add(const std::string& counter_name, stat_text_fn callback, int flags) {
    if (!(flags & STAT_TEXT)) return false;
    StatCounter counter;
    // STAT_CALLBACK is set here, so the caller need only pass the kind.
    counter.flags = flags | STAT_CALLBACK;
    counter.name = counter_name;
    counter.text_callback = callback;
    return append(std::move(counter));
}

bool StatGroup::Add(const std::string& counter_name, stat_number_fn callback, int flags) {
    if (!(flags & (STAT_COUNT | STAT_SIZE))) return false;
    StatCounter counter;
    counter.flags = flags | STAT_CALLBACK;
    counter.name = counter_name;
    counter.number_callback = callback;
    return append(std::move(counter));
}

uint32_t StatGroup::change(std::string_view counter_name, uint32_t amount, bool add) {
    if (fixed_) {
        StatCounter* counter = find(counter_name);
        return counter ? change_found(*counter, amount, add) : 0;
    }
    // Held through the change, not just the search, so that no append or erase can move the
    // counter while it is being counted.
    std::shared_lock<ShardLock> guard(lock);
    StatCounter* counter = find(counter_name);
    return counter ? change_found(*counter, amount, add) : 0;
}

uint32_t StatGroup::change_found(StatCounter& counter, uint32_t amount, bool add) {
    if (!fixed_) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        counter.last = now;
        last = now;
    }
    // 32-bit counts wrap, as the figures they show always have; taking away
    // adds the two's complement, the same wrap.
    uint32_t delta = add ? amount : 0u - amount;
    // Total and value are two separate atomic steps, so a reader that needs them to agree must
    // keep counts out with the exclusive side.
    total.add(delta);
    return counter.value.add(delta);
}

uint32_t StatGroup::AddAndIncrement(std::string_view counter_name, int flags) {
    // A fixed group takes no new names, so an unknown one is not added and gives 0.
    if (fixed_) return change(counter_name, 1, true);
    {
        // The inner scope gives up the shared side before the exclusive side is requested below.
        std::shared_lock<ShardLock> guard(lock);
        if (StatCounter* counter = find(counter_name)) return change_found(*counter, 1, true);
    }
    // A new name: the counter is built outside the lock, then added (unless
    // another thread added it meanwhile) and counted in one exclusive hold,
    // so nothing drops it in between.
    StatCounter fresh;
    fresh.flags = flags;
    fresh.name = std::string(counter_name);
    std::lock_guard<ShardLock> guard(lock);
    bool added;
    return change_found(found_or_added(std::move(fresh), &added), 1, true);
}

uint32_t StatGroup::Increment(std::string_view counter_name) { return change(counter_name, 1, true); }
uint32_t StatGroup::Increment(std::string_view counter_name, unsigned int amount) {
    return change(counter_name, amount, true);
}
uint32_t StatGroup::Decrement(std::string_view counter_name) { return change(counter_name, 1, false); }
uint32_t StatGroup::Decrement(std::string_view counter_name, unsigned int amount) {
    return change(counter_name, amount, false);
}

// Drops nothing itself: a list already over the limit loses one counter per later addition.
void StatGroup::Limit(int group_limit, int mode) {
    limit = group_limit;
    limit_mode = mode;
}

// A plain flag that other threads read without the lock, so it must be set before the object is
// shared.
void StatGroup::Fix() { fixed_ = true; }

uint32_t StatGroup::Value(std::string_view counter_name) const {
    std::shared_lock<ShardLock> guard(lock);
    const StatCounter* counter = find(counter_name);
    // A computed counter gives its stored value here; its function is not called.
    return counter ? uint32_t(counter->value) : 0;
}
