// The thread table: slot lookup for the calling thread, creation of service
// and worker threads in free slots, and the hand-over of client connections
// to idle or new workers. The worker's own side of the hand-over (serving,
// idling, ending) lives with the connection worker loop.
#include "threads.h"
#include "fatal.h"
#include "global.h"
#include "lingering.h"
#include "log.h"
#include "log_throttle.h"
#include "settings.h"
#include "signals.h"
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

thread_entry_t threads[THREAD_SLOTS];
pthread_mutex_t threadlistlock = PTHREAD_MUTEX_INITIALIZER;

namespace {
// Broadcast with threadlistlock held when a slot becomes idle or free.
pthread_cond_t slot_released = PTHREAD_COND_INITIALIZER;
}  // namespace

namespace {

// Set by threads_init; before it there is no table to look a thread up in,
// so log lines written that early carry client id 0.
bool table_ready = false;  // guarded by threadlistlock

// A slotless thread is being reported: the report's own log lines ask for
// the client id again and must not start a second report.
thread_local bool slot_missing_reported = false;

int slots_in_use() {
    if (MAXTHREADS < 1) return 1;
    return MAXTHREADS > THREAD_SLOTS ? THREAD_SLOTS : MAXTHREADS;
}

// The client id this thread set last, read by every log line without the
// table's lock; only the thread itself sets its id. A table prepared again
// (threads_init) makes every copy stale.
std::atomic<unsigned> table_epoch{0};
thread_local unsigned own_clientid = 0;
thread_local unsigned own_clientid_epoch = 0;  // 0: never set

bool own_clientid_current() {
    return own_clientid_epoch != 0 && own_clientid_epoch == table_epoch.load(std::memory_order_relaxed);
}

// The slot this thread found last: checked first, so that the lookups of
// every log line and request do not walk the table under the lock. With the
// table's preparation it was found in, it is the thread's own slot for
// thread_own_slot.
thread_local int last_slot = -1;
thread_local unsigned last_slot_epoch = 0;  // 0: not found yet

// The caller holds threadlistlock.
int slot_of_caller() {
    pthread_t self = pthread_self();
    int n = slots_in_use();
    int guess = last_slot;
    int found = -1;
    if (guess >= 0 && guess < n && threads[guess].state != THREAD_FREE && pthread_equal(threads[guess].tid, self))
        found = guess;
    for (int i = 0; found < 0 && i < n; ++i)
        if (threads[i].state != THREAD_FREE && pthread_equal(threads[i].tid, self)) found = i;
    if (found >= 0) {
        last_slot = found;
        last_slot_epoch = table_epoch.load(std::memory_order_relaxed);
    }
    return found;
}

// Clears a slot's shown texts; the caller holds threadlistlock.
void slot_texts_clear(thread_entry_t& slot) {
    std::lock_guard<std::mutex> texts(slot.texts_lock);
    free(slot.ip);
    free(slot.url);
    free(slot.method);
    slot.ip = slot.url = slot.method = nullptr;
    slot.requests = 0;
}

// The caller holds threadlistlock.
int first_slot_in(int state) {
    int n = slots_in_use();
    for (int i = 0; i < n; ++i)
        if (threads[i].state == state) return i;
    return -1;
}

// Returns the caller's slot with threadlistlock held, or -1 with the lock
// released when the table is not prepared yet or the missing slot is already
// being reported. A thread without a slot is otherwise a broken invariant.
int slot_lock(const char* function) {
    pthread_mutex_lock(&threadlistlock);
    int slot = slot_of_caller();
    if (slot >= 0) return slot;
    bool ready = table_ready;
    pthread_mutex_unlock(&threadlistlock);
    if (!ready || slot_missing_reported) return -1;
    slot_missing_reported = true;
    fatal_assertion("src/main", __LINE__, function, 0);
}

// Marks a slot taken by a new thread; the caller holds threadlistlock.
void slot_take(thread_entry_t* slot, void* arg) {
    slot->state = THREAD_STARTING;
    slot_texts_clear(*slot);
    slot->connection = static_cast<CONNECTION_T*>(arg);
    // A reused slot must not lend its last worker's id to a service thread.
    slot->clientid = 0;
}

enum class StartStep { done, init, stacksize, detach, create };

struct ThreadAttributes {
    pthread_attr_t attr;
    bool ready = false;
    ~ThreadAttributes() {
        if (ready) pthread_attr_destroy(&attr);
    }
};

// What a new thread runs, handed to it by its creator.
struct ThreadStart {
    thread_start_t start;
    void* arg;
};

// Every thread of the table starts here: it takes its crash stack before
// its body can run off its own stack.
void* thread_begin(void* handed) {
    ThreadStart body = *static_cast<ThreadStart*>(handed);
    delete static_cast<ThreadStart*>(handed);
    signals_crash_stack();
    return body.start(body.arg);
}

// Creates a detached thread with the given stack; the failing step and its
// error number otherwise.
StartStep thread_start_detached(thread_start_t start, void* arg, int stack_size, pthread_t* tid, int* error) {
    ThreadAttributes attributes;
    if ((*error = pthread_attr_init(&attributes.attr)) != 0) return StartStep::init;
    attributes.ready = true;
    if ((*error = pthread_attr_setstacksize(&attributes.attr, static_cast<size_t>(stack_size))) != 0)
        return StartStep::stacksize;
    if ((*error = pthread_attr_setdetachstate(&attributes.attr, PTHREAD_CREATE_DETACHED)) != 0)
        return StartStep::detach;
    auto* handed = new ThreadStart{start, arg};
    if ((*error = pthread_create(tid, &attributes.attr, thread_begin, handed)) != 0) {
        delete handed;
        return StartStep::create;
    }
    return StartStep::done;
}

// Logged after threadlistlock is released.
void thread_start_failed(StartStep step, int error, const char* function, const char* init_words, int stack_size) {
    const char* text = strerror(error);
    switch (step) {
    case StartStep::init:
        putlog(LOG_ERROR, "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to %s thread", error, text, function,
               init_words);
        break;
    case StartStep::stacksize:
        putlog(LOG_ERROR, "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to set thread stack_size: %d", error,
               text, function, stack_size);
        break;
    case StartStep::detach:
        putlog(LOG_ERROR, "[system: pthread_attr_setdetachstate:%d:%s], in %s, failed to start thread", error, text,
               function);
        break;
    case StartStep::create:
        putlog(LOG_ERROR, "[system: pthread_create:%d:%s], in %s, failed to create thread", error, text, function);
        break;
    case StartStep::done:
        break;
    }
}

// The registered hand-over steps; see ThreadHandover.
struct {
    std::atomic<void (*)(CONNECTION_T*)> serve{nullptr};
    std::atomic<unsigned int (*)(const CONNECTION_T*)> client_id{nullptr};
    std::atomic<void (*)(CONNECTION_T*, int)> set_slot{nullptr};
    std::atomic<void (*)(CONNECTION_T*)> refuse{nullptr};
    std::atomic<void (*)(unsigned int)> counted{nullptr};
    std::atomic<const char* (*)(const CONNECTION_T*)> peer{nullptr};
} handover;

// A test may put a worker body of its own in place of the registered one.
std::atomic<void (*)(CONNECTION_T*)> worker_body_override{nullptr};

// A connection turned away because every slot is taken is worth a line of
// its own: an operator must see that MAXTHREADS, not the client, failed.
void thread_limit_refused(const CONNECTION_T* connection) {
    auto peer = handover.peer.load();
    const char* address = peer ? peer(connection) : nullptr;
    putlog(LOG_WARNING | LOG_NETWORK, "thread limit reached (%d): refused connection from %s", MAXTHREADS,
           address && *address ? address : "unknown");
}

void* worker_start(void* connection) {
    auto body = worker_body_override.load();
    if (!body) body = handover.serve.load();
    if (body) body(static_cast<CONNECTION_T*>(connection));
    return nullptr;
}

int clamp_int(long long value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

namespace {

// The caller holds threadlistlock.
void threads_clear() {
    for (thread_entry_t& slot : threads) {
        slot.tid = pthread_t();
        slot.state = THREAD_FREE;
        slot.connection = nullptr;
        slot.clientid = 0;
        slot_texts_clear(slot);
        std::lock_guard<std::mutex> texts(slot.texts_lock);
        slot.started = 0;
    }
}

}  // namespace

void threads_init() {
    pthread_mutex_lock(&threadlistlock);
    // The wake conditions are initialised statically, so preparing the table
    // again (with no worker waiting) is safe.
    threads_clear();
    table_epoch.fetch_add(1);
    threads[0].state = THREAD_STARTING;
    threads[0].clientid = 0;
    threads[0].tid = pthread_self();
    table_ready = true;
    pthread_mutex_unlock(&threadlistlock);
}

void threads_release() {
    pthread_mutex_lock(&threadlistlock);
    threads_clear();
    table_epoch.fetch_add(1);
    table_ready = false;
    pthread_mutex_unlock(&threadlistlock);
}

int thread_find() {
    int slot = slot_lock("thread_find");
    if (slot >= 0) pthread_mutex_unlock(&threadlistlock);
    return slot;
}

int thread_find_locked() { return slot_of_caller(); }

int thread_own_slot() {
    if (last_slot_epoch == 0 || last_slot_epoch != table_epoch.load(std::memory_order_relaxed)) return -1;
    return last_slot;
}

unsigned int thread_get_clientid() {
    if (own_clientid_current()) return own_clientid;
    int slot = slot_lock("thread_get_clientid");
    if (slot < 0) return 0;
    unsigned int id = threads[slot].clientid;
    pthread_mutex_unlock(&threadlistlock);
    return id;
}

void thread_set_clientid(unsigned int id) {
    // A worker sets the same id for every request of a connection.
    if (own_clientid_current() && own_clientid == id) return;
    int slot = slot_lock("thread_set_clientid");
    if (slot < 0) return;
    threads[slot].clientid = id;
    own_clientid = id;
    own_clientid_epoch = table_epoch.load(std::memory_order_relaxed);
    pthread_mutex_unlock(&threadlistlock);
}

void thread_report(thread_repo_t* report) {
    if (!report) return;
    *report = thread_repo_t{};
    pthread_mutex_lock(&threadlistlock);
    int n = slots_in_use();
    for (int i = 0; i < n; ++i) {
        switch (threads[i].state) {
        case THREAD_FREE: ++report->free; break;
        case THREAD_BUSY: ++report->busy; break;
        case THREAD_IDLE: ++report->idle; break;
        case THREAD_STARTING: ++report->starting; break;
        case THREAD_PREFETCH: ++report->prefetch; break;
        default: break;
        }
    }
    pthread_mutex_unlock(&threadlistlock);
}

std::vector<thread_busy_t> thread_busy_slots() {
    std::vector<thread_busy_t> busy;
    pthread_mutex_lock(&threadlistlock);
    int n = slots_in_use();
    for (int i = 0; i < n; ++i) {
        const thread_entry_t& slot = threads[i];
        if (slot.state != THREAD_BUSY && slot.state != THREAD_PREFETCH) continue;
        thread_busy_t copy;
        copy.clientid = slot.clientid;
        std::lock_guard<std::mutex> texts(slot.texts_lock);
        copy.requests = slot.requests;
        copy.ip = slot.ip ? slot.ip : "";
        copy.has_url = slot.url != nullptr;
        copy.url = slot.url ? slot.url : "";
        copy.has_method = slot.method != nullptr;
        copy.method = slot.method ? slot.method : "";
        copy.started = slot.started;
        busy.push_back(std::move(copy));
    }
    pthread_mutex_unlock(&threadlistlock);
    return busy;
}

int thread_create_internal(thread_start_t start, void* arg) {
    // The lock is held from the search until tid is recorded, so the new
    // thread's first slot lookup waits for it.
    pthread_mutex_lock(&threadlistlock);
    int index = first_slot_in(THREAD_FREE);
    if (index < 0) {
        pthread_mutex_unlock(&threadlistlock);
        putlog(LOG_ERROR | LOG_NETWORK, "increase MAXTHREADS: %d maybe inadequate", MAXTHREADS);
        return -1;
    }
    thread_entry_t* slot = &threads[index];
    slot_take(slot, arg);
    pthread_t tid;
    int error = 0;
    StartStep failed = thread_start_detached(start, arg, SERVICE_STACK_SIZE, &tid, &error);
    if (failed != StartStep::done) {
        slot->state = THREAD_FREE;
        slot->connection = nullptr;
        pthread_mutex_unlock(&threadlistlock);
        thread_start_failed(failed, error, "thread_create_internal", "inititalise", SERVICE_STACK_SIZE);
        return -1;
    }
    slot->tid = tid;
    pthread_mutex_unlock(&threadlistlock);
    return index;
}

namespace {

// thread_create, telling a full table (*table_full) from a failed start.
int thread_create_in_table(thread_start_t start, void* arg, bool* table_full) {
    pthread_mutex_lock(&threadlistlock);
    int index = first_slot_in(THREAD_FREE);
    *table_full = index < 0;
    if (index < 0) {
        pthread_mutex_unlock(&threadlistlock);
        return -1;
    }
    pthread_t tid;
    int error = 0;
    StartStep failed = thread_start_detached(start, arg, max_opt_stack, &tid, &error);
    if (failed != StartStep::done) {
        pthread_mutex_unlock(&threadlistlock);
        thread_start_failed(failed, error, "thread_create", "initialize", max_opt_stack);
        return -1;
    }
    slot_take(&threads[index], arg);
    threads[index].tid = tid;
    pthread_mutex_unlock(&threadlistlock);
    return index;
}

}  // namespace

int thread_create(thread_start_t start, void* arg) {
    bool table_full = false;
    return thread_create_in_table(start, arg, &table_full);
}

void threads_register_handover(const ThreadHandover& steps) {
    handover.serve = steps.serve;
    handover.client_id = steps.client_id;
    handover.set_slot = steps.set_slot;
    handover.refuse = steps.refuse;
    handover.counted = steps.counted;
    handover.peer = steps.peer;
}

void thread_slot_released() { pthread_cond_broadcast(&slot_released); }

namespace {

// Hands the connection to the idle worker of the lowest slot; its index, or
// -1 when none is idle. The caller holds threadlistlock.
int idle_hand_over(CONNECTION_T* connection) {
    int index = first_slot_in(THREAD_IDLE);
    if (index < 0) return -1;
    thread_entry_t* slot = &threads[index];
    if (auto set_slot = handover.set_slot.load()) set_slot(connection, index);
    slot->connection = connection;
    slot->state = THREAD_STARTING;
    pthread_cond_signal(&slot->wake);
    return index;
}

// An idle worker, else a new one; -1 with table_full set when every slot
// is taken.
int hand_over(CONNECTION_T* connection, bool* table_full) {
    pthread_mutex_lock(&threadlistlock);
    int index = idle_hand_over(connection);
    pthread_mutex_unlock(&threadlistlock);
    *table_full = false;
    if (index >= 0) return index;
    return thread_create_in_table(worker_start, connection, table_full);
}

// Every slot is taken: the oldest lingering close gives its worker up, and
// the connection waits for a slot, within LINGERING_GIVE_WAY_MS in all.
// Should another connection take that slot first, the next oldest follows.
int hand_over_after_lingering(CONNECTION_T* connection, bool* table_full) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += LINGERING_GIVE_WAY_MS / 1000;
    deadline.tv_nsec += long(LINGERING_GIVE_WAY_MS % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    int result = -1;
    bool in_time = true;
    while (*table_full && in_time && lingering_end_oldest(1, 0) > 0) {
        log_repeated("thread_limit_lingering", LOG_REPEAT_INTERVAL, LOG_NETWORK,
                     "thread limit reached (%d): the oldest lingering close ended for a new connection", MAXTHREADS);
        pthread_mutex_lock(&threadlistlock);
        if (first_slot_in(THREAD_IDLE) < 0 && first_slot_in(THREAD_FREE) < 0)
            in_time = pthread_cond_timedwait(&slot_released, &threadlistlock, &deadline) != ETIMEDOUT;
        pthread_mutex_unlock(&threadlistlock);
        result = hand_over(connection, table_full);
    }
    return result;
}

}  // namespace

int process_new(CONNECTION_T* connection) {
    bool table_full = false;
    int index = hand_over(connection, &table_full);
    if (table_full) thread_limit_refused(connection);
    return index;
}

void threads_worker_body_set(void (*body)(CONNECTION_T* connection)) { worker_body_override.store(body); }

int add_new_connection(CONNECTION_T* connection) {
    // Read before the hand-over: from then on the connection is the worker's.
    auto client_id = handover.client_id.load();
    unsigned int id = client_id ? client_id(connection) : 0;
    thread_set_clientid(id);
    bool table_full = false;
    int rc = hand_over(connection, &table_full);
    // Lingering closes never keep a new client out; a connection coming
    // back from the client pool gets no such room.
    if (table_full) rc = hand_over_after_lingering(connection, &table_full);
    if (table_full) thread_limit_refused(connection);
    if (auto counted = handover.counted.load()) counted(id);
    if (rc < 0) {
        if (auto refuse = handover.refuse.load()) refuse(connection);
    }
    thread_set_clientid(0);
    return rc;
}

void rusage_record(RUSAGE_TOTALS* totals, const struct rusage* usage) {
    // The process's own totals: each reading already holds everything used
    // so far, so it replaces the previous one rather than adding to it.
    totals->user_sec = clamp_int(usage->ru_utime.tv_sec + usage->ru_utime.tv_usec / 1000000);
    totals->user_usec = static_cast<int>(usage->ru_utime.tv_usec % 1000000);
    totals->sys_sec = clamp_int(usage->ru_stime.tv_sec + usage->ru_stime.tv_usec / 1000000);
    totals->sys_usec = static_cast<int>(usage->ru_stime.tv_usec % 1000000);
    totals->minor_faults = clamp_int(usage->ru_minflt);
    totals->major_faults = clamp_int(usage->ru_majflt);
}

void rusage_update() {
    RUSAGE_TOTALS* totals = rusage_totals();
    if (!totals) return;
    // Read under the mutex, so that concurrent callers store their readings
    // in the order they were taken and the totals never go back.
    pthread_mutex_lock(&totals->mutex);
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) == 0) rusage_record(totals, &usage);
    pthread_mutex_unlock(&totals->mutex);
}

void rusage_timer(void*) { rusage_update(); }
