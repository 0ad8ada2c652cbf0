// Files of objects that left the cache are deleted by one thread of their
// own, one every 10 milliseconds, so that no request waits on the disk for
// them; the shutdown step empties that queue and rewrites the journals.
#include "cache.h"
#include "log.h"
#include "poll_within.h"
#include "signals.h"
#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace {

constexpr useconds_t UNLINK_PAUSE = 10000;
// How long the shutdown step waits for each of its locks. A lock still
// taken after that belongs to a thread that is stuck, or to the very thread
// that crashed or asserted while holding it.
constexpr long EXIT_LOCK_BOUND_MS = 2000;

}  // namespace

void CacheSection::unlink_thread() {
    pthread_mutex_lock(&unlink_mutex);
    for (;;) {
        while (unlink_list.empty() && !unlink_stopping) pthread_cond_wait(&unlink_cond, &unlink_mutex);
        if (unlink_stopping) break;
        unsigned queued = (unsigned)unlink_count;
        std::string path = unlink_list.front();
        // Deleted with the mutex held: a new file of the same path is created
        // only after its path left the queue (unlink_list_zap), so a late
        // deletion never removes it.
        bool failed = unlink(path.c_str()) != 0;
        unlink_list.pop_front();
        if (unlink_count > 0) unlink_count--;
        pthread_mutex_unlock(&unlink_mutex);
        usleep(UNLINK_PAUSE);
        if (failed) putlog(LOG_ERROR | LOG_CACHE, "%s: delete failed, another %u to be deleted", path.c_str(), queued);
        pthread_mutex_lock(&unlink_mutex);
    }
    pthread_mutex_unlock(&unlink_mutex);
}

void CacheSection::unlink_thread_stop() {
    pthread_mutex_lock(&unlink_mutex);
    unlink_stopping = true;
    pthread_cond_broadcast(&unlink_cond);
    pthread_mutex_unlock(&unlink_mutex);
}

void* unlink_thread(void*) {
    cache_section->unlink_thread();
    return nullptr;
}

void CacheSection::graceful_exit() {
    putlog(LOG_CACHE, "starting graceful exit");
    // The cache lock keeps workers from changing the index while it is
    // written out; without it the journals are left as appended, which a
    // restart reads just as well.
    bool cache_locked = write_lock_within(EXIT_LOCK_BOUND_MS);
    if (!cache_locked) putlog(LOG_WARNING | LOG_CACHE, "graceful exit: cache busy, journals left as appended");
    if (poll_within(EXIT_LOCK_BOUND_MS, [this] { return pthread_mutex_trylock(&unlink_mutex) == 0; })) {
        for (const std::string& path : unlink_list) unlink(path.c_str());
        unlink_list.clear();
        unlink_count = 0;
        pthread_mutex_unlock(&unlink_mutex);
    } else {
        putlog(LOG_WARNING | LOG_CACHE, "graceful exit: deletion queue busy, queued files left on disk");
    }
    if (cache_locked) {
        for (Store& store : stores) {
            if (store.journal_fd < 0 || store.directory->empty()) continue;
            store.journal_written = 0;
            journal_write(&store);
        }
        unlock();
    }
    putlog(LOG_CACHE, "graceful exit done");
}

void cache_section_graceful_exit() {
    if (cache_section) cache_section->graceful_exit();
}
