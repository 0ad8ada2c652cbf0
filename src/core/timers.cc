// The repeating-timer list of periodic housekeeping and the service thread
// that runs the due callbacks once a second.
#include "timers.h"
#include "global.h"
#include "fatal.h"
#include "log.h"
#include <new>
#include <unistd.h>

namespace {

// Set while this thread runs callbacks under a list's lock: adding a timer
// then would wait on that lock forever.
thread_local bool running_callbacks = false;

void timers_unlink(TIMERS* timers, TIMERS_LIST* entry) {
    if (entry->prev) entry->prev->next = entry->next;
    else timers->head = entry->next;
    if (entry->next) entry->next->prev = entry->prev;
    entry->prev = entry->next = nullptr;
}

// Runs one due entry and puts it back for its next run, or frees it.
void timers_run_entry(TIMERS* timers, TIMERS_LIST* entry, time_t now) {
    entry->fn(entry->arg);
    timers_unlink(timers, entry);
    if (!(entry->flags & 1)) {
        delete entry;
        return;
    }
    // A late timer runs once, not once for every interval it missed.
    entry->due += entry->interval;
    if (entry->due <= now) entry->due = now + 1;
    timers_insert(timers, entry);
}

// The list the service thread serves. config starts the thread with a null
// argument; the start-up hands the global list over here.
// The start-up starts the thread with a null argument: the list is the
// process record's.
TIMERS* timer_thread_list(void* arg) {
    if (arg) return static_cast<TIMERS*>(arg);
    return global ? global->timers : nullptr;
}

}  // namespace

time_t timers_now() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

TIMERS* timers_init() {
    TIMERS* timers = new (std::nothrow) TIMERS;
    if (!timers) FATAL_ALLOC("timers_init", (unsigned)sizeof(TIMERS));
    return timers;
}

int timers_add(TIMERS* timers, int interval, int repeat, void (*fn)(void*), void* arg) {
    FATAL_ASSERT(!running_callbacks, "timers_add");
    int id;
    {
        std::lock_guard<std::mutex> guard(timers->lock);
        TIMERS_LIST* entry = new (std::nothrow) TIMERS_LIST{};
        if (!entry) FATAL_ALLOC("timers_add", (unsigned)sizeof(TIMERS_LIST));
        id = entry->id = timers->next_id++;
        entry->fn = fn;
        entry->arg = arg;
        entry->interval = interval;
        entry->flags = repeat;
        entry->due = timers_now() + interval;
        timers_insert(timers, entry);
    }
    putlog(LOG_DEBUG, "added timer %d", id);
    return id;
}

void timers_insert(TIMERS* timers, TIMERS_LIST* entry) {
    TIMERS_LIST* first = timers->head;
    if (!first || entry->due < first->due) {
        entry->prev = nullptr;
        entry->next = first;
        if (first) first->prev = entry;
        timers->head = entry;
        return;
    }
    // After the last entry due no later, so equal times keep insertion order.
    TIMERS_LIST* after = first;
    while (after->next && after->next->due <= entry->due) after = after->next;
    entry->prev = after;
    entry->next = after->next;
    if (after->next) after->next->prev = entry;
    after->next = entry;
}

void timers_check_at(TIMERS* timers, time_t now) {
    std::lock_guard<std::mutex> guard(timers->lock);
    running_callbacks = true;
    TIMERS_LIST* entry = timers->head;
    while (entry && entry->due <= now) {
        TIMERS_LIST* following = entry->next;
        timers_run_entry(timers, entry, now);
        entry = following;
    }
    running_callbacks = false;
}

void timers_check(TIMERS* timers) {
    timers_check_at(timers, timers_now());
}

void* timer_thread(void* arg) {
    TIMERS* timers = timer_thread_list(arg);
    FATAL_ASSERT(timers, "timer_thread");
    for (;;) {
        sleep(1);
        timers_check(timers);
    }
    return nullptr;
}
