// The pool of idle clamd connections shared by the workers and the timer
// thread; every operation holds the pool's mutex for its whole walk.
#include "clamav_pool.h"
#include "log.h"
#include "settings.h"
#include "socket.h"

// Idle sockets sit in a list ordered by parking time: Add appends at the back, Find takes from the
// back, and eviction drops the front. Ownership moves with the socket, into the pool on Add and to
// the caller on Find. Erasing an entry destroys the socket it still holds.
ClamavPool* clamavpool = nullptr;

// Integer division: 95 threads give 9, while 1 to 9 threads give 0 and so an unbounded pool.
unsigned clamav_pool_capacity(int maxthreads) { return maxthreads > 0 ? unsigned(maxthreads / 10) : 0; }

// The limit is inclusive: parked at 1000, an entry expires at 1060 but not at 1059.
bool clamav_pool_expired(time_t parked, time_t now) { return now >= parked + CLAMAV_POOL_IDLE; }

ClamavPool::ClamavPool() = default;

ClamavPool::~ClamavPool() { Clean(1); }

Socket* ClamavPool::Find() {
    std::lock_guard<std::mutex> hold(mutex);
    if (entries.empty()) return nullptr;
    putlog(LOG_DEBUG | LOG_ANTIVIRUS, "clamav: clamav pool size: %d", int(entries.size()));
    // Released before pop_back, which would otherwise destroy the socket being handed out.
    Socket* socket = entries.back().socket.release();
    entries.pop_back();
    return socket;
}

void ClamavPool::Add(Socket* socket) {
    if (!socket) return;
    std::lock_guard<std::mutex> hold(mutex);
    putlog(LOG_DEBUG | LOG_ANTIVIRUS, "clamav: stream pool size: %d", int(entries.size()));
    unsigned capacity = clamav_pool_capacity(MAXTHREADS);
    if (capacity && entries.size() >= capacity) entries.pop_front();
    clamavpool_t entry;
    entry.socket.reset(socket);
    entry.parked = time(nullptr);
    entries.push_back(std::move(entry));
}

void ClamavPool::Clean(int all) {
    std::lock_guard<std::mutex> hold(mutex);
    CleanUnlocked(all);
}

// The caller must already hold the mutex, which is not recursive. Only all == 1 empties the pool;
// other values remove just the expired entries.
void ClamavPool::CleanUnlocked(int all) {
    if (entries.empty()) return;
    unsigned before = unsigned(entries.size());
    unsigned removed = 0;
    time_t now = time(nullptr);
    for (auto it = entries.begin(); it != entries.end();) {
        if (all == 1 || clamav_pool_expired(it->parked, now)) {
            it = entries.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    putlog(removed ? LOG_ANTIVIRUS : LOG_DEBUG, "ClamAV: removed %u of %u idle connections", removed, before);
}

size_t ClamavPool::size() {
    std::lock_guard<std::mutex> hold(mutex);
    return entries.size();
}
