// Opening, closing and invalidating cache objects: the life of a CACHEMAP
// from its writer's first bytes, through readers that follow or find it, to
// its removal by the last holder.
#include "cache.h"
#include "cache_fresh.h"
#include "fatal.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "performance_log.h"
#include "timeutil.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A parsed copy of header text; the parser may write into its input.
HEADER* response_parse_copy(const char* text, size_t length) {
    std::string copy(text, length);
    return http_header_parse_response(&copy[0]);
}

// An open error that says nothing about the file itself.
bool open_error_transient(int error) {
    // Descriptor or memory shortage and interrupted calls pass by themselves, so open_from_file
    // keeps the object indexed for them. With another error, such as ENOENT, it invalidates the
    // object.
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == EINTR || error == EAGAIN;
}

}  // namespace

// Only computes which limits are passed and changes nothing, which lets triggers_due ask the
// question without acting; open_triggers carries out the answer. A null `result` leaves the store
// test false.
CacheSection::CleanTriggers CacheSection::triggers_of(const CACHEMAP* result, time_t now) const {
    // A configured interval of 0 falls back to 30 seconds.
    time_t interval = *clean_interval ? *clean_interval : 30;
    uint32_t high_water = *memory_cache_size - *memory_free_extra;
    CleanTriggers due;
    // The mark comes before the hard limit: with a memory size of 100 and a free extra of 20 it is
    // due above 80 bytes, while memory_over waits until more than 100. It also needs clean_state
    // at 2 or lower and a time less than one interval past clean_mark.
    due.mark = clean_state <= 2 && mem_bytes > high_water && now < clean_mark + interval;
    const Store* store = result ? result->store : nullptr;
    due.store_over = store && store->bytes_used > *store->size;
    due.memory_over = mem_objects >= max_mementries || mem_bytes > *memory_cache_size;
    return due;
}

bool CacheSection::triggers_due(const CACHEMAP* result, time_t now) const {
    CleanTriggers due = triggers_of(result, now);
    return due.mark || due.store_over || due.memory_over;
}

// Sets the state and the store's full flag before calling clean(). `result` may be null:
// store_over is true only when both the object and its store exist, so the dereference below is
// covered by that test.
void CacheSection::open_triggers(CACHEMAP* result, time_t now) {
    CleanTriggers due = triggers_of(result, now);
    if (due.mark) clean_state = 3;
    if (due.store_over) result->store->full = true;
    if (due.memory_over || due.store_over) clean();
}

// Gives back the caller's hold. The object may be freed by the first call, so neither this method
// nor its caller may touch it afterwards.
void CacheSection::drop(CACHEMAP* object) {
    invalidate_unlocked(object);
    if (mem_objects >= max_mementries) clean();
}

// Maps a disk object that is not in memory; the object held, or null. A
// file that cannot be mapped now stays in its store for a later try.
CACHEMAP* CacheSection::open_from_file(CACHEMAP* object) {
    // With no readers, each invalidate_unlocked call below removes and frees the object at once,
    // so null must be returned right after it.
    FATAL_ASSERT((object->flags & CACHE_DISK) && !object->map && object->fd == -1 && object->readers == 0,
                 "cache_open");
    char path[1024];
    filename(object, path, sizeof path);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        putlog(LOG_ERROR | LOG_CACHE, "failed to open cache file: %s", object->url);
        if (!open_error_transient(error)) invalidate_unlocked(object);
        return nullptr;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        putlog(LOG_ERROR | LOG_CACHE, "%s [system: fstat:%d:%s] unable to return information about %s", "cache_open",
               errno, strerror(errno), path);
        close(fd);
        return nullptr;
    }
    // An empty file cannot be mapped, and a length beyond 32 bits would not fit the object's size
    // field.
    if (status.st_size <= 0 || (uint64_t)status.st_size > UINT32_MAX) {
        // Nothing we wrote: an emptied or foreign file.
        putlog(LOG_ERROR | LOG_CACHE, "file meta information didn't match journaled data");
        close(fd);
        invalidate_unlocked(object);
        return nullptr;
    }
    void* map = cache_map_calls.mmap(nullptr, (size_t)status.st_size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        counters_log("cache_open", "mmap", errno);
        close(fd);
        return nullptr;
    }
    object->fd = fd;
    object->map = static_cast<char*>(map);
    // The file's times carry these two values while the object is out of memory; touch_unlocked
    // writes them in the same roles, modification time for stored and access time for accessed.
    object->stored = utc_time_from_clock(status.st_mtime);
    object->accessed = utc_time_from_clock(status.st_atime);
    uint32_t length = (uint32_t)status.st_size;
    // The file's real length wins over the recorded one, and the store's total is corrected by the
    // difference: with 50000 bytes used, a recorded 1000 and a real 1200 give 50200. This has to
    // come before mem_bytes is raised, because mem_delete later subtracts the object's size.
    if (length != object->size) {
        putlog(LOG_ERROR | LOG_CACHE, "file meta information didn't match journaled data");
        object->store->bytes_used = object->store->bytes_used - object->size + length;
        object->size = length;
        object->mapped = length;
        journal_add(object);
    } else {
        object->mapped = object->size;
    }
    object->flags |= CACHE_MEM;
    mem_bytes += object->size;
    mem_objects++;
    if (performance_log) performance_log->set_cache_mmaps_created(1);
    if (madvise(object->map, object->mapped, MADV_WILLNEED) != 0) counters_log("cache_open", "madvise", errno);
    // A mapping outlives its descriptor, so closing it here costs nothing and leaves fd at -1, as
    // the assertion above expects on the next load.
    close(object->fd);
    object->fd = -1;
    // The hold is taken before the check, so a failed check finds exactly one reader and
    // invalidate_unlocked removes mapping, file, index entry and object together.
    object->readers++;
    if (md5_check(object)) return object;
    invalidate_unlocked(object);
    return nullptr;
}

// Lookup of an indexed object. Sets `creating` false when a recreation
// must not happen; `checks` false when the object goes back without the
// header and freshness checks.
CACHEMAP* CacheSection::open_existing(CACHEMAP* object, int open_flags, time_t now, bool& creating, bool& checks) {
    // An invalid object stays indexed while somebody holds it. Clearing `creating` keeps
    // open_unlocked from adding a second object for the same URL meanwhile.
    if (object->flags & CACHE_INVALID) {
        putlog(LOG_DEBUG | LOG_CACHE, "object is invalid");
        creating = false;
        return nullptr;
    }
    if ((object->flags & CACHE_PREFETCHED) && now - object->stored > *prefetch_window)
        object->flags &= ~CACHE_PREFETCHED;
    if (creating) {
        // Recreation is refused while anyone holds the object, its writer included, or while it is
        // still marked as prefetched.
        if (object->readers > 0 || (object->flags & CACHE_PREFETCHED)) {
            if (object->flags & CACHE_PREFETCHED)
                putlog(LOG_DEBUG | LOG_CACHE, "attempted to recreate cached file within prefetch window");
            creating = false;
            return nullptr;
        }
        putlog(LOG_DEBUG | LOG_CACHE, "recreating file");
        // There are no readers here, so the old object is freed. `creating` stays true, and the
        // null result sends open_unlocked on to build the replacement.
        invalidate_unlocked(object);
        return nullptr;
    }
    if ((object->flags & CACHE_WRITING) && (object->flags & CACHE_BUFFERWAIT)) {
        object->readers++;
        checks = false;
        return object;
    }
    if (object->flags & CACHE_MEM) {
        object->readers++;
        // On failure invalidate_unlocked takes back the hold just added; with other readers
        // present the object lives on, marked invalid, until they close it.
        if (md5_check(object)) return object;
        invalidate_unlocked(object);
        return nullptr;
    }
    // Without a mapping and without a store there is nowhere left to load the bytes from.
    if (!object->store) {
        putlog(LOG_ERROR | LOG_CACHE, "failed to open cache file: %s", object->url);
        invalidate_unlocked(object);
        return nullptr;
    }
    return open_from_file(object);
}

CACHEMAP* CacheSection::open_for(const StringList* profiles, bool may_store, const char* url,
                                 const char* header_text, int open_flags) {
    time_t now = utc_time(nullptr);
    {
        // A disabled cache answers under the read gate.
        std::shared_lock<Section> gate(*this);
        if (!*cache_enabled || !url) return nullptr;
    }
    // The read gate has been released by now, so the enabled setting may have changed in between;
    // open_unlocked tests it again under this lock.
    std::unique_lock<Section> guard(*this);
    return open_unlocked(profiles, may_store, url, header_text, open_flags, now);
}

// The caller must hold the section's lock exclusively. An existing object and a new one meet at
// `held`, where the shared checks run. A non-null result carries one reader hold, which the caller
// gives back through close_unlocked.
CACHEMAP* CacheSection::open_unlocked(const StringList* profiles, bool may_store, const char* url,
                                      const char* header_text, int open_flags, time_t now) {
    bool creating = (open_flags & CACHE_WRITING) != 0;
    if (!*cache_enabled || !url) return nullptr;
    if (creating && (!profiles || !may_store || !header_text)) return nullptr;

    bool checks = true;
    CACHEMAP* object = hash_find(url);
    if (object) {
        object = open_existing(object, open_flags, now, creating, checks);
        // Three outcomes are possible: an object to be checked jumps to `held`; an object exempt
        // from checks, or a null with `creating` cleared, is returned as it is; a null with
        // `creating` still set falls through to a new object.
        if (object && checks) goto held;
        if (object || !creating) {
            open_triggers(object, now);
            return object;
        }
    } else if (!creating) {
        open_triggers(nullptr, now);
        return nullptr;
    }
    object = cachemap_new(true);
    // The open flags first: a forced object must survive a rule that
    // forbids caching.
    object->flags |= (uint32_t)open_flags;
    select_refresh_for(profiles, object);
    object->url = xstrdup(url);
    object->stored = now;
    // This is the writer's own hold. The object is indexed before the checks at `held`, so that
    // drop can undo it through the same invalidation as an object found by lookup.
    object->readers = 1;
    hash_add(object);

held:
    // open_existing has already turned away invalid objects, so this catches a new one whose
    // refresh rule forbids caching.
    if (object->flags & CACHE_INVALID) {
        putlog(LOG_DEBUG | LOG_CACHE, "refresh: uncachable: %s", url);
        drop(object);
        return nullptr;
    }
    if ((object->flags & CACHE_DISCARD) && now > object->stored + CACHE_DISCARD_AGE) {
        drop(object);
        return nullptr;
    }
    object->accessed = now;
    if (creating) {
        size_t length = strlen(header_text);
        object->header = response_parse_copy(header_text, length);
        // The header text is stored as the object's first bytes, so this length is also the offset
        // at which the body starts.
        object->header_len = (uint32_t)length;
        if (!object->header || !cacheable(object->header)) {
            putlog(LOG_DEBUG | LOG_CACHE, "response not cacheable: %s", url);
            drop(object);
            return nullptr;
        }
        const HEADER* header = object->header;
        uint64_t limit = *max_object_size ? *max_object_size : UINT32_MAX;
        // A maximum of 0 means only the 32-bit ceiling applies. Even then a body of 4294967000
        // bytes with a 400-byte header is refused, as the sum passes 4294967295. The first
        // comparison bounds the body length before it is added.
        if ((header->hdr_flags & HDR_HAS_LENGTH) && !(object->flags & CACHE_FORCE) &&
            (header->content_length > limit || header->content_length + length > UINT32_MAX)) {
            putlog(LOG_DEBUG | LOG_CACHE, "file size: %zu exceeds maxsize: %u", (size_t)header->content_length,
                   (unsigned)limit);
            drop(object);
            return nullptr;
        }
        // The store must be chosen before the first bytes are added, since adding them creates the
        // file there.
        select_store_for(*profiles, object);
        // On failure give_up raises the readers from 1 to 2 and invalidation lowers them to 1
        // again, so the object still exists here and drop frees it.
        if (!add_unlocked(object, header_text, (unsigned)length)) {
            drop(object);  // given up: only the writer's hold is left
            return nullptr;
        }
        putlog(LOG_DEBUG | LOG_CACHE, "cache header offset: %zu", (size_t)object->header_len);
    } else if (!object->header) {
        // An object that came back from its file has no parsed header yet. A length of 0 means
        // none was found in the mapping, and the test below drops the object as corrupt.
        object->header_len = (uint32_t)header_length(object->map, object->size);
        if (object->header_len) object->header = response_parse_copy(object->map, object->header_len);
    }
    if (!creating && (object->header_len == 0 || !object->header || !cacheable(object->header))) {
        putlog(LOG_ERROR | LOG_CACHE, "corrupt object: %s", url);
        drop(object);
        return nullptr;
    }
    if (!creating) check_header(object);
    // The object is closed, not dropped: the caller gets null but the entry is not invalidated.
    // Offline opens, such as the one in check_unlocked, skip this test.
    if (!(open_flags & CACHE_OFFLINE) && (object->flags & CACHE_VIOLATION) && !*allow_violations) {
        close_unlocked(object, false);
        object = nullptr;
    }
    open_triggers(object, now);
    return object;
}

// Gives back one hold. `writer_done` marks the writer's final close, which fixes the length, trims
// the mapping and ends the writing state; another close during writing only lowers the count.
void CacheSection::close_unlocked(CACHEMAP* object, bool writer_done) {
    object->readers--;
    if (object->flags & CACHE_WRITING) {
        if (!writer_done) return;
        readers_wake(object);
    }
    if (object->flags & CACHE_BUFFERWAIT) return;
    if (writer_done) {
        // The announced length gives way to what was really stored, which cache_body_complete
        // later compares with: 1500 bytes with a 300-byte header make a body of 1200.
        if (object->header && object->size >= object->header_len)
            object->header->content_length = object->size - object->header_len;
        // Growth maps ahead in steps, so the mapping is cut to the stored size before msync starts
        // the write-out, which is not waited for.
        if (object->size != object->mapped) resize(object, 0);
        if ((object->flags & CACHE_DISK) && object->map) msync(object->map, object->mapped, MS_ASYNC);
    }
    // Invalidation left the object in place for its remaining holders; the last one to close it
    // removes it here.
    if (object->flags & CACHE_INVALID) {
        if (object->readers == 0) invalidate_unlocked(object);
        return;
    }
    if (!writer_done) {
        touch_unlocked(object, 0);
        return;
    }
    object->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
    if (object->size == 0 || object->size < *min_object_size) {
        if (*min_object_size != 0)
            putlog(LOG_DEBUG | LOG_CACHE, "file size: %zu less than minsize: %u", (size_t)object->size,
                   *min_object_size);
        object->flags |= CACHE_INVALID;
        return;
    }
    // Runs after the size is final and before touch_unlocked journals the object.
    md5_again(object);
    touch_unlocked(object, 1);
    if (object->readers > 0) readers_wake(object);
}

// Uses up one hold of the caller. With at most one reader the object is destroyed, and the pointer
// is dead on return; otherwise it stays indexed as invalid until the last close. A caller that
// must keep its hold adds one first, as give_up does.
void CacheSection::invalidate_unlocked(CACHEMAP* object) {
    // The flag test makes repeated calls harmless to the journal: the invalidation is recorded
    // once.
    if (!(object->flags & CACHE_INVALID)) {
        putlog(LOG_DEBUG | LOG_CACHE, "invalidated: %s", object->url);
        object->flags |= CACHE_INVALID;
        journal_add(object);
    }
    if (object->readers <= 1) {
        if (object->flags & CACHE_MEM) mem_delete(object);
        if (object->flags & CACHE_DISK) disk_delete(object);
        hash_remove(object);
        cache_free(object);
        return;
    }
    object->readers--;
    // Readers following the writer wait for new bytes or for this flag to clear, so they must be
    // woken to see that no more will come.
    if (object->flags & CACHE_WRITING) {
        object->flags &= ~CACHE_WRITING;
        readers_wake(object);
    }
}
