// The thread table: one slot per thread that logs, the creation of service
// and worker threads, and the hand-over of client connections to workers.
#ifndef QUORVANEL_THREADS_H
#define QUORVANEL_THREADS_H
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <vector>

struct CONNECTION_T;

enum ThreadState : int {
    THREAD_FREE = 0,      // no thread; the only state a new thread may take
    THREAD_BUSY = 1,      // a worker serving its connection
    THREAD_IDLE = 2,      // a worker waiting on wake for another connection
    THREAD_STARTING = 3,  // just created or just handed a connection; the main and service threads for life
    THREAD_PREFETCH = 4,  // a prefetch worker fetching
};

// One slot. The first members are guarded by threadlistlock; `state` is
// written under it, and a busy slot's own thread, the only one that moves it
// away from busy, reads it without. What the slot shows of its request is
// guarded by the slot's own texts_lock, taken after threadlistlock when both
// are held: the own thread changes it on every request without the table's
// lock.
struct thread_entry_t {
    pthread_t tid;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;  // an idle worker waits here, with threadlistlock
    CONNECTION_T* connection;  // handed to the slot; NULL when none
    unsigned int clientid;     // printed in every log line of the thread
    int state;

    mutable std::mutex texts_lock;
    int requests;
    char* ip;      // owned: client address of the current request
    char* url;     // owned
    char* method;  // owned
    time_t started;
};

struct thread_repo_t {
    int free;
    int busy;
    int idle;
    int starting;
    int prefetch;
};

constexpr int THREAD_SLOTS = 16384;  // the table's fixed size; MAXTHREADS of them are used
constexpr int SERVICE_STACK_SIZE = 10485760;

// Slot 0 belongs to the main thread for the life of the process.
extern thread_entry_t threads[THREAD_SLOTS];
// Guards every slot. Taken before the mutex of the usage totals; nothing logs
// while holding it, because putlog looks the caller's slot up.
extern pthread_mutex_t threadlistlock;

typedef void* (*thread_start_t)(void*);

void threads_init();
// Empties the table and returns it to its state before threads_init, when
// slot lookups give client id 0. For tests that share one process; the
// daemon never calls it.
void threads_release();
int thread_find();
// thread_find for a caller that holds threadlistlock: -1 for a thread
// without a slot, with no report.
int thread_find_locked();
// The calling thread's slot as found by its last lookup, without the lock;
// -1 before one, or when the table was prepared again since.
int thread_own_slot();
unsigned int thread_get_clientid();
void thread_set_clientid(unsigned int id);
void thread_report(thread_repo_t* report);
// A copy of a slot serving a request (busy or prefetching), as the
// connections page lists it; empty texts where the slot had none.
struct thread_busy_t {
    unsigned int clientid = 0;
    int requests = 0;
    std::string ip;
    std::string url;
    std::string method;
    bool has_url = false;
    bool has_method = false;
    time_t started = 0;
};
// The busy and prefetching slots in table order, copied under
// threadlistlock so that the caller formats them after releasing it.
std::vector<thread_busy_t> thread_busy_slots();
// Starts a service thread (10 MiB stack); its slot index or -1.
int thread_create_internal(thread_start_t start, void* arg);
// Starts a worker (stack of max_opt_stack bytes) for the connection arg;
// its slot index or -1.
int thread_create(thread_start_t start, void* arg);
// Hands a connection to the idle worker of the lowest slot, else to a new
// worker running process_entry; the slot index or -1. A connection refused
// because all MAXTHREADS slots are taken is logged with its client's address.
int process_new(CONNECTION_T* connection);
// A slot became idle or free, for a hand-over that waits for one; the
// caller holds threadlistlock.
void thread_slot_released();
// Puts another body in place of the registered worker loop for the workers
// process_new starts from now on; nullptr restores it. For tests, which must
// see a new worker's slot before a real worker loop changes it.
void threads_worker_body_set(void (*body)(CONNECTION_T* connection));
// Hands a newly accepted connection over, closing it when no worker can take
// it. With every slot taken, the oldest lingering close gives its worker up
// first (lingering.h), and the connection waits for it within
// LINGERING_GIVE_WAY_MS.
int add_new_connection(CONNECTION_T* connection);

// CPU time and page faults as the statistics page shows them. GLOBAL_T is
// expected to derive from this, so the counters stay global.mutex,
// global.user_sec, ... in their place at the head of the record.
struct RUSAGE_TOTALS {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;  // guards the six counters
    int user_sec = 0;
    int user_usec = 0;  // kept below 1000000
    int sys_sec = 0;
    int sys_usec = 0;   // kept below 1000000
    int minor_faults = 0;
    int major_faults = 0;
};

// Stores a usage reading in the totals; the caller holds totals->mutex.
void rusage_record(RUSAGE_TOTALS* totals, const struct rusage* usage);
// Brings the totals of the process record up to date; workers call it as they end.
void rusage_update();
// Timer callback: rusage_update, so that the statistics show current figures
// while long-lived workers keep running.
void rusage_timer(void* unused);

// What the hand-over needs from the worker loop and the connection record,
// which live above this table. Registered once at start-up, before the first
// connection is handed over; a step left null does nothing (client id 0).
struct ThreadHandover {
    void (*serve)(CONNECTION_T* connection);  // a new worker's body
    unsigned int (*client_id)(const CONNECTION_T* connection);
    // The slot that serves the connection; called with threadlistlock held,
    // so it must neither lock nor log.
    void (*set_slot)(CONNECTION_T* connection, int slot);
    // A connection no worker could take: answered 503 without waiting,
    // client socket marked failed, closed.
    void (*refuse)(CONNECTION_T* connection);
    // The performance log's count of handled connections.
    void (*counted)(unsigned int client_id);
    // The client's address for log lines (null or empty: unknown).
    const char* (*peer)(const CONNECTION_T* connection);
};
void threads_register_handover(const ThreadHandover& handover);

#endif
