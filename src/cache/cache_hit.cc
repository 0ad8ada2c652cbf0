// Cache hits under the read gate: a hit on a finished object held in memory
// changes nothing but its hold count and access time, so such hits pass
// each other instead of queueing for the writers' lock. Anything else a
// hit would change (freshness flags, a mapping, a cleaning) sends it to the
// writers' lock, which closes the gate.
#include "cache.h"
#include "cache_fresh.h"
#include "header.h"
#include "timeutil.h"
#include <cstring>
#include <shared_mutex>

namespace {

void hold_add(CACHEMAP* object, int count) { __atomic_fetch_add(&object->readers, count, __ATOMIC_RELAXED); }

void accessed_set(CACHEMAP* object, time_t now) { __atomic_store_n(&object->accessed, now, __ATOMIC_RELAXED); }

// Flags that give the object to its writer or take it out of use.
constexpr uint32_t HIT_BUSY = CACHE_INVALID | CACHE_WRITING | CACHE_BUFFERWAIT;

}  // namespace

bool CacheSection::hit_changes(const CACHEMAP* object, int open_flags, const HEADER* request, time_t now) const {
    uint32_t flags = object->flags;
    // A disk object's open may map its file and check its digest; its close
    // writes the file's times and the journal.
    if ((flags & HIT_BUSY) || !(flags & CACHE_MEM) || object->store) return true;
    if (strcmp(object->md5, "0") != 0) return true;
    if ((flags & CACHE_PREFETCHED) && now - object->stored > *prefetch_window) return true;
    if ((flags & CACHE_DISCARD) && now > object->stored + CACHE_DISCARD_AGE) return true;
    const HEADER* header = object->header;
    if (!header || object->header_len == 0 || header->chunked) return true;
    if (!cacheable(const_cast<HEADER*>(header))) return true;
    if (!(open_flags & CACHE_OFFLINE) && (flags & CACHE_VIOLATION) && !*allow_violations) return true;
    FreshnessInput input = freshness_input(object, now);
    Freshness fresh = freshness_compute(input);
    if (fresh.expires != object->expires || fresh.heuristic != object->heuristic || fresh.lastmod != object->lastmod)
        return true;
    if (fresh.expired != ((flags & CACHE_EXPIRED) != 0)) return true;
    if (fresh.violation && !(flags & CACHE_VIOLATION)) return true;
    if (!request || !request->full_url) return false;
    // The request's own test looks the object up by the request's URL and
    // may ask for a validation.
    if (strcmp(request->full_url, object->url) != 0) return true;
    if (flags & (CACHE_PREFETCHED | CACHE_VALIDATE)) return false;
    return request_wants_revalidation(request->cache_control, fresh.expired, now, object->stored, object->expires,
                                      object->heuristic, input.received_age);
}

CacheSection::HitLookup CacheSection::open_hit_shared(const char* url, int open_flags, HEADER* request, time_t now,
                                                      CACHEMAP** held, unsigned* flags, AnswerView* view) {
    std::shared_lock<Section> gate(*this);
    if (!*cache_enabled || !url) return HitLookup::absent;
    CACHEMAP* object = hash_find(url);
    if (!object) return triggers_due(nullptr, now) ? HitLookup::changes : HitLookup::absent;
    if (hit_changes(object, open_flags, request, now) || triggers_due(object, now)) return HitLookup::changes;
    hold_add(object, 1);
    accessed_set(object, now);
    *flags = object->flags;
    answer_view_unlocked(object, view);
    *held = object;
    return HitLookup::held;
}

bool CacheSection::close_shared(CACHEMAP* object) {
    std::shared_lock<Section> gate(*this);
    if ((object->flags & HIT_BUSY) || object->store) return false;
    hold_add(object, -1);
    accessed_set(object, utc_time(nullptr));
    return true;
}
