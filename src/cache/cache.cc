// The "cache" section: its settings, its rule lists, object records and the
// small locked accessors every user of the cache calls.
#include "cache.h"
#include "fatal.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

// Binds the cache's settings to typed pointers and puts locks around the work on cached objects.
// The field tables describe the layout that the constructor checks before it points its members
// into the fields; update() rebuilds the store and refresh lists from the configured items. Calls
// such as add() and invalidate() take the section's exclusive lock and pass the work to an
// _unlocked counterpart. Object records begin in cachemap_new() and end in cache_free(), with the
// flags telling which parts need to be torn down.
CacheSection* cache_section = nullptr;
unsigned max_mementries = 2000;

namespace {

// A row's type must agree with the member the constructor points at: FIELD_INT is read through
// int_value, FIELD_UINT and FIELD_FILE_SIZE through uint_value.
const FieldSpec global_fields[] = {
    {CacheSection::CACHE_ENABLED, "enabled", FIELD_INT},
    {CacheSection::ALLOW_VIOLATIONS, "violations", FIELD_INT},
    {CacheSection::MEMORY_CACHE_SIZE, "memorysize", FIELD_FILE_SIZE},
    {CacheSection::MEMORY_FREE_EXTRA, "memoryextra", FIELD_FILE_SIZE},
    {CacheSection::MIN_OBJECT_SIZE, "minsize", FIELD_FILE_SIZE},
    {CacheSection::MAX_OBJECT_SIZE, "maxsize", FIELD_FILE_SIZE},
    {CacheSection::PREFETCH_WINDOW, "prefetchwindow", FIELD_INT, FIELD_NOT_NEGATIVE},
    {CacheSection::ICP_PORT, "icpport", FIELD_INT, FIELD_PORT},
    {CacheSection::ICP_TIMEOUT, "icptimeout", FIELD_INT, FIELD_NOT_NEGATIVE},
    {CacheSection::STORE_SELECTION, "storeselection", FIELD_INT},
    {CacheSection::JOURNAL_LIMIT, "journallimit", FIELD_UINT},
    {CacheSection::CLEAN_INTERVAL, "cleaninterval", FIELD_UINT},
};

const char* const STORE_ELEMENT = "store";
// "size" is a long file size, read through long_value, while "cleanamount" is an ordinary one,
// read through uint_value.
const FieldSpec store_fields[] = {
    {CacheSection::STORE_ENABLED, "enabled", FIELD_INT},
    {CacheSection::STORE_COMMENT, "comment", FIELD_STRING},
    {CacheSection::STORE_PROFILES, "profiles", FIELD_STRING_LIST},
    {CacheSection::STORE_DIRECTORY, "directory", FIELD_STRING},
    {CacheSection::STORE_SIZE, "size", FIELD_LONG_FILE_SIZE},
    {CacheSection::STORE_CLEAN_AMOUNT, "cleanamount", FIELD_FILE_SIZE},
    {CacheSection::STORE_VERIFY_MD5, "md5", FIELD_INT},
};

const char* const REFRESH_ELEMENT = "refresh";
const FieldSpec refresh_fields[] = {
    {CacheSection::REFRESH_ENABLED, "enabled", FIELD_INT},
    {CacheSection::REFRESH_COMMENT, "comment", FIELD_STRING},
    {CacheSection::REFRESH_PROFILES, "profiles", FIELD_STRING_LIST},
    {CacheSection::REFRESH_CACHE, "cache", FIELD_INT},
    {CacheSection::REFRESH_MINMOD, "minmod", FIELD_UINT},
    {CacheSection::REFRESH_MAXAGE, "maxage", FIELD_UINT},
    {CacheSection::REFRESH_DEFAULTAGE, "defaultage", FIELD_UINT},
    {CacheSection::REFRESH_LMFACTOR, "lmfactor", FIELD_UINT},
};

}  // namespace

// Copies nothing: each member points into the item's fields, so a Store is valid only while that
// FieldVector stays in place. update() therefore builds the list anew from the items.
Store::Store(const FieldVector& f)
    : enabled(&f[CacheSection::STORE_ENABLED].int_value),
      comment(&f[CacheSection::STORE_COMMENT].text),
      profiles(&f[CacheSection::STORE_PROFILES].string_list),
      directory(&f[CacheSection::STORE_DIRECTORY].text),
      size(&f[CacheSection::STORE_SIZE].long_value),
      clean_amount(&f[CacheSection::STORE_CLEAN_AMOUNT].uint_value),
      verify_md5(&f[CacheSection::STORE_VERIFY_MD5].int_value) {}

// Points into the item's fields just as Store does, with the same limit on its lifetime.
Refresh::Refresh(const FieldVector& f)
    : enabled(&f[CacheSection::REFRESH_ENABLED].int_value),
      comment(&f[CacheSection::REFRESH_COMMENT].text),
      profiles(&f[CacheSection::REFRESH_PROFILES].string_list),
      cache(&f[CacheSection::REFRESH_CACHE].int_value),
      minmod(&f[CacheSection::REFRESH_MINMOD].uint_value),
      maxage(&f[CacheSection::REFRESH_MAXAGE].uint_value),
      defaultage(&f[CacheSection::REFRESH_DEFAULTAGE].uint_value),
      lmfactor(&f[CacheSection::REFRESH_LMFACTOR].uint_value) {}

CacheSection::CacheSection() : Section("cache", 2) {
    // The layouts are checked before any pointer is taken, because the code below and the two
    // constructors above index the fields by the same constants. A table out of step would tie a
    // setting to the wrong field.
    layout_check(global_fields);
    layout_check(STORE_ELEMENT, store_fields);
    layout_check(REFRESH_ELEMENT, refresh_fields);
    // These pointers are set once, so the fields vector must not be reallocated while the section
    // lives.
    cache_enabled = &fields[CACHE_ENABLED].int_value;
    allow_violations = &fields[ALLOW_VIOLATIONS].int_value;
    memory_cache_size = &fields[MEMORY_CACHE_SIZE].uint_value;
    memory_free_extra = &fields[MEMORY_FREE_EXTRA].uint_value;
    min_object_size = &fields[MIN_OBJECT_SIZE].uint_value;
    max_object_size = &fields[MAX_OBJECT_SIZE].uint_value;
    prefetch_window = &fields[PREFETCH_WINDOW].int_value;
    icp_port = &fields[ICP_PORT].int_value;
    icp_timeout = &fields[ICP_TIMEOUT].int_value;
    store_selection = &fields[STORE_SELECTION].int_value;
    journal_limit = &fields[JOURNAL_LIMIT].uint_value;
    clean_interval = &fields[CLEAN_INTERVAL].uint_value;
    *memory_cache_size = 0;
    *journal_limit = 0;
    *clean_interval = 0;
    size_t bytes = sizeof(IndexNode*) * index_size;
    // calloc() zeroes the array, so each chain starts as an empty list.
    index = static_cast<IndexNode**>(calloc(index_size, sizeof(IndexNode*)));
    if (!index) {
        putlog(LOG_ERROR, "Failed to allocate %u bytes of memory", (unsigned)bytes);
        FATAL_ALLOC("CacheSection", (unsigned)bytes);
    }
    pthread_mutex_init(&unlink_mutex, nullptr);
    pthread_cond_init(&unlink_cond, nullptr);
}

// Objects still indexed go with the section: only tests and the process's
// end destroy it.
CacheSection::~CacheSection() {
    // Takes no lock, so no other thread may still be using the section.
    for (uint32_t chain = 0; chain < index_size; chain++) {
        IndexNode* node = index[chain];
        while (node) {
            // Read before the node is freed, since the link lives in the node itself.
            IndexNode* next = node->next;
            CACHEMAP* object = node->object;
            // An object held in memory goes to mem_delete() first, because cache_free() does not
            // touch its map.
            if (object->flags & CACHE_MEM) mem_delete(object);
            cache_free(object);
            free(node);
            node = next;
        }
    }
    free(index);
    for (Store& store : stores)
        if (store.journal_fd >= 0) close(store.journal_fd);
    pthread_cond_destroy(&unlink_cond);
    pthread_mutex_destroy(&unlink_mutex);
}

void CacheSection::update() {
    for (Store& store : stores) {
        if (store.journal_fd >= 0) {
            // The journal is flushed and closed before the list is cleared; the descriptor is kept
            // in the Store, and clearing first would lose it.
            fsync(store.journal_fd);
            close(store.journal_fd);
            store.journal_fd = -1;
        }
    }
    // Old records point into item fields, so they are all dropped and new ones made from the items
    // present now.
    stores.clear();
    refreshes.clear();
    for (const Item& item : subsection_get(STORE_ELEMENT)->items) stores.emplace_back(item.fields);
    for (const Item& item : subsection_get(REFRESH_ELEMENT)->items) refreshes.emplace_back(item.fields);
    stores_update();
}

// Reads through atomic_read() and not under the section's lock, so a caller need not wait for
// cache work.
int CacheSection::icpport_get() { return atomic_read(icp_port); }

int CacheSection::icptimeout_get() { return atomic_read(icp_timeout); }

// The CACHE_CONDITION flag records that cond was initialised; cache_free() and readers_wake() test
// it before they touch cond.
CACHEMAP* CacheSection::cachemap_new(bool with_condition) {
    auto* object = static_cast<CACHEMAP*>(calloc(1, sizeof(CACHEMAP)));
    if (!object) {
        putlog(LOG_ERROR, "Failed to allocate %u bytes of memory", (unsigned)sizeof(CACHEMAP));
        FATAL_ALLOC("cachemap_new", (unsigned)sizeof(CACHEMAP));
    }
    // calloc() leaves 0 here, which is a valid descriptor; without -1, cache_free() would close
    // descriptor 0 for an object that has no file.
    object->fd = -1;
    strcpy(object->md5, "0");
    if (with_condition) {
        pthread_cond_init(&object->cond, nullptr);
        object->flags |= CACHE_CONDITION;
    }
    return object;
}

void CacheSection::cache_free(CACHEMAP* object) {
    // A record fresh from cachemap_new() has no url yet, so one must be set before the record can
    // be released here.
    FATAL_ASSERT(object && object->url, "cache_free");
    if (object->fd >= 0) close(object->fd);
    if (object->flags & CACHE_CONDITION) pthread_cond_destroy(&object->cond);
    http_header_free(object->header);
    free(object->url);
    free(object);
}

int CacheSection::add(CACHEMAP* object, const char* bytes, unsigned length) {
    if (!object) return -1;
    std::unique_lock<Section> guard(*this);
    return add_unlocked(object, bytes, length) ? 0 : -1;
}

void CacheSection::cache_close(CACHEMAP* object, bool writer_done) {
    if (!object || !object->url) return;
    // A reader's close first tries close_shared() and takes the exclusive lock only if that
    // returns false. When the writer is done, the close goes straight to the exclusive path.
    if (!writer_done && close_shared(object)) return;
    std::unique_lock<Section> guard(*this);
    close_unlocked(object, writer_done);
}

void CacheSection::invalidate(CACHEMAP* object) {
    if (!object) return;
    std::unique_lock<Section> guard(*this);
    invalidate_unlocked(object);
}

// More than a query: when exactly one reader is left, the object is also marked invalid. Count and
// mark are handled under one exclusive lock, so no other holder of the lock can come between them.
int CacheSection::refcount(CACHEMAP* object) {
    if (!object) return 0;
    std::unique_lock<Section> guard(*this);
    if (object->readers == 1) object->flags |= CACHE_INVALID;
    return object->readers;
}

// The result is a snapshot; another thread may change the flags as soon as the lock is released.
unsigned CacheSection::flag_get(CACHEMAP* object) {
    if (!object) return 0;
    std::unique_lock<Section> guard(*this);
    return object->flags;
}

// Returns the flags as they are after the change, so the caller needs no second locked call.
unsigned CacheSection::flag_set(CACHEMAP* object, unsigned bits) {
    if (!object) return 0;
    std::unique_lock<Section> guard(*this);
    object->flags |= bits;
    return object->flags;
}

unsigned CacheSection::flag_unset(CACHEMAP* object, unsigned bits) {
    if (!object) return 0;
    std::unique_lock<Section> guard(*this);
    // Clears just the given bits: flags 7 with bits 2 leave 5.
    object->flags &= ~bits;
    return object->flags;
}

// Tells what held while the lock was taken; the object may be gone by the time the caller acts on
// it.
bool CacheSection::exists(const char* url) {
    std::unique_lock<Section> guard(*this);
    return hash_find(url) != nullptr;
}

char* CacheSection::cachemap_headers(CACHEMAP* object) {
    // Copied out under the lock, allocated after it: every hit asks, and an
    // allocation may wait for its arena while the others wait for us.
    thread_local std::string text;
    {
        std::unique_lock<Section> guard(*this);
        if (!object || !object->map || object->header_len == 0) return nullptr;
        // The string belongs to the thread and keeps its capacity, so the copy under the lock
        // allocates only for a header longer than those before.
        text.assign(object->map, object->header_len);
    }
    // The caller gets its own copy, which stays valid when the object's map goes away.
    return xstrndup(text.data(), (unsigned)text.size());
}

uint32_t CacheSection::get_cachemap_size(CACHEMAP* object) {
    std::unique_lock<Section> guard(*this);
    // The size counts header and body together: 5300 with a 300-byte header gives 5000. The
    // comparison keeps the unsigned subtraction from wrapping, since 100 minus 300 would give
    // 4294967096.
    if (!object || !object->map || !object->header || object->size < object->header_len) return 0;
    return object->size - object->header_len;
}

time_t CacheSection::get_mtime(CACHEMAP* object) {
    std::unique_lock<Section> guard(*this);
    return object ? object->stored : 0;
}

// Fills the view under a single lock, so header text, flags and size belong to the same moment. On
// false the view is left untouched.
bool CacheSection::answer_view(CACHEMAP* object, AnswerView* out) {
    if (!object) return false;
    std::unique_lock<Section> guard(*this);
    if (!object->map || object->header_len == 0) return false;
    answer_view_unlocked(object, out);
    return true;
}

// The caller must hold the section's lock. Without a mapped header only header_text and finished
// are set; the other members keep what they had.
void CacheSection::answer_view_unlocked(CACHEMAP* object, AnswerView* out) {
    if (!object->map || object->header_len == 0) {
        out->header_text.clear();
        out->finished = false;
        return;
    }
    out->header_text.assign(object->map, object->header_len);
    out->stored = object->stored;
    out->flags = object->flags;
    out->body_size = object->header && object->size >= object->header_len ? object->size - object->header_len : 0;
    // Finished takes three things: no writer at work, a size that covers the header, and a body
    // that cache_body_complete() accepts.
    out->finished = !(object->flags & CACHE_WRITING) && object->size >= object->header_len &&
                    cache_body_complete(object, object->size);
}

// The error number comes in as an argument, so logging does not depend on errno still holding it.
// The second message sets the memory in use beside its configured limits. No lock is taken here.
void CacheSection::counters_log(const char* function, const char* call, int error) {
    putlog(LOG_ERROR | LOG_CACHE, "%s: [system: %s:%d:%s] unable to create memory map", function, call, error,
           strerror(error));
    putlog(LOG_WARNING | LOG_CACHE,
           "memory: %u objects, %zu bytes, Memory cache size: %u bytes, Memory free extra: %u bytes", mem_objects,
           (size_t)mem_bytes, *memory_cache_size, *memory_free_extra);
}

// Wakes all waiting threads, as several readers may wait on one object. Without the flag, cond was
// not initialised by cachemap_new() and must not be used.
void CacheSection::readers_wake(CACHEMAP* object) {
    if (object->flags & CACHE_CONDITION) pthread_cond_broadcast(&object->cond);
}
