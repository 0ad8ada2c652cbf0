// The pool of idle clamd session connections: parked after a scan, handed
// to the next one, closed after 60 seconds idle or when the configuration
// changes.
#ifndef QUORVANEL_CLAMAV_POOL_H
#define QUORVANEL_CLAMAV_POOL_H
#include <ctime>
#include <list>
#include <memory>
#include <mutex>

class Socket;

struct clamavpool_t {
    std::unique_ptr<Socket> socket;
    time_t parked = 0;
};

// Seconds a parked connection is kept.
constexpr int CLAMAV_POOL_IDLE = 60;

class ClamavPool {
public:
    ClamavPool();
    ~ClamavPool();
    // The most recently parked connection (the one the daemon is least likely
    // to have dropped for idleness), or null.
    Socket* Find();
    // Parks the connection; at capacity the oldest is closed first.
    void Add(Socket* socket);
    void Clean(int all);
    void CleanUnlocked(int all);
    size_t size();

private:
    std::mutex mutex;
    std::list<clamavpool_t> entries;  // oldest first; guarded by mutex
};

// MAXTHREADS / 10; 0 means no limit.
unsigned clamav_pool_capacity(int maxthreads);
// Whether a parked entry is due for closing at `now`.
bool clamav_pool_expired(time_t parked, time_t now);

extern ClamavPool* clamavpool;

#endif
