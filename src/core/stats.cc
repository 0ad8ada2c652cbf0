// A statistics object: its ordered groups, found by name without a lock
// since the list is complete before the object is shared, and each
// operation handed to the group it names.
#include "stats.h"

// Limit copies the number into the group, so a later change here does not reach groups already
// limited.
int STAT_LIMIT = 100;

StatGroup* Stats::group_find(std::string_view name) {
    for (const auto& entry : by_name)
        if (entry.first == name) return entry.second;
    return nullptr;
}

const StatGroup* Stats::group_find(std::string_view name) const {
    for (const auto& entry : by_name)
        if (entry.first == name) return entry.second;
    return nullptr;
}

void Stats::AddGroup(const std::string& name, int type) {
    // A second call with the same name keeps the first group, its type and its counters.
    if (group_find(name)) return;
    groups.emplace_back(name, type);
    // The pointer stays valid because a std::list does not move its elements when more are added.
    by_name.emplace_back(name, &groups.back());
}

bool Stats::AddCounter(std::string_view group, const std::string& name, int flags) {
    StatGroup* found = group_find(group);
    // False means either no such group or that the group refused the counter, as a duplicate or
    // because it is fixed.
    return found && found->Add(name, flags);
}

bool Stats::AddCounter(std::string_view group, const std::string& name, stat_text_fn callback, int flags) {
    StatGroup* found = group_find(group);
    return found && found->Add(name, callback, flags);
}

bool Stats::AddCounter(std::string_view group, const std::string& name, stat_number_fn callback, int flags) {
    StatGroup* found = group_find(group);
    return found && found->Add(name, callback, flags);
}

uint32_t Stats::Increment(std::string_view group, std::string_view name) {
    StatGroup* found = group_find(group);
    // A 0 does not prove the name is missing: a count that wraps to 0 returns the same.
    return found ? found->Increment(name) : 0;
}

uint32_t Stats::AddAndIncrement(std::string_view group, std::string_view name, int flags) {
    StatGroup* found = group_find(group);
    // Only the counter is created on demand; an unknown group is not.
    return found ? found->AddAndIncrement(name, flags) : 0;
}

uint32_t Stats::Increment(std::string_view group, std::string_view name, unsigned int amount) {
    StatGroup* found = group_find(group);
    return found ? found->Increment(name, amount) : 0;
}

uint32_t Stats::Decrement(std::string_view group, std::string_view name) {
    StatGroup* found = group_find(group);
    return found ? found->Decrement(name) : 0;
}

uint32_t Stats::Decrement(std::string_view group, std::string_view name, unsigned int amount) {
    StatGroup* found = group_find(group);
    return found ? found->Decrement(name, amount) : 0;
}

void Stats::Limit(std::string_view group, int limit, int mode) {
    // An unknown name is ignored without a sign, so AddGroup must come first or the group stays
    // unlimited.
    if (StatGroup* found = group_find(group)) found->Limit(limit, mode);
}

void Stats::Fix(std::string_view group) {
    // Comes after the group's last AddCounter, since later ones are refused.
    if (StatGroup* found = group_find(group)) found->Fix();
}

uint32_t Stats::Value(std::string_view group, std::string_view name) const {
    const StatGroup* found = group_find(group);
    return found ? found->Value(name) : 0;
}

void Stats::Display(Filebuf* page) const {
    // Each group takes its own reading, so counts may change between one table and the next.
    for (const StatGroup& group : groups) group.Display(page);
}
