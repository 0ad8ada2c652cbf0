// A read/write lock for data that every request reads and almost nothing
// writes (section settings, the log files): a reader counts itself on its
// thread's own cache line, so readers on different cores never contend for
// one shared counter; a writer stops new readers and waits for the counts
// to drain.
#ifndef QUORVANEL_SHARD_LOCK_H
#define QUORVANEL_SHARD_LOCK_H
#include <atomic>
#include <memory>
#include <pthread.h>

class ShardLock {
public:
    ShardLock();
    ~ShardLock();
    ShardLock(const ShardLock&) = delete;
    ShardLock& operator=(const ShardLock&) = delete;

    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();
    void lock();
    bool try_lock();
    void unlock();
    // Whether the calling thread holds the lock as its writer.
    bool written_by_me() const;

    // Reader counts, one per cache line; threads share them round robin.
    static constexpr unsigned SHARDS = 64;
    // How long a writer holds new readers off while it waits for the
    // current ones, before it lets them in again for a while and retries:
    // a reader that holds the lock long (or takes it twice) must not stop
    // every other reader.
    static constexpr long WRITER_WAIT_US = 2000;
    static constexpr long WRITER_PAUSE_US = 500;

private:
    struct alignas(64) Shard {
        std::atomic<long> readers{0};
    };
    std::unique_ptr<Shard[]> shards;
    // Set while a writer waits for the readers to drain or holds the lock.
    std::atomic<bool> writing{false};
    std::atomic<pthread_t> writer{};
    // Serialises writers; readers that find a writer sleep on it.
    pthread_rwlock_t gate;

    Shard& own_shard();
    bool drained() const;
    bool claim_within(long wait_us);
};

#endif
