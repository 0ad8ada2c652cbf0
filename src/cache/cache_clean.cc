// Cleaning the cache: keeps mapped objects within the memory budget and the
// object limit, and disk stores within their capacity, by giving up the
// least recently accessed objects first. Runs under the cache lock from the
// lookup path, at most once per clean interval.
#include "cache.h"
#include "fatal.h"
#include "log.h"
#include "timeutil.h"
#include <climits>
#include <cstdint>

namespace {

// Head room of the object limit below max_mementries; also the limit used
// when the cache is already close to max_mementries.
constexpr uint32_t CLEAN_OBJECT_SLACK = 500;
// Least number of bytes one cleaning frees from an overfull store.
constexpr uint64_t CLEAN_AMOUNT_MIN = 10000000;
// Passes of rising access-time thresholds: 128 steps, plus the last one
// that reaches past the newest object.
constexpr time_t CLEAN_STEPS = 128;
// A store whose target is this has nothing to free in the current run.
constexpr uint64_t CLEAN_NO_TARGET = UINT64_MAX;

bool store_is_disk(const Store& store) { return !store.directory->empty(); }

}  // namespace

unsigned cache_used_percent(uint64_t used, uint64_t capacity) {
    if (used == 0) return 0;
    // A store or memory budget of no size that still holds bytes is full.
    if (capacity == 0) return 100;
    double percent = (double)used / (double)capacity * 100.0;
    return percent >= (double)UINT_MAX ? UINT_MAX : (unsigned)percent;
}

uint64_t cache_clean_target(const Store& store) {
    if (!store.full && store.bytes_used <= *store.size) return *store.size;
    uint64_t amount = *store.clean_amount < CLEAN_AMOUNT_MIN ? CLEAN_AMOUNT_MIN : *store.clean_amount;
    // Less held than one cleaning frees: nothing to remove for its size.
    if (amount > store.bytes_used) return CLEAN_NO_TARGET;
    return store.bytes_used - amount;
}

// Not due: the warnings, once between two runs, and only while memory is
// not already known to be above its high-water mark.
void CacheSection::clean_not_due(time_t now, time_t interval) {
    if (clean_state > 0) {
        clean_state = 1;
        return;
    }
    if (mem_bytes > *memory_cache_size || mem_objects >= max_mementries) {
        putlog(LOG_WARNING | LOG_CACHE,
               "memory: [objects:bytes max_size:free_extra - %d:%zu %u:%u] can not clean for next %d seconds",
               (int)mem_objects, (size_t)mem_bytes, *memory_cache_size, *memory_free_extra,
               (int)(clean_mark + interval - now));
        putlog(LOG_WARNING | LOG_CACHE,
               "Memory cache size: %u bytes, Memory free extra: %u bytes maybe too less, if system has more free "
               "memory - increase Memory cache size, else increase Memory free extra",
               *memory_cache_size, *memory_free_extra);
    }
    for (const Store& store : stores) {
        if (!store_is_disk(store) || store.bytes_used <= *store.size) continue;
        putlog(LOG_WARNING | LOG_CACHE, "disk store: %s, entries: %d entries, bytes: %llu, used: %u%%",
               store.directory->c_str(), store.entries, (unsigned long long)store.bytes_used,
               cache_used_percent(store.bytes_used, *store.size));
        putlog(LOG_WARNING | LOG_CACHE, "disk store %s is underdimensioned, please consider increasing it",
               store.directory->c_str());
    }
    clean_state = 1;
}

// Oldest and newest access time over the objects nobody holds; false when
// there is none.
bool CacheSection::clean_span(time_t& oldest, time_t& newest) {
    bool found = false;
    for (uint32_t chain = 0; chain < index_size; chain++) {
        for (IndexNode* node = index[chain]; node; node = node->next) {
            const CACHEMAP* object = node->object;
            if (object->readers > 0) continue;
            if (!found || object->accessed < oldest) oldest = object->accessed;
            if (!found || object->accessed > newest) newest = object->accessed;
            found = true;
        }
    }
    return found;
}

// One walk over the index: gives up the unheld objects accessed at or
// before `threshold` while memory or their store is above its target.
void CacheSection::clean_pass(time_t now, time_t threshold, uint32_t memory_target, uint32_t object_limit) {
    for (uint32_t chain = 0; chain < index_size; chain++) {
        IndexNode* node = index[chain];
        while (node) {
            // The object may leave the chain below, and its node with it.
            IndexNode* next = node->next;
            CACHEMAP* object = node->object;
            node = next;
            if (object->readers > 0) continue;
            if (object->flags & CACHE_DISCARD) {
                if (now > object->stored + CACHE_DISCARD_AGE) invalidate_unlocked(object);
                continue;
            }
            if (object->accessed > threshold) continue;
            bool on_disk = (object->flags & CACHE_DISK) != 0;
            FATAL_ASSERT((on_disk || (object->flags & CACHE_MEM)) && (!on_disk || object->store), "clean");
            if (on_disk) {
                Store* store = object->store;
                if (store->bytes_used > store->clean_target) {
                    store->no_space = false;  // a file goes, and its space with it
                    invalidate_unlocked(object);
                    continue;
                }
                store->full = false;
            }
            if ((object->flags & CACHE_MEM) && (mem_bytes > memory_target || mem_objects > object_limit)) {
                if (on_disk) mem_delete(object);
                else invalidate_unlocked(object);
            }
        }
    }
}

void CacheSection::clean() {
    time_t now = utc_time(nullptr);
    time_t interval = *clean_interval ? *clean_interval : 30;
    uint32_t object_limit =
        mem_objects + CLEAN_OBJECT_SLACK < max_mementries ? max_mementries : CLEAN_OBJECT_SLACK;

    if (cleaning) return;
    if (clean_mark != 0 && now < clean_mark + interval) {
        clean_not_due(now, interval);
        return;
    }
    clean_mark = now;
    putlog(LOG_CACHE, "cleaning triggered");
    cleaning = true;

    time_t oldest = 0, newest = 0;
    if (!clean_span(oldest, newest)) {
        putlog(LOG_WARNING | LOG_CACHE, "no new objects to clean");
        cleaning = false;
        return;
    }
    clean_mark = oldest;

    for (Store& store : stores) {
        if (!store_is_disk(store)) continue;
        putlog(LOG_CACHE,
               "before cleaning: disk store: %s, entries: %d entries, bytes: %llu, used: %u%%, diskfull: %d",
               store.directory->c_str(), store.entries, (unsigned long long)store.bytes_used,
               cache_used_percent(store.bytes_used, *store.size), store.full ? 1 : 0);
        store.clean_target = cache_clean_target(store);
    }
    putlog(LOG_CACHE, "before cleaning: memory: %d entries, bytes %u, used: %u%%", (int)mem_objects, mem_bytes,
           cache_used_percent(mem_bytes, *memory_cache_size));
    uint32_t memory_target = *memory_cache_size;
    if (mem_bytes > *memory_cache_size)
        memory_target = *memory_free_extra < *memory_cache_size ? *memory_cache_size - *memory_free_extra : 0;

    time_t step = (newest - oldest) / CLEAN_STEPS + 1;
    for (time_t threshold = oldest + step; threshold <= newest + step; threshold += step) {
        clean_mark = threshold;
        clean_pass(now, threshold, memory_target, object_limit);
    }

    putlog(LOG_CACHE, "after cleaning: memory: %d entries, bytes %u, used: %u%%", (int)mem_objects, mem_bytes,
           cache_used_percent(mem_bytes, *memory_cache_size));
    // Deliberately the unsigned difference: with the extra larger than the
    // budget, memory never counts as underdimensioned.
    uint32_t high_water = *memory_cache_size - *memory_free_extra;
    if (mem_bytes > high_water) {
        clean_state = 2;
        putlog(LOG_WARNING | LOG_CACHE, "memory cache: underdimensioned, please consider increasing memory cache size");
    } else {
        clean_state = 0;
    }
    for (const Store& store : stores) {
        if (!store_is_disk(store)) continue;
        putlog(LOG_CACHE,
               "after cleaning: disk store: %s, entries: %d entries, bytes: %llu, used: %u%%, diskfull: %d",
               store.directory->c_str(), store.entries, (unsigned long long)store.bytes_used,
               cache_used_percent(store.bytes_used, *store.size), store.full ? 1 : 0);
    }
    cleaning = false;
}
