// The client pool: idle keep-alive client connections wait here, watched by
// one poll thread, instead of each holding a worker. A connection goes back
// to a worker (process_new) when its client speaks, leaves, fails or idles
// past its limit; in the last three cases it is marked closed first.
#ifndef QUORVANEL_CLIENTPOOL_H
#define QUORVANEL_CLIENTPOOL_H
#include <ctime>
#include <list>
#include <mutex>

struct CONNECTION_T;
class Filebuf;

// One parked connection, owned by the pool until it is handed back.
struct clientpool_t {
    CONNECTION_T* connection;
    time_t parked;  // when it was added
};

class ClientPool {
public:
    int wake_read = -1;   // polled by the poll thread
    int wake_write = -1;  // one byte per drain wakes it
    // Lock order: pool_mutex before incoming_mutex.
    std::mutex pool_mutex;                 // guards parked
    std::list<clientpool_t> parked;        // being watched, in arrival order
    std::mutex incoming_mutex;             // guards incoming and wakepipe_calls
    std::list<clientpool_t> incoming;      // added since the poll thread last looked
    int wakepipe_calls = 0;                // Add calls since the last drain

    // Where the pool reads the time and where it hands connections back;
    // the daemon keeps time() and process_new, tests steer both.
    time_t (*clock)() = default_clock;
    int (*handback)(CONNECTION_T*) = nullptr;  // null: process_new

    ClientPool();
    // The daemon's pool lives for the whole process; a pool that ends closes
    // what it still holds.
    ~ClientPool();
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;

    // Parks a connection whose client socket has nothing buffered.
    void Add(CONNECTION_T* connection);
    void Wakeup();
    [[noreturn]] void Poll();
    // One pass of Poll: takes in new arrivals, waits at most wait_cap seconds
    // (-1: as long as the nearest deadline allows) and hands back what is due.
    void Pass(int wait_cap = -1);
    // Hands every parked connection back marked closed (descriptors ran out).
    void Clean();
    // The HTML table of parked connections for the connections page.
    void show_connections(Filebuf* page);

private:
    static time_t default_clock() { return time(nullptr); }
    int hand_back(CONNECTION_T* connection);
};

// Body of the pool's service thread: Poll on the global pool.
void* clientpool_thread(void* unused);
// ClientPool::Clean on the global pool, when there is one.
void clientpool_clean_all();

#endif
