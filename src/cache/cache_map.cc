// Object mappings: growing an object as its writer appends bytes, the first
// bytes that create its store file, and unmapping. A file, a mapping or a
// disk that cannot grow gives the object up; the request goes on uncached.
#include "cache.h"
#include "compat.h"
#include "fatal.h"
#include "hash.h"
#include "header.h"
#include "log.h"
#include "log_throttle.h"
#include "performance_log.h"
#include "timeutil.h"
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

namespace {

// A file grown past the process's file-size limit raises SIGXFSZ, whose
// default action ends the process: the signal is held back around the call
// and a pending one taken away, so that the limit only fails this object.
int default_fallocate(int fd, off_t offset, off_t length) {
    sigset_t xfsz, previous;
    sigemptyset(&xfsz);
    sigaddset(&xfsz, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &xfsz, &previous);
    int error = posix_fallocate(fd, offset, length);
    if (error != 0) {
        struct timespec no_wait = {0, 0};
        while (sigtimedwait(&xfsz, nullptr, &no_wait) == SIGXFSZ) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error;
}

// Size of the mapping that holds `wanted` bytes: the announced length when
// it covers them, else the next growth step; 0 when beyond 32 bits.
uint64_t mapping_length(const CACHEMAP* object, uint64_t wanted) {
    const HEADER* header = object->header;
    if (header && (header->hdr_flags & HDR_HAS_LENGTH)) {
        uint64_t announced = (uint64_t)object->header_len + header->content_length;
        if (announced >= wanted && announced >= header->content_length && announced <= UINT32_MAX)
            return announced;
    }
    uint64_t stepped = (wanted + CACHE_MAP_STEP - 1) / CACHE_MAP_STEP * CACHE_MAP_STEP;
    return stepped <= UINT32_MAX ? stepped : 0;
}

// Whether the object's bytes live in a file of its store (a shared mapping
// of it once mapped) rather than in anonymous memory.
bool object_on_file(const CACHEMAP* object) { return (object->flags & CACHE_DISK) && object->store; }

// The object's store file for one growth. A mapped object keeps no
// descriptor (a thousand cached objects would hold a thousand), so its file
// is opened again here and closed when this goes.
class GrowthFile {
public:
    GrowthFile(CacheSection& cache, CACHEMAP* object) : fd_(object->fd) {
        if (fd_ >= 0 || !object_on_file(object)) return;
        char path[1024];
        cache.filename(object, path, sizeof path);
        fd_ = open(path, O_RDWR | O_CLOEXEC);
        if (fd_ < 0) {
            int error = errno;
            // Out of descriptors every growing object fails here at once.
            std::string key = "resize:open:" + std::to_string(error);
            log_repeated(key.c_str(), LOG_REPEAT_INTERVAL, LOG_ERROR | LOG_CACHE,
                         "%s: [system: open:%d:%s] failed to reopen cache file %s", "resize", error, strerror(error),
                         path);
            return;
        }
        owned_ = true;
    }
    ~GrowthFile() {
        if (owned_) close(fd_);
    }
    GrowthFile(const GrowthFile&) = delete;
    GrowthFile& operator=(const GrowthFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
    bool owned_ = false;
};

}  // namespace

CacheMapCalls cache_map_calls = {default_fallocate, mmap, p_mremap};

// Cuts the object's file to its size, by path: shrinking needs no
// descriptor of the mapped file.
bool CacheSection::file_cut(CACHEMAP* object) {
    char path[1024];
    filename(object, path, sizeof path);
    return truncate(path, object->size) == 0;
}

long CacheSection::resize(CACHEMAP* object, uint32_t length) {
    if (length == 0) {
        // The finished object: mapping and file shrink to what was stored.
        if (!(object->flags & CACHE_MEM) || object->size == 0 || object->size == object->mapped) return object->size;
        void* moved = cache_map_calls.mremap(object->map, object->mapped, object->size, 0);
        if (moved == MAP_FAILED) {
            counters_log("resize", "p_mremap", errno);
            return object->size;  // the larger mapping stays valid
        }
        object->map = static_cast<char*>(moved);
        object->mapped = object->size;
        if (object_on_file(object) && !file_cut(object))
            putlog(LOG_ERROR | LOG_CACHE, "%s: [system: ftruncate:%d:%s] failed to resize [%zu] memory map from %zu to %zu",
                   "resize", errno, strerror(errno), (size_t)0, (size_t)object->mapped, (size_t)object->size);
        return object->size;
    }
    uint64_t wanted = (uint64_t)object->size + length;
    if (wanted <= object->mapped) {
        object->size = (uint32_t)wanted;
        return object->size;
    }
    uint64_t new_mapped = mapping_length(object, wanted);
    if (new_mapped == 0) {
        putlog(LOG_DEBUG | LOG_CACHE, "invalidating object: file size: %zu exceeds maxsize: %u", (size_t)wanted,
               (unsigned)UINT32_MAX);
        return -1;
    }
    GrowthFile file(*this, object);
    if (object_on_file(object) && file.fd() < 0) return -1;
    if (file.fd() >= 0) {
        // Reserve the blocks now: a full disk must fail here, not raise
        // SIGBUS later when the mapping is written.
        int error = cache_map_calls.fallocate(file.fd(), 0, (off_t)new_mapped);
        if (error != 0) {
            putlog(LOG_ERROR | LOG_CACHE, "%s: [system: ftruncate:%d:%s] failed to resize [%zu] memory map from %zu to %zu",
                   "resize", error, strerror(error), (size_t)length, (size_t)object->size, (size_t)new_mapped);
            putlog(LOG_WARNING | LOG_CACHE,
                   "cache: memory: %d objects, %u bytes, Memory cache size: %u bytes, Memory free extra: %u bytes",
                   (int)mem_objects, mem_bytes, *memory_cache_size, *memory_free_extra);
            if (ftruncate(file.fd(), object->mapped) != 0) { /* the length is cut again when the file goes */ }
            if ((error == ENOSPC || error == EDQUOT) && object->store)
                cache_store_out_of_space(object->store, utc_time(nullptr));
            return -1;
        }
        if (object->store) object->store->no_space = false;  // blocks were had: there is space again
    }
    void* grown;
    if (object->flags & CACHE_MEM) {
        grown = cache_map_calls.mremap(object->map, object->mapped, (size_t)new_mapped, MREMAP_MAYMOVE);
        if (grown == MAP_FAILED) counters_log("resize", "p_mremap", errno);
    } else {
        int kind = file.fd() >= 0 ? MAP_SHARED : MAP_PRIVATE | MAP_ANONYMOUS;
        grown = cache_map_calls.mmap(nullptr, (size_t)new_mapped, PROT_READ | PROT_WRITE, kind, file.fd(), 0);
        if (grown == MAP_FAILED) counters_log("resize", "mmap", errno);
    }
    if (grown == MAP_FAILED) {
        if (file.fd() >= 0 && ftruncate(file.fd(), object->mapped) != 0) { /* as above */ }
        return -1;
    }
    // The mapping holds the file from here on; the descriptor is not needed
    // until the next growth.
    if (object->fd >= 0) {
        close(object->fd);
        object->fd = -1;
    }
    if (!(object->flags & CACHE_MEM)) {
        object->flags |= CACHE_MEM;
        mem_objects++;
        if (performance_log) performance_log->set_cache_mmaps_created(1);
    }
    object->map = static_cast<char*>(grown);
    object->mapped = (uint32_t)new_mapped;
    if (object->size > 0 && madvise(object->map, object->size, MADV_WILLNEED) != 0)
        counters_log("resize", "madvise", errno);
    object->size = (uint32_t)wanted;
    return object->size;
}

// Creates the object's store file before its first bytes; false when the
// disk is full and the object must be given up.
bool CacheSection::first_bytes_prepare(CACHEMAP* object) {
    if (!object->store) {
        putlog(LOG_DEBUG | LOG_CACHE, "caching only in memory");
        object->flags &= ~CACHE_DISK;
        return true;
    }
    Store* store = object->store;
    char path[1024];
    unsigned sub = filename(object, path, sizeof path);
    char directory[1024];
    snprintf(directory, sizeof directory, "%s/%.2x", store->directory->c_str(), sub);
    if (mkdir(directory, 0755) != 0 && errno != EEXIST) {
        int error = errno;
        putlog(LOG_ERROR | LOG_CACHE, "%s [%d:%s]", directory, error, strerror(error));
        if (error == ENOSPC) cache_store_out_of_space(store, utc_time(nullptr));
        else putlog(LOG_ERROR | LOG_CACHE, "store: %s: failed to create cache directory structure", store->directory->c_str());
    }
    unlink_list_zap(path);
    // Emptied: a replaced object of the same URL may have left its bytes here.
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        int error = errno;
        putlog(LOG_ERROR | LOG_CACHE, "%s [%d:%s]", store->directory->c_str(), error, strerror(error));
        if (error == ENOSPC || error == EDQUOT) {
            cache_store_out_of_space(store, utc_time(nullptr));
            return false;
        }
        object->store = nullptr;
        object->flags &= ~CACHE_DISK;
        return true;
    }
    object->fd = fd;
    store->entries++;
    object->flags |= CACHE_DISK;
    journal_add(object);
    return true;
}

void CacheSection::give_up(CACHEMAP* object) {
    object->readers++;
    invalidate_unlocked(object);
}

int CacheSection::add_unlocked(CACHEMAP* object, const char* bytes, unsigned length) {
    if (!object || !object->url) return 0;
    // An object given up (or invalidated by anyone) takes no more bytes:
    // nobody can read them, and the writer learns to stop storing.
    if (object->flags & CACHE_INVALID) return 0;
    if (length == 0) return 1;
    if (!(object->flags & CACHE_MEM)) {
        if (!first_bytes_prepare(object)) {
            give_up(object);
            return 0;
        }
    }
    uint32_t old_size = object->size;
    if (resize(object, length) < 0) {
        give_up(object);
        return 0;
    }
    memcpy(object->map + old_size, bytes, length);
    mem_bytes += length;
    Store* store = object->store;
    if (object->flags & CACHE_DISK) store->bytes_used += length;
    if (store && store->bytes_used > *store->size) store->full = true;
    unsigned limit = *max_object_size;
    if (limit == 0 || object->size <= limit || (object->flags & CACHE_FORCE)) {
        if (object->readers > 1) readers_wake(object);
        return 1;
    }
    putlog(LOG_DEBUG | LOG_CACHE, "invalidating object: file size: %zu exceeds maxsize: %u", (size_t)object->size, limit);
    give_up(object);
    return 0;
}

void CacheSection::mem_delete(CACHEMAP* object) {
    FATAL_ASSERT(object->flags & CACHE_MEM, "mem_delete");
    if (object->flags & CACHE_CONDITION) {
        pthread_cond_destroy(&object->cond);
        object->flags &= ~CACHE_CONDITION;
    }
    http_header_free(object->header);
    object->header = nullptr;
    madvise(object->map, object->mapped, MADV_DONTNEED);
    if (object->fd >= 0) {
        close(object->fd);
        object->fd = -1;
    }
    putlog(LOG_DEBUG | LOG_CACHE, "unmapping: %s", object->url);
    munmap(object->map, object->mapped);
    mem_bytes -= object->size;
    mem_objects--;
    object->flags &= ~CACHE_MEM;
    object->map = nullptr;
    if (performance_log) performance_log->set_cache_mmaps_deleted(1);
}
