#include "shard_lock.h"
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

TEST(ShardLockTest, ReadersShareAndExcludeTheWriter) {
    ShardLock lock;
    lock.lock_shared();
    std::thread other([&] {
        EXPECT_TRUE(lock.try_lock_shared());  // readers never exclude each other
        lock.unlock_shared();
        EXPECT_FALSE(lock.try_lock());
    });
    other.join();
    lock.unlock_shared();

    lock.lock();
    EXPECT_TRUE(lock.written_by_me());
    std::thread reader([&] {
        EXPECT_FALSE(lock.written_by_me());
        EXPECT_FALSE(lock.try_lock_shared());
    });
    reader.join();
    lock.unlock();
    EXPECT_FALSE(lock.written_by_me());
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
}

// Writers change two values together; every reader must see them equal, on
// any core and shard.
TEST(ShardLockTest, ReadersNeverSeeAHalfWrite) {
    ShardLock lock;
    long first = 0, second = 0;
    std::atomic<bool> done{false};
    std::atomic<long> torn{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            while (!done.load()) {
                std::shared_lock<ShardLock> read(lock);
                if (first != second) torn++;
            }
        });
    for (int i = 0; i < 2; i++)
        threads.emplace_back([&] {
            for (int n = 0; n < 300; n++) {
                std::unique_lock<ShardLock> write(lock);
                first++;
                second++;
            }
        });
    threads[8].join();
    threads[9].join();
    done = true;
    for (int i = 0; i < 8; i++) threads[i].join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(first, 600);
    EXPECT_EQ(second, 600);
}

// A reader that takes the lock a second time while a writer waits gets it:
// the writer lets readers in again rather than wait for it forever.
TEST(ShardLockTest, ASecondReadWhileAWriterWaitsDoesNotHang) {
    ShardLock lock;
    lock.lock_shared();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        lock.lock();
        written = true;
        lock.unlock();
    });
    while (!lock.try_lock_shared()) {
    }  // the writer's first wait may be on; it ends
    lock.lock_shared();
    lock.unlock_shared();
    lock.unlock_shared();
    EXPECT_FALSE(written.load());
    lock.unlock_shared();
    writer.join();
    EXPECT_TRUE(written.load());
}
