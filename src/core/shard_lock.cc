// The sharded read/write lock: readers and a writer meet through a store
// followed by a load on each side (a reader counts itself, then looks for a
// writer; a writer announces itself, then looks at the counts), so at least
// one of them always sees the other.
#include "shard_lock.h"
#include <chrono>
#include <sched.h>
#include <time.h>

namespace {

std::atomic<unsigned> next_shard{0};

long now_us() {
    using namespace std::chrono;
    return long(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void pause_us(long us) {
    struct timespec pause = {0, us * 1000};
    nanosleep(&pause, nullptr);
}

}  // namespace

ShardLock::ShardLock() : shards(new Shard[SHARDS]) { pthread_rwlock_init(&gate, nullptr); }

ShardLock::~ShardLock() { pthread_rwlock_destroy(&gate); }

ShardLock::Shard& ShardLock::own_shard() {
    thread_local unsigned shard = next_shard.fetch_add(1, std::memory_order_relaxed) % SHARDS;
    return shards[shard];
}

bool ShardLock::try_lock_shared() {
    Shard& shard = own_shard();
    shard.readers.fetch_add(1);
    if (!writing.load()) return true;
    shard.readers.fetch_sub(1);
    return false;
}

void ShardLock::lock_shared() {
    while (!try_lock_shared()) {
        // The writer holds the gate while it waits and while it writes:
        // sleep there rather than spin, then try again.
        pthread_rwlock_rdlock(&gate);
        pthread_rwlock_unlock(&gate);
    }
}

void ShardLock::unlock_shared() { own_shard().readers.fetch_sub(1); }

bool ShardLock::drained() const {
    for (unsigned i = 0; i < SHARDS; i++)
        if (shards[i].readers.load() != 0) return false;
    return true;
}

bool ShardLock::claim_within(long wait_us) {
    writing.store(true);
    long deadline = now_us() + wait_us;
    while (!drained()) {
        if (now_us() >= deadline) {
            writing.store(false);
            return false;
        }
        sched_yield();
    }
    writer.store(pthread_self(), std::memory_order_relaxed);
    return true;
}

void ShardLock::lock() {
    pthread_rwlock_wrlock(&gate);
    while (!claim_within(WRITER_WAIT_US)) {
        pthread_rwlock_unlock(&gate);
        pause_us(WRITER_PAUSE_US);
        pthread_rwlock_wrlock(&gate);
    }
}

bool ShardLock::try_lock() {
    if (pthread_rwlock_trywrlock(&gate) != 0) return false;
    if (claim_within(0)) return true;
    pthread_rwlock_unlock(&gate);
    return false;
}

void ShardLock::unlock() {
    writer.store(pthread_t{}, std::memory_order_relaxed);
    writing.store(false);
    pthread_rwlock_unlock(&gate);
}

bool ShardLock::written_by_me() const {
    return writing.load() && pthread_equal(writer.load(std::memory_order_relaxed), pthread_self());
}
