// The block list's lookup cache: a capped table of answers with their time.
#include "dnsbl_cache.h"
#include <cctype>

namespace {

std::string cache_key(const std::string& name) {
    std::string key = name;
    // tolower is undefined for negative values, which a plain char above 127 can have, hence the
    // cast.
    for (char& c : key) c = (char)tolower((unsigned char)c);
    return key;
}

}  // namespace

std::optional<DnsblAnswer> DnsblCache::find(const std::string& name, time_t now) {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = entries.find(cache_key(name));
    if (found == entries.end()) return std::nullopt;
    // A stale entry is removed on the way, so even a lookup changes the table and needs the
    // exclusive lock.
    if (!dnsbl_cache_fresh(found->second.answer.outcome, found->second.stored, now)) {
        entries.erase(found);
        return std::nullopt;
    }
    return found->second.answer;
}

void DnsblCache::store(const std::string& name, const DnsblAnswer& answer, time_t now) {
    std::lock_guard<std::mutex> guard(mutex);
    if (entries.size() >= CAPACITY) {
        for (auto it = entries.begin(); it != entries.end();)
            it = dnsbl_cache_fresh(it->second.answer.outcome, it->second.stored, now) ? std::next(it)
                                                                                      : entries.erase(it);
        // If 8192 entries are all still fresh, the sweep frees nothing and the whole table is
        // dropped. The cost is repeated lookups, but the table never grows past its cap.
        if (entries.size() >= CAPACITY) entries.clear();
    }
    entries[cache_key(name)] = Entry{answer, now};
}

// Counts stale entries too, until a find or a sweep removes them.
size_t DnsblCache::size() {
    std::lock_guard<std::mutex> guard(mutex);
    return entries.size();
}
