// The cache's freshness bookkeeping on objects: Refresh rule selection,
// expiry from the stored response, the request-side revalidation test and
// the record of a validation. The decisions themselves are in cache_fresh.
#include "cache.h"
#include "cache_fresh.h"
#include "header.h"
#include "header_writer.h"
#include "log.h"
#include "profile_find.h"
#include "timeutil.h"
#include <mutex>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

// The first enabled rule that applies decides, so the order of the rules matters. Null profiles
// match only rules that name no profiles. With no match the object keeps the values it had.
void CacheSection::select_refresh_for(const StringList* profiles, CACHEMAP* object) {
    for (const Refresh& rule : refreshes) {
        if (!*rule.enabled) continue;
        bool applies = profiles ? profile_find(*profiles, *rule.profiles) != 0 : rule.profiles->empty();
        if (!applies) continue;
        // Forbidding only sets the flag; open_unlocked sees it afterwards and drops the object. A
        // forced object is exempt but still takes the rule's ages.
        if (*rule.cache == 0 && !(object->flags & CACHE_FORCE)) object->flags |= CACHE_INVALID;
        object->minmod = *rule.minmod;
        object->maxage = *rule.maxage;
        object->defaultage = *rule.defaultage;
        object->lmfactor = *rule.lmfactor;
        return;
    }
}

// Gathers values without judging them. The object's header must not be null; check_header tests
// that first.
FreshnessInput freshness_input(const CACHEMAP* object, time_t now) {
    const HEADER* header = object->header;
    FreshnessInput in;
    in.now = now;
    in.stored = object->stored;
    in.expires = header->expires;
    for (const HTTP_HEADER& line : header->header_list)
        if (strcasecmp(line.name.c_str(), "Expires") == 0) in.expires_lines++;
    in.last_modified = header->last_modified;
    in.cache_control = header->cache_control;
    in.received_age = header_age_received(header);
    in.minmod = object->minmod;
    in.maxage = object->maxage;
    in.defaultage = object->defaultage;
    in.lmfactor = object->lmfactor;
    return in;
}

// Expiry is worked out afresh on each call, since it depends on the current time. The violation
// flag is only ever set here, not cleared. An object without a header counts as expired.
void CacheSection::check_header(CACHEMAP* object) {
    HEADER* header = object->header;
    object->flags &= ~CACHE_EXPIRED;
    if (!header) {
        object->flags |= CACHE_EXPIRED;
        return;
    }
    header->chunked = 0;
    Freshness out = freshness_compute(freshness_input(object, utc_time(nullptr)));
    object->expires = out.expires;
    object->heuristic = out.heuristic;
    object->lastmod = out.lastmod;
    if (out.expired) object->flags |= CACHE_EXPIRED;
    if (out.violation) object->flags |= CACHE_VIOLATION;
}

void CacheSection::check(HEADER* request) {
    if (!request || !request->full_url) return;
    time_t now = utc_time(nullptr);
    // Open, test and close under one hold of the lock: every cache hit
    // comes here, and each separate hold is another chance to wait.
    std::unique_lock<Section> guard(*this);
    check_unlocked(request, now);
}

unsigned CacheSection::hit_flags(CACHEMAP* object, HEADER* request) {
    if (!object) return 0;
    time_t now = utc_time(nullptr);
    std::unique_lock<Section> guard(*this);
    return hit_flags_unlocked(object, request, now);
}

// The caller must have its own hold on the object. The check opens and closes it by URL, and
// should that invalidate it, the caller's hold keeps it alive for its flags to be read.
unsigned CacheSection::hit_flags_unlocked(CACHEMAP* object, HEADER* request, time_t now) {
    if ((object->flags & (CACHE_INVALID | CACHE_BUFFERWAIT)) || !request || !request->full_url) return object->flags;
    check_unlocked(request, now);
    return object->flags;
}

CACHEMAP* CacheSection::open_hit_for(const StringList* profiles, bool may_store, const char* url, int open_flags,
                                     HEADER* request, unsigned* flags, AnswerView* view) {
    time_t now = utc_time(nullptr);
    CACHEMAP* object = nullptr;
    // A lookup that needs no change is answered by open_hit_shared; only `changes` goes on to the
    // exclusive lock, where the lookup starts again from the beginning.
    switch (open_hit_shared(url, open_flags, request, now, &object, flags, view)) {
    case HitLookup::held: return object;
    case HitLookup::absent: return nullptr;
    case HitLookup::changes: break;
    }
    // Lookup, freshness test and what the answer reads in one hold of the
    // writers' lock, for a hit that changes the object or the cache.
    std::unique_lock<Section> guard(*this);
    // Clearing the writing flag means a miss returns null instead of creating an object.
    object = open_unlocked(profiles, may_store, url, nullptr, open_flags & ~CACHE_WRITING, now);
    if (!object) return nullptr;
    *flags = hit_flags_unlocked(object, request, now);
    answer_view_unlocked(object, view);
    return object;
}

// Opens the object a second time, by the request's URL, and marks it for revalidation if needed.
// The offline flag lets an object with a violation through, so that it can be tested too.
void CacheSection::check_unlocked(HEADER* request, time_t now) {
    CACHEMAP* object = open_unlocked(nullptr, false, request->full_url, nullptr, CACHE_OFFLINE, now);
    if (!object) return;
    // Prefetched objects are exempt until their window ends; the open just above removes the flag
    // once it has. The validate flag stays set until `validated` clears it.
    if (!(object->flags & CACHE_PREFETCHED) &&
        request_wants_revalidation(request->cache_control, (object->flags & CACHE_EXPIRED) != 0, now,
                                   object->stored, object->expires, object->heuristic,
                                   header_age_received(object->header)))
        object->flags |= CACHE_VALIDATE;
    if (object->url) close_unlocked(object, false);
}

// `both` equal to 1 restarts the stored time as well, as for a finished or validated object;
// otherwise only the access time moves.
void CacheSection::touch_unlocked(CACHEMAP* object, int both) {
    time_t now = utc_time(nullptr);
    object->accessed = now;
    if (both == 1) object->stored = now;
    // The times go to the file by path, because a mapped object keeps no descriptor.
    // open_from_file reads them back, in whole seconds.
    if (object->store && (object->flags & CACHE_DISK)) {
        char path[1024];
        filename(object, path, sizeof path);
        struct timespec times[2];
        times[0].tv_sec = utc_time_to_clock(object->accessed);
        times[0].tv_nsec = 0;
        times[1].tv_sec = utc_time_to_clock(object->stored);
        times[1].tv_nsec = 0;
        utimensat(AT_FDCWD, path, times, 0);
    }
    journal_add(object);
}

// Renewing the stored time makes the object's age count from now; its expiry is recomputed by
// check_header at a later open.
void CacheSection::validated(CACHEMAP* object) {
    std::unique_lock<Section> guard(*this);
    object->flags &= ~CACHE_VALIDATE;
    touch_unlocked(object, 1);
}
