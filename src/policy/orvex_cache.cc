// The site cache's table: bucket key, search, insertion under the cap, drop.
#include "orvex_cache.h"
#include <cstdint>
#include <strings.h>

// Turns a site into a bucket number and searches, extends or shortens that bucket's chain. The sum
// ignores byte order, so sites with the same letters share a bucket: at size 8111, "a" gives 8111
// + 1300 + 4 + 16 = 9431, bucket 1320. Key and comparison both ignore letter case and must go on
// agreeing, or held sites would be missed.
unsigned orv_cache_key(int size, const std::string& site) {
    if (size < 1) return 0;
    uint32_t sum = 0;
    for (unsigned char byte : site) {
        unsigned char upper = byte >= 'a' && byte <= 'z' ? byte - 'a' + 'A' : byte;
        int c = int(static_cast<signed char>(upper));  // bytes above 0x7f count negative
        sum += uint32_t(size) + uint32_t(20 * c) + uint32_t(c >> 4) + uint32_t(c >> 2);
    }
    return sum % unsigned(size);
}

// The pointer leads into the chain's vector, so a later store or drop there can invalidate it.
const ORV_CACHE_ENTRY* ORV_CACHE_TABLE::find(const std::string& site) const {
    for (const ORV_CACHE_ENTRY& entry : buckets[orv_cache_key(size, site)])
        if (strcasecmp(entry.site.c_str(), site.c_str()) == 0) return &entry;
    return nullptr;
}

OrvStore ORV_CACHE_TABLE::store(const std::string& site, const OrvScores& scores) {
    if (find(site)) return OrvStore::PRESENT;
    if (held >= limit) return OrvStore::FULL;
    buckets[orv_cache_key(size, site)].push_back({site, scores});
    held++;
    entries++;
    changed++;
    return OrvStore::STORED;
}

bool ORV_CACHE_TABLE::drop(const std::string& site) {
    auto& chain = buckets[orv_cache_key(size, site)];
    for (auto entry = chain.begin(); entry != chain.end(); ++entry) {
        if (strcasecmp(entry->site.c_str(), site.c_str()) != 0) continue;
        chain.erase(entry);
        // Only held falls, which makes room under the cap for another site.
        held--;
        return true;
    }
    return false;
}
