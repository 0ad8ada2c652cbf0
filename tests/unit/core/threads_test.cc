#include "threads.h"
#include "connection.h"
#include "global.h"
#include "fatal_death.h"
#include "lingering.h"
#include "log.h"
#include "settings.h"
#include "socket_link.h"
#include "worker.h"
#include <gtest/gtest.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr auto BOUND = std::chrono::seconds(30);

// Connections the table only passes along, kept for the whole run so that
// tests can compare what a worker received.
CONNECTION_T* test_connection(int n) {
    static CONNECTION_T* made[8] = {};
    if (!made[n % 8]) made[n % 8] = connection_new();
    return made[n % 8];
}

// What a test thread saw, and the gate that keeps it (and its slot) alive
// until the test is done with it.
struct Observed {
    std::mutex m;
    std::condition_variable cv;
    bool gate_open = false;
    int reports = 0;
    int slot = -2;
    unsigned clientid = 0;
    int idle_workers = 0;
    int finished = 0;  // threads that have left their body
    int state_at_handover = -1;
    CONNECTION_T* received = nullptr;

    template <class Pred>
    bool wait_for(Pred pred) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, BOUND, pred);
    }
    void open_gate() {
        std::lock_guard<std::mutex> lock(m);
        gate_open = true;
        cv.notify_all();
    }
    void wait_gate() { wait_for([this] { return gate_open; }); }
};

struct ThreadArg {
    std::shared_ptr<Observed> seen;
    unsigned set_id = 0;
};

// A service thread: optionally records a client id, reports its slot and id.
void* service_body(void* arg) {
    std::unique_ptr<ThreadArg> own(static_cast<ThreadArg*>(arg));
    if (own->set_id) thread_set_clientid(own->set_id);
    int slot = thread_find();
    unsigned id = thread_get_clientid();
    {
        std::lock_guard<std::mutex> lock(own->seen->m);
        own->seen->slot = slot;
        own->seen->clientid = id;
        ++own->seen->reports;
        own->seen->cv.notify_all();
    }
    own->seen->wait_gate();
    return nullptr;
}

// Goes idle and waits for a hand-over, following the slot protocol of the
// worker loop, and reports what it was handed.
void idle_until_handed_over(Observed& seen) {
    int slot = thread_find();
    pthread_mutex_lock(&threadlistlock);
    threads[slot].state = THREAD_IDLE;
    threads[slot].connection = nullptr;
    thread_slot_released();
    {
        std::lock_guard<std::mutex> lock(seen.m);
        ++seen.idle_workers;
        seen.cv.notify_all();
    }
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 30;
    while (!threads[slot].connection)
        if (pthread_cond_timedwait(&threads[slot].wake, &threadlistlock, &deadline) == ETIMEDOUT) break;
    CONNECTION_T* connection = threads[slot].connection;
    int state = threads[slot].state;
    threads[slot].connection = nullptr;
    threads[slot].state = connection ? THREAD_BUSY : THREAD_FREE;
    pthread_mutex_unlock(&threadlistlock);
    {
        std::lock_guard<std::mutex> lock(seen.m);
        seen.received = connection;
        seen.state_at_handover = state;
        seen.slot = slot;
        ++seen.reports;
        seen.cv.notify_all();
    }
    seen.wait_gate();
}

// A worker that goes idle at once.
void* idle_worker_body(void* arg) {
    std::unique_ptr<ThreadArg> own(static_cast<ThreadArg*>(arg));
    idle_until_handed_over(*own->seen);
    return nullptr;
}

// A worker in the lingering close of a client that stays silent and
// connected, far longer than any test; idle once the close has ended.
void* lingering_worker_body(void* arg) {
    std::unique_ptr<ThreadArg> own(static_cast<ThreadArg*>(arg));
    {
        SocketLink client(SocketLink::Tcp{});
        client.socket->Linger();
    }
    idle_until_handed_over(*own->seen);
    return nullptr;
}

// Stands in for the worker loop in the workers process_new starts: reports
// its slot and connection and holds the worker, which touches the table no
// more, until the test lets it end. A real worker loop would close the
// connection and change the slot while the test looks at it, and would
// outlive the test.
class HeldWorkers {
public:
    HeldWorkers() {
        current_ = &seen_;
        threads_worker_body_set(body);
    }
    ~HeldWorkers() {
        seen_.open_gate();
        // Every worker started has returned from its body before the table
        // is reset for the next test.
        EXPECT_TRUE(seen_.wait_for([this] { return seen_.finished == seen_.reports; }));
        threads_worker_body_set(nullptr);
        current_ = nullptr;
    }
    Observed& seen() { return seen_; }

private:
    static void body(CONNECTION_T* connection) {
        Observed& seen = *current_;
        int slot = thread_find();
        {
            std::lock_guard<std::mutex> lock(seen.m);
            seen.slot = slot;
            seen.received = connection;
            ++seen.reports;
            seen.cv.notify_all();
        }
        seen.wait_gate();
        std::lock_guard<std::mutex> lock(seen.m);
        ++seen.finished;
        seen.cv.notify_all();
    }

    static Observed* current_;
    Observed seen_;
};
Observed* HeldWorkers::current_ = nullptr;

// Lines now in the activity-log buffer that contain `text`.
int log_count(LOGBUFFER* buffer, const char* text) {
    logbuffer_settle(buffer);
    std::shared_lock<std::shared_mutex> hold(buffer->lock);
    int count = 0;
    for (LOGBUFFER_ENTRY* e = buffer->newest; e; e = e->older)
        if (strstr(e->line, text)) count++;
    return count;
}

int slot_state(int slot) {
    pthread_mutex_lock(&threadlistlock);
    int state = threads[slot].state;
    pthread_mutex_unlock(&threadlistlock);
    return state;
}

class ThreadTable : public ::testing::Test {
protected:
    void SetUp() override {
        saved_maxthreads_ = MAXTHREADS;
        saved_stack_ = max_opt_stack;
        MAXTHREADS = 8;
        // New workers run the real worker loop, as in the daemon.
        threads_register_handover(
            {process_entry, handover_client_id, handover_set_slot, handover_refuse, handover_counted, handover_peer});
        threads_init();
    }
    void TearDown() override {
        for (auto& seen : observed_) seen->open_gate();
        threads_release();
        MAXTHREADS = saved_maxthreads_;
        max_opt_stack = saved_stack_;
    }
    ThreadArg* arg(unsigned set_id = 0) {
        observed_.push_back(std::make_shared<Observed>());
        return new ThreadArg{observed_.back(), set_id};
    }
    Observed& last() { return *observed_.back(); }
    thread_repo_t report() {
        thread_repo_t r;
        thread_report(&r);
        return r;
    }

    std::vector<std::shared_ptr<Observed>> observed_;
    int saved_maxthreads_ = 0;
    int saved_stack_ = 0;
};

}  // namespace

TEST_F(ThreadTable, InitGivesSlotZeroToTheCaller) {
    EXPECT_EQ(thread_find(), 0);
    thread_repo_t r = report();
    EXPECT_EQ(r.free, MAXTHREADS - 1);
    EXPECT_EQ(r.starting, 1);
    EXPECT_EQ(r.busy + r.idle + r.prefetch, 0);
    EXPECT_EQ(thread_get_clientid(), 0u);
    thread_set_clientid(42);
    EXPECT_EQ(thread_get_clientid(), 42u);
}

TEST_F(ThreadTable, PreparingTheTableAgainForgetsTheCallersId) {
    thread_set_clientid(42);
    ASSERT_EQ(thread_get_clientid(), 42u);
    threads_init();
    EXPECT_EQ(thread_get_clientid(), 0u);
    thread_set_clientid(7);
    EXPECT_EQ(thread_get_clientid(), 7u);
}

TEST_F(ThreadTable, ServiceThreadsOwnTheirSlotAndClientId) {
    // A worker that served connection 99 left its id in slot 1.
    pthread_mutex_lock(&threadlistlock);
    threads[1].clientid = 99;
    pthread_mutex_unlock(&threadlistlock);

    int plain = thread_create_internal(service_body, arg());
    ASSERT_EQ(plain, 1);
    Observed& first = last();
    ASSERT_TRUE(first.wait_for([&] { return first.reports == 1; }));
    EXPECT_EQ(first.slot, 1);
    EXPECT_EQ(first.clientid, 0u);
    EXPECT_EQ(slot_state(1), THREAD_STARTING);

    int serving = thread_create_internal(service_body, arg(42));
    ASSERT_EQ(serving, 2);
    Observed& second = last();
    ASSERT_TRUE(second.wait_for([&] { return second.reports == 1; }));
    EXPECT_EQ(second.slot, 2);
    EXPECT_EQ(second.clientid, 42u);
    EXPECT_EQ(thread_get_clientid(), 0u);  // the main thread's own id is untouched
}

TEST_F(ThreadTable, FullTableRefusesThreadsAndConnections) {
    MAXTHREADS = 3;
    threads_init();
    ASSERT_EQ(thread_create_internal(service_body, arg()), 1);
    Observed& s1 = last();
    ASSERT_EQ(thread_create_internal(service_body, arg()), 2);
    Observed& s2 = last();
    // Both have looked their slots up before the table is reset again.
    ASSERT_TRUE(s1.wait_for([&] { return s1.reports == 1; }));
    ASSERT_TRUE(s2.wait_for([&] { return s2.reports == 1; }));
    thread_repo_t before = report();
    EXPECT_EQ(before.free, 0);

    LOGBUFFER* lines = logbuffer_create();  // left to putlog, which keeps writing to it
    ThreadArg* unused = arg();
    EXPECT_EQ(thread_create_internal(service_body, unused), -1);
    delete unused;
    EXPECT_EQ(thread_create(service_body, nullptr), -1);
    EXPECT_EQ(process_new(test_connection(1)), -1);

    // Each refused connection is logged once, naming the limit and the client;
    // a thread that is no connection's is not.
    CONNECTION_T* refused = connection_new();
    refused->client_ip = strdup("198.51.100.4");
    thread_set_clientid(7);
    EXPECT_EQ(add_new_connection(refused), -1);  // refused and closed
    EXPECT_EQ(thread_get_clientid(), 0u);  // reset after the hand-over, failed or not
    EXPECT_EQ(log_count(lines, "thread limit reached (3): refused connection from 198.51.100.4"), 1);
    EXPECT_EQ(log_count(lines, "thread limit reached"), 2);  // process_new above, then add_new_connection

    thread_repo_t after = report();
    EXPECT_EQ(after.starting, before.starting);
    EXPECT_EQ(after.free, 0);
}

// A new client at the thread limit: the lingering close gives its worker
// up, which takes the client. A connection the client pool hands back gets
// no such room.
TEST_F(ThreadTable, AtTheLimitALingeringCloseGivesItsWorkerToANewClient) {
    MAXTHREADS = 3;
    threads_init();
    ASSERT_EQ(thread_create_internal(service_body, arg()), 1);
    Observed& service = last();
    ASSERT_TRUE(service.wait_for([&] { return service.reports == 1; }));
    size_t lingering_before = lingering_count();
    ASSERT_EQ(thread_create(lingering_worker_body, arg()), 2);
    Observed& worker = last();
    auto until = std::chrono::steady_clock::now() + BOUND;
    while (lingering_count() == lingering_before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(lingering_count(), lingering_before + 1);

    LOGBUFFER* lines = logbuffer_create();  // left to putlog, which keeps writing to it
    EXPECT_EQ(process_new(test_connection(1)), -1);
    EXPECT_EQ(lingering_count(), lingering_before + 1);

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(add_new_connection(test_connection(2)), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(LINGERING_GIVE_WAY_MS));
    ASSERT_TRUE(worker.wait_for([&] { return worker.reports == 1; }));
    EXPECT_EQ(worker.received, test_connection(2));
    EXPECT_EQ(lingering_count(), lingering_before);
    EXPECT_EQ(log_count(lines, "the oldest lingering close ended for a new connection"), 1);
    EXPECT_EQ(log_count(lines, "thread limit reached (3): refused"), 1);  // process_new's alone
}

TEST_F(ThreadTable, ConnectionGoesToTheLowestIdleWorker) {
    ASSERT_EQ(thread_create(idle_worker_body, arg()), 1);
    Observed& w1 = last();
    ASSERT_EQ(thread_create(idle_worker_body, arg()), 2);
    Observed& w2 = last();
    ASSERT_TRUE(w1.wait_for([&] { return w1.idle_workers == 1; }));
    ASSERT_TRUE(w2.wait_for([&] { return w2.idle_workers == 1; }));
    thread_repo_t before = report();
    EXPECT_EQ(before.idle, 2);

    EXPECT_EQ(process_new(test_connection(1)), 1);
    ASSERT_TRUE(w1.wait_for([&] { return w1.reports == 1; }));
    EXPECT_EQ(w1.received, test_connection(1));
    EXPECT_EQ(w1.state_at_handover, THREAD_STARTING);

    EXPECT_EQ(add_new_connection(test_connection(2)), 2);
    ASSERT_TRUE(w2.wait_for([&] { return w2.reports == 1; }));
    EXPECT_EQ(w2.received, test_connection(2));

    thread_repo_t after = report();
    EXPECT_EQ(after.free, before.free);  // no thread was created
    EXPECT_EQ(after.busy, 2);
}

TEST_F(ThreadTable, WithoutIdleWorkerANewWorkerTakesTheConnection) {
    HeldWorkers workers;
    thread_repo_t before = report();
    int slot = process_new(test_connection(3));
    ASSERT_EQ(slot, 1);
    pthread_mutex_lock(&threadlistlock);
    EXPECT_EQ(threads[slot].connection, test_connection(3));
    EXPECT_EQ(threads[slot].state, THREAD_STARTING);
    EXPECT_EQ(threads[slot].requests, 0);
    pthread_mutex_unlock(&threadlistlock);
    EXPECT_EQ(report().free, before.free - 1);
    // The new thread runs the worker body in that slot with that connection.
    Observed& worker = workers.seen();
    ASSERT_TRUE(worker.wait_for([&] { return worker.reports == 1; }));
    EXPECT_EQ(worker.slot, slot);
    EXPECT_EQ(worker.received, test_connection(3));
}

TEST_F(ThreadTable, FailedWorkerCreationLeavesTheSlotFree) {
    max_opt_stack = 2;  // no thread can start with such a stack
    LOGBUFFER* lines = logbuffer_create();  // left to putlog, which keeps writing to it
    thread_repo_t before = report();
    EXPECT_EQ(thread_create(service_body, nullptr), -1);
    EXPECT_EQ(add_new_connection(connection_new()), -1);  // refused and closed
    EXPECT_EQ(log_count(lines, "thread limit reached"), 0);  // the limit is not what failed
    EXPECT_EQ(report().free, before.free);
    EXPECT_EQ(slot_state(1), THREAD_FREE);
}

TEST_F(ThreadTable, UsageTotalsCarrySecondsOutOfMicroseconds) {
    RUSAGE_TOTALS totals;
    struct rusage usage {};
    usage.ru_utime.tv_sec = 3;
    usage.ru_utime.tv_usec = 250000;
    usage.ru_stime.tv_sec = 1;
    usage.ru_stime.tv_usec = 999999;
    usage.ru_minflt = 10;
    usage.ru_majflt = 2;
    rusage_record(&totals, &usage);
    EXPECT_EQ(totals.user_sec, 3);
    EXPECT_EQ(totals.user_usec, 250000);
    EXPECT_EQ(totals.sys_sec, 1);
    EXPECT_EQ(totals.sys_usec, 999999);
    EXPECT_EQ(totals.minor_faults, 10);
    EXPECT_EQ(totals.major_faults, 2);

    // Readings of the whole process replace each other: ending workers do
    // not count the same CPU time twice.
    rusage_update();
    RUSAGE_TOTALS* process = rusage_totals();
    pthread_mutex_lock(&process->mutex);
    long long first = process->user_sec * 1000000LL + process->user_usec + process->sys_sec * 1000000LL +
                      process->sys_usec;
    pthread_mutex_unlock(&process->mutex);
    rusage_update();
    pthread_mutex_lock(&process->mutex);
    long long second = process->user_sec * 1000000LL + process->user_usec + process->sys_sec * 1000000LL +
                       process->sys_usec;
    EXPECT_LT(process->user_usec, 1000000);
    pthread_mutex_unlock(&process->mutex);
    EXPECT_GE(second, first);
    EXPECT_LT(second, 2 * first + 1000000);
}

TEST(ThreadTableLookup, BeforeTheTableIsPreparedIdsAreZero) {
    threads_release();
    unsigned id = 1;
    std::thread t([&] { id = thread_get_clientid(); });
    t.join();
    EXPECT_EQ(id, 0u);
}

TEST(ThreadTableDeathTest, SlotlessThreadEndsTheProcessOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The fatal path logs, and logging asks for the client id again: the
    // process must still end rather than recurse or hang.
    EXPECT_FATAL("main", "thread_get_clientid", {
        threads_init();
        std::thread t([] { thread_get_clientid(); });
        t.join();
        _exit(77);
    });
}
