/*
 * Drives the timer list mostly with chosen check times, so that a schedule can be tested without
 * sleeping. A test adds entries with timers_add, reads a due time from the list and passes seconds
 * around it to timers_check_at. The callback notes its runs in a shared vector, which a new
 * TimerList empties. The last tests cover callbacks that touch the locked list and a real service
 * thread, where the test does have to wait.
 */
#include "timers.h"
#include "fatal_death.h"
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

namespace {

// The fatal-assertion path ends the process through its orderly exit, not a
// crash or a signal.

std::vector<int> runs;

// The id travels inside the pointer value itself, so nothing is allocated and arg must not be
// dereferenced; a null arg is recorded as 0.
void record(void* arg) { runs.push_back((int)(intptr_t)arg); }

void* tag(int id) { return (void*)(intptr_t)id; }

// Owns a list for one test and frees what is left in it.
struct TimerList {
    TIMERS* timers = timers_init();
    TimerList() { runs.clear(); }
    ~TimerList() {
        for (TIMERS_LIST* e = timers->head; e;) {
            // The link is read before the delete, because e is gone afterwards.
            TIMERS_LIST* next = e->next;
            delete e;
            e = next;
        }
        delete timers;
    }
    TIMERS_LIST* find(int id) const {
        for (TIMERS_LIST* e = timers->head; e; e = e->next)
            if (e->id == id) return e;
        return nullptr;
    }
    std::vector<time_t> dues() const {
        std::vector<time_t> out;
        for (TIMERS_LIST* e = timers->head; e; e = e->next) out.push_back(e->due);
        return out;
    }
};

}  // namespace

TEST(Timers, IdsCountFromZero) {
    TimerList list;
    EXPECT_EQ(timers_add(list.timers, 60, 1, record, nullptr), 0);
    EXPECT_EQ(timers_add(list.timers, 1, 1, record, nullptr), 1);
    EXPECT_EQ(timers_add(list.timers, 10, 0, record, nullptr), 2);
}

TEST(Timers, FirstRunOneIntervalFromNow) {
    TimerList list;
    // The clock may tick during timers_add, so the due time can only be bounded by readings taken
    // on both sides of it.
    time_t before = timers_now();
    int id = timers_add(list.timers, 60, 1, record, tag(1));
    time_t after = timers_now();
    TIMERS_LIST* entry = list.find(id);
    ASSERT_NE(entry, nullptr);
    EXPECT_GE(entry->due, before + 60);
    EXPECT_LE(entry->due, after + 60);
    timers_check_at(list.timers, entry->due - 1);
    EXPECT_TRUE(runs.empty());
    timers_check_at(list.timers, entry->due);
    EXPECT_EQ(runs, std::vector<int>{1});
}

TEST(Timers, RepeatingAndSingleRuns) {
    struct Case {
        const char* what;
        int interval;
        int repeat;
        std::vector<int> checks_after_add;  // seconds after the add time
        int expected_runs;
        bool left_in_list;
    };
    const Case cases[] = {
        {"single timer runs once and is freed", 5, 0, {5, 10, 15}, 1, false},
        {"repeating timer runs every interval", 5, 1, {5, 10, 15}, 3, true},
        {"repeating timer between intervals", 5, 1, {5, 7, 9}, 1, true},
        {"late timer runs once, not for every missed interval", 1, 1, {6}, 1, true},
        {"interval 0 runs on every check", 0, 1, {0, 1, 2, 3}, 4, true},
    };
    for (const Case& c : cases) {
        TimerList list;
        int id = timers_add(list.timers, c.interval, c.repeat, record, tag(1));
        // The due time is one interval after the add, so subtracting gives the second timers_add
        // itself used. It has to be read before the checks, since a single timer is freed by its
        // run.
        time_t added = list.find(id)->due - c.interval;
        for (int offset : c.checks_after_add) timers_check_at(list.timers, added + offset);
        EXPECT_EQ((int)runs.size(), c.expected_runs) << c.what;
        EXPECT_EQ(list.find(id) != nullptr, c.left_in_list) << c.what;
    }
}

TEST(Timers, LateTimerIsDueOneSecondAfterTheCheck) {
    TimerList list;
    int id = timers_add(list.timers, 1, 1, record, tag(1));
    time_t due = list.find(id)->due;
    timers_check_at(list.timers, due + 5);  // the callback ran 5 seconds late
    // The next due time counts from the check, not from the missed due time: due + 5 plus the
    // interval of 1 gives due + 6, so repeating the same check runs nothing.
    EXPECT_EQ(list.find(id)->due, due + 6);
    timers_check_at(list.timers, due + 5);
    EXPECT_EQ(runs.size(), 1u);
    timers_check_at(list.timers, due + 6);
    EXPECT_EQ(runs.size(), 2u);
    EXPECT_EQ(list.find(id)->due, due + 7);
}

TEST(Timers, SameSecondRunsInAddOrder) {
    TimerList list;
    timers_add(list.timers, 30, 1, record, tag(1));
    int second = timers_add(list.timers, 30, 1, record, tag(2));
    timers_add(list.timers, 10, 1, record, tag(3));
    // Timer 3 was added last but is due about 20 seconds earlier, so it runs first; 1 and 2 follow
    // in add order, even if the clock ticked between their adds.
    timers_check_at(list.timers, list.find(second)->due);
    EXPECT_EQ(runs, (std::vector<int>{3, 1, 2}));
}

TEST(Timers, InsertKeepsDueOrderAndInsertionOrderForTies) {
    TIMERS timers;
    const time_t dues[] = {5, 3, 5, 1, 3, 9, 1};
    // Sized once up front, because the list links to the elements' addresses and a reallocation
    // would leave those links dangling.
    std::vector<TIMERS_LIST> entries(std::size(dues));
    for (size_t i = 0; i < entries.size(); i++) {
        entries[i] = TIMERS_LIST{};
        entries[i].id = (int)i;
        entries[i].due = dues[i];
        timers_insert(&timers, &entries[i]);
    }
    std::vector<int> ids;
    TIMERS_LIST* prev = nullptr;
    for (TIMERS_LIST* e = timers.head; e; e = e->next) {
        EXPECT_EQ(e->prev, prev);
        ids.push_back(e->id);
        prev = e;
    }
    EXPECT_EQ(ids, (std::vector<int>{3, 6, 1, 4, 0, 2, 5}));
}

namespace {
TIMERS* locked_list;
bool lock_was_free;
void try_lock_list(void*) {
    lock_was_free = locked_list->lock.try_lock();
    if (lock_was_free) locked_list->lock.unlock();
}
void add_from_callback(void*) { timers_add(locked_list, 1, 1, record, nullptr); }
}  // namespace

TEST(Timers, CallbacksRunWithTheListLocked) {
    TimerList list;
    locked_list = list.timers;
    // Starts as true so that the test also fails if the callback does not run.
    lock_was_free = true;
    int id = timers_add(list.timers, 1, 1, try_lock_list, nullptr);
    timers_check_at(list.timers, list.find(id)->due);
    EXPECT_FALSE(lock_was_free);
}

TEST(TimersDeathTest, AddingFromACallbackIsAnAssertionNotADeadlock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_FATAL("timers", "timers_add", {
        TIMERS* timers = timers_init();
        locked_list = timers;
        int id = timers_add(timers, 0, 1, add_from_callback, nullptr);
        (void)id;
        timers_check_at(timers, timers->head->due);
    });
}

namespace {
// Lives for the whole process: the service thread never ends.
struct ThreadProbe {
    std::mutex lock;
    std::condition_variable changed;
    int runs = 0;
};
void count_run(void* arg) {
    auto* probe = static_cast<ThreadProbe*>(arg);
    std::lock_guard<std::mutex> guard(probe->lock);
    probe->runs++;
    probe->changed.notify_all();
}
}  // namespace

TEST(Timers, ServiceThreadRunsDueTimers) {
    auto* timers = timers_init();
    auto* probe = new ThreadProbe;
    timers_add(timers, 0, 1, count_run, probe);
    std::thread(timer_thread, timers).detach();
    // A run may come before this lock is taken. The predicate then sees the count and returns
    // without waiting; otherwise wait_for releases the lock so that count_run can take it.
    std::unique_lock<std::mutex> guard(probe->lock);
    EXPECT_TRUE(probe->changed.wait_for(guard, std::chrono::seconds(30), [&] { return probe->runs >= 1; }));
}
