// Marking a worker's slot busy: only the calling thread's own slot changes,
// the address is the slot's own copy, and the start time moves only when a
// request begins.
#include "thread_slot.h"
#include "connection.h"
#include "threads.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>

namespace {

struct SlotCase {
    const char* what;
    int slot;             // 0: the test thread's own; 1: a free slot; -1: none
    const char* client_ip;
    time_t started;       // passed in; 0 keeps the slot's time
    int state_after;
    const char* ip_after;  // null: none
    time_t started_after;
};

const time_t EARLIER = 99;

}  // namespace

TEST(ThreadSlot, MarkBusyChangesOnlyTheCallersSlot) {
    const SlotCase cases[] = {
        {"new request", 0, "192.0.2.1", 1234, THREAD_BUSY, "192.0.2.1", 1234},
        {"closed before served: clock kept", 0, "192.0.2.1", 0, THREAD_BUSY, "192.0.2.1", EARLIER},
        {"no address", 0, nullptr, 1234, THREAD_BUSY, nullptr, 1234},
        {"a free slot is nobody's", 1, "192.0.2.1", 1234, THREAD_FREE, "old", EARLIER},
        {"no slot", -1, "192.0.2.1", 1234, THREAD_STARTING, "old", EARLIER},
    };
    for (const SlotCase& k : cases) {
        SCOPED_TRACE(k.what);
        threads_init();
        for (int slot : {0, 1}) {
            threads[slot].ip = strdup("old");
            threads[slot].started = EARLIER;
            threads[slot].requests = 0;
        }
        CONNECTION_T* connection = connection_new();
        connection->client_ip = k.client_ip ? strdup(k.client_ip) : nullptr;
        connection->requests = 3;

        slot_mark_busy(k.slot, connection, k.started);
        const thread_entry_t& entry = threads[k.slot < 0 ? 0 : k.slot];
        EXPECT_EQ(entry.state, k.state_after);
        EXPECT_EQ(entry.requests, k.state_after == THREAD_BUSY ? 3 : 0);
        if (k.ip_after) {
            ASSERT_NE(entry.ip, nullptr);
            EXPECT_STREQ(entry.ip, k.ip_after);
            EXPECT_NE(entry.ip, connection->client_ip);  // the slot's own copy
        } else {
            EXPECT_EQ(entry.ip, nullptr);
        }
        EXPECT_EQ(entry.started, k.started_after);
        connection_free(connection);
        threads_release();
    }
}

// A busy slot's own thread changes what it shows without the table's lock:
// it marks its slot again while another thread holds threadlistlock. (Were
// the lock needed, the holder would give up waiting and the mark would come
// after its release.)
TEST(ThreadSlot, BusySlotIsMarkedAgainWithoutTheTableLock) {
    threads_init();
    CONNECTION_T* connection = connection_new();
    connection->client_ip = strdup("192.0.2.7");
    connection->requests = 1;
    slot_mark_own_busy(connection, 1000);  // from starting to busy: under the table's lock
    ASSERT_EQ(threads[0].state, THREAD_BUSY);

    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, marked = false;
    std::atomic<bool> marked_while_held{false};
    std::thread holder([&] {
        pthread_mutex_lock(&threadlistlock);
        {
            std::lock_guard<std::mutex> guard(mutex);
            held = true;
        }
        changed.notify_all();
        std::unique_lock<std::mutex> guard(mutex);
        marked_while_held = changed.wait_for(guard, std::chrono::seconds(10), [&] { return marked; });
        guard.unlock();
        pthread_mutex_unlock(&threadlistlock);
    });
    {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait(guard, [&] { return held; });
    }
    connection->requests = 4;
    slot_mark_own_busy(connection, 2000);
    {
        std::lock_guard<std::mutex> guard(mutex);
        marked = true;
    }
    changed.notify_all();
    holder.join();

    EXPECT_TRUE(marked_while_held);
    EXPECT_EQ(threads[0].state, THREAD_BUSY);
    EXPECT_EQ(threads[0].requests, 4);
    EXPECT_EQ(threads[0].started, 2000);
    EXPECT_STREQ(threads[0].ip, "192.0.2.7");
    connection_free(connection);
    threads_release();
}
