// The flag list of a cache object as the cache diagnostic page prints it.
#include "cache.h"
#include <string>

namespace {

struct FlagName {
    unsigned bit;
    const char* name;
};

// Bit order. CACHE_CONDITION only says that `cond` exists: never listed.
const FlagName FLAG_NAMES[] = {
    {CACHE_WRITING, "CACHE_WRITING"},       {CACHE_INVALID, "CACHE_INVALID"},
    {CACHE_EXPIRED, "CACHE_EXPIRED"},       {CACHE_VALIDATE, "CACHE_VALIDATE"},
    {CACHE_PREFETCHED, "CACHE_PREFETCHED"}, {CACHE_VIOLATION, "CACHE_VIOLATION"},
    {CACHE_OFFLINE, "CACHE_OFFLINE"},       {CACHE_DISK, "CACHE_DISK"},
    {CACHE_MEM, "CACHE_MEM"},               {CACHE_CLEAN, "CACHE_CLEAN"},
    {CACHE_BUFFERWAIT, "CACHE_BUFFERWAIT"}, {CACHE_DISCARD, "CACHE_DISCARD"},
    {CACHE_FORCE, "CACHE_FORCE"},
};

}  // namespace

std::string CacheSection::flag_string(CACHEMAP* object) {
    std::string text;
    if (!object) return text;
    unsigned flags = object->flags;
    for (const FlagName& flag : FLAG_NAMES) {
        if (!(flags & flag.bit)) continue;
        if (!text.empty()) text += ", ";
        text += flag.name;
    }
    return text;
}
