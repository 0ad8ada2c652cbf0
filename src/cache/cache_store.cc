// What objects need of their disk stores: choosing a store, the object
// file's path, the MD5 text of stored bytes, detaching an object from its
// store and the queue of files waiting for deletion.
#include "cache.h"
#include "fatal.h"
#include "hash.h"
#include "log.h"
#include "misc.h"
#include "profile_find.h"
#include "timeutil.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A store directory that does not exist yet is made, as its sub-directories
// are; one that cannot be made is reported, and its objects stay in memory.
void store_directory_make(const Store& store) {
    const char* directory = store.directory->c_str();
    struct stat status;
    if (stat(directory, &status) == 0 || errno != ENOENT) return;
    if (mkdir(directory, 0755) == 0 || errno == EEXIST) return;
    putlog(LOG_ERROR | LOG_CACHE, "%s [%d:%s]", directory, errno, strerror(errno));
    putlog(LOG_ERROR | LOG_CACHE, "store: %s: failed to create cache directory structure", directory);
}

}  // namespace

bool cache_store_retry_due(time_t since, time_t now, time_t retry_interval) {
    return now < since || now - since >= retry_interval;
}

void cache_store_out_of_space(Store* store, time_t now) {
    store->full = true;
    store->no_space = true;
    store->no_space_at = now;
}

void CacheSection::select_store_for(const StringList& profiles, CACHEMAP* object) {
    object->store = nullptr;
    // A file the journal could not name would be lost at the next start.
    if (!journal_url_fits(object->url)) return;
    Store* candidate = nullptr;
    long candidate_value = 0;
    time_t now = utc_time(nullptr);
    time_t retry_interval = *clean_interval ? *clean_interval : 30;
    for (Store& store : stores) {
        if (!*store.enabled || store.directory->empty() || *store.size == 0) continue;
        if (store.bytes_used > *store.size) store.full = true;
        // Trying a store with no space left costs a failed write and its
        // log lines for every object.
        if (store.no_space && !cache_store_retry_due(store.no_space_at, now, retry_interval)) continue;
        if (!profile_find(profiles, *store.profiles)) continue;
        long value;
        if (*store_selection == 0) value = (long)store.bytes_used;
        else if (*store_selection == 1) value = (long)((float)store.bytes_used / (float)*store.size * 100.0f);
        else continue;
        if (!candidate || value < candidate_value) {
            candidate = &store;
            candidate_value = value;
        }
    }
    object->store = candidate;
}

unsigned CacheSection::filename(CACHEMAP* object, char* buffer, size_t length) {
    unsigned sub = hash_key(256, object->url);
    char digest[33];
    md5_string(object->url, digest);
    memset(buffer, 0, length);
    const char* directory = object->store ? object->store->directory->c_str() : "";
    if (snprintf(buffer, length - 1, "%s/%.2x/%s", directory, sub, digest) < 0)
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: snprintf:%d:%s]: unable to set the filename", "filename", errno,
               strerror(errno));
    return sub;
}

int CacheSection::md5_again(CACHEMAP* object) {
    if (!object->store || *object->store->verify_md5 != 1 || !object->map) strcpy(object->md5, "0");
    else md5_bytes(object->map, object->size, object->md5);
    return 1;
}

int CacheSection::md5_check(CACHEMAP* object) {
    if (object->flags & CACHE_WRITING) return 1;
    if (!object->store || *object->store->verify_md5 != 1) {
        strcpy(object->md5, "0");
        return 1;
    }
    char computed[33];
    md5_bytes(object->map, object->size, computed);
    if (object->md5[0] == '0' || object->md5[0] == '(') {
        memcpy(object->md5, computed, sizeof computed);
        return 1;
    }
    if (strncmp(object->md5, computed, 32) == 0) return 1;
    putlog(LOG_ERROR | LOG_CACHE, "%s: mismatch, expected: [%s] got: [%s]", "md5_check", object->md5, computed);
    return 0;
}

void CacheSection::disk_delete(CACHEMAP* object) {
    FATAL_ASSERT((object->flags & CACHE_DISK) && !(object->flags & CACHE_MEM) && object->store, "disk_delete");
    putlog(LOG_DEBUG | LOG_CACHE, "unlinking: %s", object->url);
    if (object->fd >= 0) {
        close(object->fd);
        object->fd = -1;
    }
    Store* store = object->store;
    if (!store->directory->empty()) {
        char path[1024];
        filename(object, path, sizeof path);
        unlink_list_add(path);
    }
    store->bytes_used -= object->size;
    store->entries--;
    object->flags &= ~CACHE_DISK;
}

void CacheSection::unlink_list_add(const std::string& path) {
    pthread_mutex_lock(&unlink_mutex);
    unlink_count++;
    unlink_list.push_back(path);
    pthread_cond_signal(&unlink_cond);
    pthread_mutex_unlock(&unlink_mutex);
}

void CacheSection::unlink_list_zap(const std::string& path) {
    pthread_mutex_lock(&unlink_mutex);
    for (auto it = unlink_list.begin(); it != unlink_list.end(); ++it) {
        if (*it != path) continue;
        unlink_list.erase(it);
        if (unlink_count > 0) unlink_count--;
        break;
    }
    pthread_mutex_unlock(&unlink_mutex);
}

// The Store rules were just rebuilt: no object may keep a pointer into the
// old ones. Mapped objects stay as memory-only ones.
void CacheSection::stores_update() {
    for (uint32_t chain = 0; chain < index_size; chain++) {
        IndexNode* node = index[chain];
        while (node) {
            IndexNode* next = node->next;
            CACHEMAP* object = node->object;
            if (object->store) {
                object->store = nullptr;
                object->flags &= ~CACHE_DISK;
                if (!(object->flags & CACHE_MEM) && object->readers == 0) {
                    hash_remove(object);
                    cache_free(object);
                }
            }
            node = next;
        }
    }
    for (Store& store : stores) {
        if (store.journal_fd >= 0) {
            close(store.journal_fd);
            store.journal_fd = -1;
        }
        store.journal_written = 0;
        if (store.directory->empty() || !*store.enabled) continue;
        store.bytes_used = 0;
        store.entries = 0;
        store_directory_make(store);
        journal_read(&store);
    }
    // Rewritten once every store is read: an object that a newer record of
    // a later store took over is no longer written into the earlier one.
    for (Store& store : stores)
        if (!store.directory->empty() && *store.enabled) journal_write(&store);
}
