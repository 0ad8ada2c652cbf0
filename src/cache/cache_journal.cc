// The journal of a disk store: one text record per change of an object,
// appended as it happens, rewritten whole from the index now and then, and
// read back to rebuild the index at start-up or after a configuration change.
// The caller holds the cache lock.
#include "cache.h"
#include "log.h"
#include "mem.h"
#include "timeutil.h"
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One record is at most this long, line end included.
constexpr size_t JOURNAL_LINE = 8192;
// Room a record needs besides its URL: ten numbers, the MD5 text, the tabs
// and the line end.
constexpr size_t JOURNAL_RECORD_FIXED = 11 + 10 + 5 * 20 + 10 + 32 + 10 + 2;
constexpr unsigned JOURNAL_LIMIT_DEFAULT = 128000;
constexpr time_t JOURNAL_REWRITE_GAP = 30;

constexpr uint32_t READ_CLEARED = CACHE_EXPIRED | CACHE_VALIDATE | CACHE_PREFETCHED | CACHE_VIOLATION | CACHE_MEM |
                                  CACHE_CONDITION | CACHE_BUFFERWAIT;
constexpr uint32_t FINAL_STATE_BITS = CACHE_WRITING | CACHE_INVALID | CACHE_DISK | CACHE_DISCARD;

void store_path(const Store* store, const char* name, char* out, size_t size) {
    snprintf(out, size, "%s/%s", store->directory->c_str(), name);
}

// The record text, without a line end; its length.
int record_format(const CACHEMAP* object, char* out, size_t size) {
    int n = snprintf(out, size, "%d\t%s\t%zu\t%lu\t%lu\t%lu\t%lu\t%lu\t%u\t%s", (int)object->flags, object->url,
                     (size_t)object->size, (unsigned long)object->stored, (unsigned long)object->accessed,
                     (unsigned long)object->minmod, (unsigned long)object->maxage, (unsigned long)object->defaultage,
                     object->lmfactor, object->md5);
    if (n < 0) return 0;
    return (size_t)n < size ? n : (int)size - 1;
}

bool write_all(int fd, const char* bytes, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        length -= (size_t)n;
    }
    return true;
}

// Buffered output of a rewrite. It allocates nothing, because the shutdown
// step may run it from a crash handler.
struct RewriteFile {
    int fd;
    bool failed = false;
    int error = 0;  // of the first failed write
    size_t used = 0;
    char buffer[16384];

    explicit RewriteFile(int descriptor) : fd(descriptor) {}
    void put(const char* bytes, size_t length) {
        if (used + length > sizeof buffer) flush();
        if (length > sizeof buffer) {
            if (!write_all(fd, bytes, length)) fail();
            return;
        }
        memcpy(buffer + used, bytes, length);
        used += length;
    }
    void flush() {
        if (used && !write_all(fd, buffer, used)) fail();
        used = 0;
    }
    void fail() {
        if (!failed) error = errno;
        failed = true;
    }
};

uint64_t number(const char* text) { return strtoull(text, nullptr, 10); }

// The file ended without a line end, or the line was cut by the buffer.
bool line_complete(char* line, FILE* file) {
    size_t length = strlen(line);
    if (length > 0 && line[length - 1] == '\n') return true;
    int next = getc(file);
    if (next == EOF) return true;
    ungetc(next, file);
    return false;
}

// A newer record in `taker` wins the object from the store it was counted
// in; that store's older file is no longer anybody's.
void store_leave(CacheSection& cache, CACHEMAP* object, Store* taker) {
    Store* previous = object->store;
    if (!(object->flags & CACHE_DISK)) return;
    previous->entries--;
    previous->bytes_used -= object->size;
    char old_path[1024], new_path[1024];
    cache.filename(object, old_path, sizeof old_path);
    object->store = taker;
    cache.filename(object, new_path, sizeof new_path);
    object->store = previous;
    if (!previous->directory->empty() && strcmp(old_path, new_path) != 0) cache.unlink_list_add(old_path);
    object->flags &= ~CACHE_DISK;
}

// One record of `store`'s journal laid over the index.
void journal_apply(CacheSection& cache, Store* store, const CacheSection::JournalRecord& record) {
    CACHEMAP* object = cache.hash_find(record.url);
    if (object) {
        if (object->readers > 0) return;
        if (object->store && object->store != store) {
            if (record.stored < object->stored) return;
            store_leave(cache, object, store);
        }
        // A mapping whose length disagrees with the record, or that came from
        // another store's file, is let go: the object is mapped again from
        // this store's file when it is next asked for.
        if ((object->flags & CACHE_MEM) && (object->size != record.size || (object->store && object->store != store)))
            cache.mem_delete(object);
    } else {
        object = CacheSection::cachemap_new(false);
        object->store = store;
        object->url = xstrdup(record.url);
        cache.hash_add(object);
    }
    object->size = record.size;
    object->accessed = record.accessed;
    object->stored = record.stored;
    // The record's bits describe its file; the bits that say what this
    // process holds for the object stay true to it.
    uint32_t held = object->flags & (CACHE_MEM | CACHE_CONDITION);
    object->flags = (record.flags & ~(CACHE_MEM | CACHE_CONDITION)) | held;
    if (record.has_refresh) {
        object->minmod = record.minmod;
        object->maxage = record.maxage;
        object->defaultage = record.defaultage;
        object->lmfactor = record.lmfactor;
    } else {
        cache.select_refresh_for(nullptr, object);
    }
    if (record.has_md5) memcpy(object->md5, record.md5, sizeof object->md5);
    object->store = store;
}

// After the last line: what survived counts in the store; anything left
// half-written, invalid or without its file goes, with its file.
void journal_settle(CacheSection& cache, Store* store) {
    for (uint32_t chain = 0; chain < cache.index_size; chain++) {
        CacheSection::IndexNode* node = cache.index[chain];
        while (node) {
            CacheSection::IndexNode* next = node->next;
            CACHEMAP* object = node->object;
            node = next;
            if (object->store != store || object->readers > 0) continue;
            bool condition = object->flags & CACHE_CONDITION;
            object->flags &= ~READ_CLEARED;
            if (object->map) object->flags |= CACHE_MEM;
            // A condition variable this process made stays known, so it is
            // destroyed with the object.
            if (condition) object->flags |= CACHE_CONDITION;
            if ((object->flags & FINAL_STATE_BITS) == CACHE_DISK) {
                store->entries++;
                store->bytes_used += object->size;
                continue;
            }
            putlog(LOG_DEBUG | LOG_CACHE, "object %s final state was invalid: %d", object->url, (int)object->flags);
            if (object->flags & CACHE_MEM) cache.mem_delete(object);
            if (object->flags & CACHE_DISK) {
                store->entries++;
                store->bytes_used += object->size;
                cache.disk_delete(object);
            }
            cache.hash_remove(object);
            CacheSection::cache_free(object);
        }
    }
}

}  // namespace

bool CacheSection::journal_url_fits(const char* url) {
    if (!url || !*url) return false;
    size_t length = strcspn(url, "\t\r\n");
    return url[length] == '\0' && length + JOURNAL_RECORD_FIXED <= JOURNAL_LINE - 1;
}

bool CacheSection::journal_record_parse(char* line, JournalRecord* record) {
    line[strcspn(line, "\r\n")] = '\0';
    char* fields[10];
    int count = 0;
    char* rest = line;
    while (count < 10) {
        rest += strspn(rest, "\t");
        if (!*rest) break;
        fields[count++] = rest;
        rest += strcspn(rest, "\t");
        if (*rest) *rest++ = '\0';
    }
    if (count <= 4) return false;
    uint64_t size = number(fields[2]);
    // No object of ours is that large: the line is not one of our records.
    if (size > UINT32_MAX) return false;
    memset(record, 0, sizeof *record);
    record->flags = (uint32_t)strtol(fields[0], nullptr, 10);
    record->url = fields[1];
    record->size = (uint32_t)size;
    record->stored = (time_t)number(fields[3]);
    record->accessed = (time_t)number(fields[4]);
    if (count >= 9) {
        record->has_refresh = true;
        record->minmod = (uint32_t)number(fields[5]);
        record->maxage = (uint32_t)number(fields[6]);
        record->defaultage = (uint32_t)number(fields[7]);
        record->lmfactor = (uint32_t)number(fields[8]);
    }
    if (count >= 10) {
        record->has_md5 = true;
        snprintf(record->md5, sizeof record->md5, "%.32s", fields[9]);
    }
    return true;
}

int CacheSection::journal_add(CACHEMAP* object) {
    Store* store = object->store;
    if (!store || store->directory->empty()) return 1;
    if (!journal_url_fits(object->url)) return 1;
    char path[1024];
    store_path(store, "journal", path, sizeof path);
    if (store->journal_fd == -1) {
        store->journal_records = 0;
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            putlog(LOG_ERROR | LOG_CACHE, "%s: [system: open:%d:%s] unable to open file %s", "journal_add", errno,
                   strerror(errno), path);
            return -1;
        }
        store->journal_fd = fd;
        putlog(LOG_CACHE, "opened new %s", path);
    }
    // The line end first: a record cut short by a failed write ends up on a
    // line of its own and cannot run into the next one.
    char record[JOURNAL_LINE];
    record[0] = '\n';
    int length = 1 + record_format(object, record + 1, sizeof record - 1);
    if (!write_all(store->journal_fd, record, (size_t)length))
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: write:%d:%s] failed to write to [%d] %s", "journal_add", errno,
               strerror(errno), store->journal_fd, path);
    store->journal_records++;
    unsigned limit = *journal_limit ? *journal_limit : JOURNAL_LIMIT_DEFAULT;
    if ((unsigned)store->journal_records >= limit) journal_write(store);
    return 1;
}

void CacheSection::journal_write(Store* store) {
    time_t now = utc_time(nullptr);
    if (store->journal_written != 0 && now < store->journal_written + JOURNAL_REWRITE_GAP) return;
    if (store->journal_written == 0) store->journal_written = now;
    char fresh[1024], current[1024];
    store_path(store, "journal.new", fresh, sizeof fresh);
    store_path(store, "journal", current, sizeof current);
    int fd = open(fresh, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_CACHE, "failed to open new journal: %s", fresh);
        return;
    }
    putlog(LOG_CACHE, "writing new journal for %s", store->directory->c_str());
    RewriteFile out(fd);
    char record[JOURNAL_LINE];
    for (uint32_t chain = 0; chain < index_size; chain++) {
        for (IndexNode* node = index[chain]; node; node = node->next) {
            const CACHEMAP* object = node->object;
            if (object->store != store || !journal_url_fits(object->url)) continue;
            int length = record_format(object, record, sizeof record - 1);
            record[length++] = '\n';
            out.put(record, (size_t)length);
        }
    }
    out.flush();
    bool complete = !out.failed;
    if (out.failed)
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: write:%d:%s] failed to write to [%d] %s", "journal_write",
               out.error, strerror(out.error), fd, fresh);
    if (fsync(fd) != 0) {
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: fsync:%d:%s] unable to write in journal", "journal_write", errno,
               strerror(errno));
        complete = false;
    }
    if (close(fd) != 0) {
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: fclose] unable to close the file pointer", "journal_write");
        complete = false;
    }
    if (store->journal_fd >= 0) {
        fsync(store->journal_fd);
        close(store->journal_fd);
        store->journal_fd = -1;
    }
    // A rewrite that did not reach the disk whole must not replace the
    // journal: the appended records stay the truth and the next trigger
    // tries again.
    if (!complete) {
        unlink(fresh);
        return;
    }
    // rename replaces the old journal in one step, so a crash leaves one of
    // the two complete files in place.
    if (rename(fresh, current) != 0) {
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: rename:%d:%s] journal rename failed", "journal_write", errno,
               strerror(errno));
        return;
    }
    int directory = open(store->directory->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        fsync(directory);
        close(directory);
    }
    store->journal_records = 0;
    store->journal_written = now;
}

void CacheSection::journal_read(Store* store) {
    char path[1024];
    store_path(store, "journal", path, sizeof path);
    FILE* file = fopen(path, "re");
    if (!file) {
        // A crash between writing the new journal and moving it into place.
        store_path(store, "journal.new", path, sizeof path);
        file = fopen(path, "re");
    }
    if (!file) {
        putlog(LOG_WARNING | LOG_CACHE, "store: %s journal missing, all cached objects have been lost",
               store->directory->c_str());
        return;
    }
    putlog(LOG_CACHE, "reading journal: %s", path);
    char line[JOURNAL_LINE];
    bool skipping = false;
    while (fgets(line, sizeof line, file)) {
        bool complete = line_complete(line, file);
        // A line longer than any record we write is foreign: it is skipped
        // whole rather than read as several records.
        if (skipping || !complete) {
            skipping = !complete;
            continue;
        }
        JournalRecord record;
        if (journal_record_parse(line, &record)) journal_apply(*this, store, record);
    }
    fclose(file);
    journal_settle(*this, store);
}
