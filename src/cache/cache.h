// The object cache: cached responses (header text then body) kept in memory
// mappings, backed by files when a disk store takes them, the URL index of
// every known object, and the "cache" section that owns them all.
#ifndef QUORVANEL_CACHE_H
#define QUORVANEL_CACHE_H
#include "section.h"
#include "stringlist.h"
#include <cstdint>
#include <ctime>
#include <list>
#include <pthread.h>
#include <sys/types.h>
#include <string>
#include <vector>

struct CONNECTION_T;
struct HEADER;
class Filebuf;

enum : unsigned {
    CACHE_WRITING = 0x1,
    CACHE_INVALID = 0x2,
    CACHE_EXPIRED = 0x4,
    CACHE_VALIDATE = 0x8,
    CACHE_PREFETCHED = 0x10,
    CACHE_VIOLATION = 0x20,
    CACHE_OFFLINE = 0x40,
    CACHE_DISK = 0x80,
    CACHE_MEM = 0x100,
    CACHE_CONDITION = 0x200,
    CACHE_CLEAN = 0x400,
    CACHE_BUFFERWAIT = 0x800,
    CACHE_DISCARD = 0x1000,
    CACHE_FORCE = 0x2000,
};

// Growth step of a mapping whose final length is not announced.
constexpr unsigned CACHE_MAP_STEP = 65536;
// Seconds a buffering aid (CACHE_DISCARD) is kept after it was stored.
constexpr time_t CACHE_DISCARD_AGE = 60;

class Store;

// One cached object. Every member is guarded by the cache lock; readers
// under its read gate alone change `readers` and `accessed`, atomically.
struct CACHEMAP {
    pthread_cond_t cond;  // readers wait here for the writer; valid with CACHE_CONDITION
    int fd;               // store file from its creation until first mapped; -1 otherwise
    char* url;            // the index key (owned)
    char* map;            // header text then body; null unless CACHE_MEM
    int readers;          // holds; the writer counts as one
    uint32_t size;        // bytes stored
    uint32_t mapped;      // bytes mapped (and the file's length while written)
    uint32_t header_len;  // length of the stored header text
    uint32_t flags;       // CACHE_* bits
    HEADER* header;       // stored header parsed (owned)
    Store* store;         // disk store of the file; null: memory only
    char md5[33];         // MD5 text of the stored bytes, "0" for none
    time_t accessed;
    time_t stored;     // stored or last validated
    time_t expires;    // explicit expiry; 0 none
    time_t heuristic;  // expiry guessed from Last-Modified; 0 none
    time_t lastmod;    // Last-Modified; 0 none
    uint32_t minmod;
    uint32_t maxage;
    uint32_t defaultage;
    uint32_t lmfactor;  // percent
};

// One Store rule (subsection 0): a disk store and its runtime figures.
class Store {
public:
    const int* enabled;
    const std::string* comment;
    const StringList* profiles;
    const std::string* directory;
    const uint64_t* size;          // capacity in bytes; 0: never chosen
    const unsigned* clean_amount;  // bytes freed by one cleaning
    const int* verify_md5;
    int journal_fd = -1;
    int journal_records = 0;
    int entries = 0;
    uint64_t bytes_used = 0;
    bool full = false;
    // A write failed for lack of space (ENOSPC, EDQUOT): the store takes no
    // new objects until the cleaner frees files in it or a clean interval
    // has passed since, when objects try it again.
    bool no_space = false;
    time_t no_space_at = 0;
    time_t journal_written = 0;
    uint64_t clean_target = 0;

    explicit Store(const FieldVector& fields);
};

// One Refresh rule (subsection 1): how long objects that take it stay fresh.
class Refresh {
public:
    const int* enabled;
    const std::string* comment;
    const StringList* profiles;
    const int* cache;  // 0: objects taking this rule are not kept
    const unsigned* minmod;
    const unsigned* maxage;
    const unsigned* defaultage;
    const unsigned* lmfactor;

    explicit Refresh(const FieldVector& fields);
};

// Most objects mapped in memory at once.
extern unsigned max_mementries;

class CacheSection : public Section {
public:
    enum Global {
        CACHE_ENABLED, ALLOW_VIOLATIONS, MEMORY_CACHE_SIZE, MEMORY_FREE_EXTRA, MIN_OBJECT_SIZE, MAX_OBJECT_SIZE,
        PREFETCH_WINDOW, ICP_PORT, ICP_TIMEOUT, STORE_SELECTION, JOURNAL_LIMIT, CLEAN_INTERVAL
    };
    enum StoreField {
        STORE_ENABLED, STORE_COMMENT, STORE_PROFILES, STORE_DIRECTORY, STORE_SIZE, STORE_CLEAN_AMOUNT,
        STORE_VERIFY_MD5
    };
    enum RefreshField {
        REFRESH_ENABLED, REFRESH_COMMENT, REFRESH_PROFILES, REFRESH_CACHE, REFRESH_MINMOD, REFRESH_MAXAGE,
        REFRESH_DEFAULTAGE, REFRESH_LMFACTOR
    };

    // The deletion queue; an inner lock, taken after the cache lock.
    pthread_mutex_t unlink_mutex;
    pthread_cond_t unlink_cond;
    std::list<std::string> unlink_list;  // guarded by unlink_mutex
    int unlink_count = 0;                // guarded by unlink_mutex

    // Everything below is guarded by the section's mutex (the cache lock).
    const int* cache_enabled;
    const int* allow_violations;
    unsigned* memory_cache_size;
    const unsigned* memory_free_extra;
    const unsigned* min_object_size;
    const unsigned* max_object_size;
    const int* prefetch_window;
    const int* icp_port;
    const int* icp_timeout;
    const int* store_selection;
    unsigned* journal_limit;
    unsigned* clean_interval;

    uint32_t index_size = 104729;
    uint32_t mem_bytes = 0;    // sum of size over CACHE_MEM objects
    uint32_t mem_objects = 0;  // CACHE_MEM objects
    time_t clean_mark = 0;
    int32_t clean_state = 0;
    bool cleaning = false;
    std::list<Store> stores;
    std::list<Refresh> refreshes;

    // One chain of the URL index.
    struct IndexNode {
        IndexNode* previous;
        IndexNode* next;
        CACHEMAP* object;
    };
    IndexNode** index = nullptr;  // index_size chain heads

    CacheSection();
    ~CacheSection() override;
    void update() override;

    int icpport_get();
    int icptimeout_get();

    // --- objects: open, fill, close ---
    // A held object, or null: disabled, absent, invalid, unusable, or (when
    // creating with CACHE_WRITING) not to be stored. Takes the request's
    // profiles and store permission from the connection (the proxy defines
    // it, over open_for).
    CACHEMAP* cache_open(CONNECTION_T* connection, const char* url, const char* header_text, int open_flags);
    // cache_open on plain values: `profiles` are the requester's (null: no
    // requester, so nothing is created); `may_store` false forbids creation.
    CACHEMAP* open_for(const StringList* profiles, bool may_store, const char* url, const char* header_text,
                       int open_flags);
    // 0, or -1 when the object was given up and the writer should stop.
    int add(CACHEMAP* object, const char* bytes, unsigned length);
    int add_unlocked(CACHEMAP* object, const char* bytes, unsigned length);
    void cache_close(CACHEMAP* object, bool writer_done);
    void close_unlocked(CACHEMAP* object, bool writer_done);
    void invalidate(CACHEMAP* object);
    void invalidate_unlocked(CACHEMAP* object);
    int refcount(CACHEMAP* object);
    unsigned flag_get(CACHEMAP* object);
    unsigned flag_set(CACHEMAP* object, unsigned bits);
    unsigned flag_unset(CACHEMAP* object, unsigned bits);
    bool exists(const char* url);

    // --- reading ---
    // Delivery to a connection's socket; defined by the proxy, which owns
    // the connection. Body bytes written to the socket; -1 when the object
    // was given up before its writer finished (the client got a cut body).
    long send(CACHEMAP* object, CONNECTION_T* connection, int side);
    // The same after `head` (a response header), which goes first in any
    // case; a small finished body leaves with it in one write. The body is
    // sent from its byte `from` on (the part before went out already). The
    // result counts body bytes only. `body_sent`, when given, gets the body
    // bytes written, also those of a cut body (result -1).
    long send(CACHEMAP* object, CONNECTION_T* connection, int side, const std::string& head, uint32_t from = 0,
              long* body_sent = nullptr);
    // A new Filebuf with the body once the writer has finished; null when the
    // object was given up before that.
    Filebuf* read_filebuf(CACHEMAP* object);
    // How far read_filebuf_upto got.
    enum class BodyRead {
        WHOLE,     // the whole body, which is within the cap
        PAST_CAP,  // the first `cap` bytes of a body that holds (or will hold) more
        FAILED,    // given up before its writer finished, or its writer stalled
    };
    // Appends the body to `out`, following a writer still at work, but no
    // more than `cap` bytes of it: once the object holds more, the rest is
    // left for send() from out->size on. A writer that adds nothing for
    // `patience` seconds (0: no limit) is taken as stalled.
    BodyRead read_filebuf_upto(CACHEMAP* object, uint64_t cap, int patience, Filebuf* out);
    // With the cache lock held: waits for the object's writer to add bytes
    // or finish; false when it did neither for `patience` seconds (0: no
    // limit), a writer taken as stalled.
    bool writer_waited(CACHEMAP* object, int patience);
    char* cachemap_headers(CACHEMAP* object);
    uint32_t get_cachemap_size(CACHEMAP* object);
    time_t get_mtime(CACHEMAP* object);
    // What an answer from a held object reads of it, taken under one hold of
    // the lock (cachemap_headers, get_mtime, flag_get, get_cachemap_size in
    // one). False, with `out` untouched, when the object has no stored header.
    struct AnswerView {
        std::string header_text;
        time_t stored = 0;
        unsigned flags = 0;
        uint32_t body_size = 0;
        // Written whole and no longer written: while the reader holds it, its
        // mapping, size and header neither move nor change.
        bool finished = false;
    };
    bool answer_view(CACHEMAP* object, AnswerView* out);
    // A cache hit's lookup under one hold of the lock: open_for without
    // creating, then, for an object found, hit_flags(object, request) into
    // `*flags` and its answer view into `view` (view->header_text left empty
    // when it has no stored header). The held object or null.
    CACHEMAP* open_hit_for(const StringList* profiles, bool may_store, const char* url, int open_flags, HEADER* request,
                           unsigned* flags, AnswerView* view);
    // open_hit_for with the connection's profiles; the proxy defines it.
    CACHEMAP* open_hit(CONNECTION_T* connection, const char* url, int open_flags, HEADER* request, unsigned* flags,
                       AnswerView* view);
    // send() of an object the caller holds and saw finished (its view's
    // `finished`): written without the lock, which a finished body does not
    // need while held; the head goes first, a small body with it.
    long send_finished(CACHEMAP* object, CONNECTION_T* connection, int side, const std::string& head);
    // Answers the client with the "downloading" page showing the object's
    // progress; defined by the proxy, which owns the pages.
    void send_status(CONNECTION_T* connection, CACHEMAP* object);

    // --- index and memory ---
    CACHEMAP* hash_find(const char* url);
    void hash_add(CACHEMAP* object);
    void hash_remove(CACHEMAP* object);
    void mem_delete(CACHEMAP* object);
    static void cache_free(CACHEMAP* object);
    static CACHEMAP* cachemap_new(bool with_condition);
    // Grows the object by length bytes (0: cuts the mapping and file to
    // size). The new size, or -1 when the file or mapping could not be
    // grown: the object is then unchanged.
    long resize(CACHEMAP* object, uint32_t length);

    // --- freshness ---
    // select_refresh_for with the connection's profiles (null: none); the
    // proxy defines it.
    void select_refresh(CONNECTION_T* connection, CACHEMAP* object);
    // Copies the first enabled Refresh rule that applies into the object:
    // with profiles, the first whose list they pass; without (an object read
    // back from a journal), the first with an empty list.
    void select_refresh_for(const StringList* profiles, CACHEMAP* object);
    void check_header(CACHEMAP* object);
    void check(HEADER* request);
    // The held object's flags, after check(request) when a request is given
    // and the object is neither invalid nor waiting for a detached client:
    // what a hit asks, under one hold of the lock.
    unsigned hit_flags(CACHEMAP* object, HEADER* request);
    unsigned hit_flags_unlocked(CACHEMAP* object, HEADER* request, time_t now);
    void answer_view_unlocked(CACHEMAP* object, AnswerView* out);
    void touch_unlocked(CACHEMAP* object, int both);
    void validated(CACHEMAP* object);

    // --- disk stores ---
    // select_store_for with the connection's profiles; the proxy defines it.
    void select_store(CONNECTION_T* connection, CACHEMAP* object);
    // Sets the object's store: the least used (by store_selection) of the
    // enabled stores whose profile lists the requester's profiles pass; null
    // when none takes it.
    void select_store_for(const StringList& profiles, CACHEMAP* object);
    unsigned filename(CACHEMAP* object, char* buffer, size_t length);
    int md5_again(CACHEMAP* object);
    int md5_check(CACHEMAP* object);
    void disk_delete(CACHEMAP* object);
    void unlink_list_add(const std::string& path);
    void unlink_list_zap(const std::string& path);
    int journal_add(CACHEMAP* object);
    // Journal rewrite, reading at start-up or after a configuration change,
    // the deletion thread and the shutdown step.
    void journal_write(Store* store);
    void journal_read(Store* store);
    // One journal line taken apart; false for a line that is no record.
    struct JournalRecord {
        uint32_t flags;
        const char* url;
        uint32_t size;
        time_t stored;
        time_t accessed;
        bool has_refresh;  // fields 6..9 present
        uint32_t minmod, maxage, defaultage, lmfactor;
        bool has_md5;  // field 10 present
        char md5[33];
    };
    static bool journal_record_parse(char* line, JournalRecord* record);
    // Whether a URL fits one journal record (no tab or line end, bounded
    // length); objects of other URLs are kept in memory only.
    static bool journal_url_fits(const char* url);
    // The deletion thread's loop; it returns only after unlink_thread_stop,
    // which the daemon never calls (tests do).
    void unlink_thread();
    void unlink_thread_stop();
    bool unlink_stopping = false;  // guarded by unlink_mutex
    // Deletes the queued files and rewrites the journals that had records
    // appended. Takes the cache lock and unlink_mutex, each within a bound:
    // a lock that cannot be had in time (held by a thread that crashed or
    // asserted) skips that half, whose state the appended journal or the
    // next start-up already covers.
    void graceful_exit();
    void stores_update();
    void clean();

private:
    // The hit path under the read gate alone, taken by a hit that changes
    // nothing but the hold and the access time: such a hit leaves every
    // other reader to its own work. `changes` sends the caller to the
    // writers' lock.
    enum class HitLookup { held, absent, changes };
    HitLookup open_hit_shared(const char* url, int open_flags, HEADER* request, time_t now, CACHEMAP** object,
                              unsigned* flags, AnswerView* view);
    // Whether opening the object for a hit, and testing it for `request`,
    // would change it beyond its hold and access time. Read-only.
    bool hit_changes(const CACHEMAP* object, int open_flags, const HEADER* request, time_t now) const;
    // A reader's close under the read gate; false when the close must take
    // the writers' lock (the object is being written, waited for, given up,
    // or in a disk store, whose files and journal a touch writes).
    bool close_shared(CACHEMAP* object);
    // What open_triggers acts on: the cleaning state to mark, the result's
    // store over its size, memory over its bounds. Read-only.
    struct CleanTriggers {
        bool mark = false;
        bool store_over = false;
        bool memory_over = false;
    };
    CleanTriggers triggers_of(const CACHEMAP* result, time_t now) const;
    // Whether open_triggers would act. Read-only.
    bool triggers_due(const CACHEMAP* result, time_t now) const;
    void counters_log(const char* function, const char* call, int error);
    // Cleaning triggers run before cache_open returns.
    void open_triggers(CACHEMAP* result, time_t now);
    void drop(CACHEMAP* object);
    void check_unlocked(HEADER* request, time_t now);
    // cache_open for an existing object; the held object or null.
    // cache_open with the cache lock held and the time taken.
    CACHEMAP* open_unlocked(const StringList* profiles, bool may_store, const char* url, const char* header_text,
                            int open_flags, time_t now);
    CACHEMAP* open_existing(CACHEMAP* object, int open_flags, time_t now, bool& creating, bool& checks);
    CACHEMAP* open_from_file(CACHEMAP* object);
    bool first_bytes_prepare(CACHEMAP* object);
    // Cuts the object's store file to its size; false when that failed.
    bool file_cut(CACHEMAP* object);
    // Gives up an object the writer can no longer fill.
    void give_up(CACHEMAP* object);
    void readers_wake(CACHEMAP* object);

public:
    // --- cleaning and the flag list ---
    // Names of the object's flags in bit order, separated by ", " (never
    // CACHE_CONDITION); empty without flags. Reads the flags unlocked.
    std::string flag_string(CACHEMAP* object);

private:
    void clean_not_due(time_t now, time_t interval);
    bool clean_span(time_t& oldest, time_t& newest);
    void clean_pass(time_t now, time_t threshold, uint32_t memory_target, uint32_t object_limit);
};

// Used part of a capacity in whole percent (truncated); 0 when nothing is
// used, 100 for a capacity of 0 that holds bytes.
unsigned cache_used_percent(uint64_t used, uint64_t capacity);
// The bytes_used a store is cleaned down to in this run; UINT64_MAX when
// it holds less than one cleaning frees (nothing is removed for its size).
uint64_t cache_clean_target(const Store& store);
// Whether a store out of space since `since` may be tried again at `now`:
// once `retry_interval` seconds have passed (or the clock went back).
bool cache_store_retry_due(time_t since, time_t now, time_t retry_interval);
// Marks the store out of space (and full, so that cleaning frees it).
void cache_store_out_of_space(Store* store, time_t now);
// Whether the body read up to `position` is all the object will ever hold:
// its writer has finished and it is neither cut short of its announced
// length nor given up. The caller holds the cache lock.
bool cache_body_complete(const CACHEMAP* object, uint32_t position);

extern CacheSection* cache_section;
// The shutdown step: graceful_exit of the cache section while there is one.
void cache_section_graceful_exit();
// The cache's file-deletion thread, started at start-up.
void* unlink_thread(void* unused);

// The system calls that size and map object files, replaceable so that tests
// can make them fail the way a full disk or an exhausted address space does.
struct CacheMapCalls {
    int (*fallocate)(int fd, off_t offset, off_t length);  // posix_fallocate's contract
    void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
    void* (*mremap)(void* address, size_t old_size, size_t new_size, int flags);
};
extern CacheMapCalls cache_map_calls;

#endif
