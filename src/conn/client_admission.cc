// Admission of clients under the descriptor limit: one counter of admitted
// clients, checked at each accept against what the limit leaves beside the
// daemon's own descriptors, and the short answer of a client turned away.
#include "client_admission.h"
#include "lingering.h"
#include "log.h"
#include "log_throttle.h"
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::atomic<unsigned long> own_descriptors{0};
std::atomic<unsigned long> admitted{0};

// A place given back wakes whoever waits for one; releases look at the
// count of waiters first, so that they cost no lock while nobody waits.
std::mutex place_lock;
std::condition_variable place_freed;
std::atomic<int> place_waiters{0};

#define BUSY_BODY "Too many connections, try again shortly.\n"
const char BUSY_ANSWER[] =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 41\r\n"
    "Retry-After: 1\r\n"
    "Connection: close\r\n"
    "\r\n" BUSY_BODY;
static_assert(sizeof BUSY_BODY - 1 == 41, "the busy answer's Content-Length is its body's");
#undef BUSY_BODY

// What the client sent before it was turned away: closed with it unread,
// the system would reset the connection and the client could lose the
// answer. Only what is there already is read, so the accept loop never waits.
void unread_discard(int fd) {
    char sink[4096];
    for (int reads = 0; reads < 16; reads++)
        if (recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) return;
}

}  // namespace

unsigned long client_admission_capacity(unsigned long limit, unsigned long own) {
    unsigned long spare = limit > own ? limit - own : 0;
    unsigned long headroom = std::min(DESCRIPTOR_HEADROOM, spare / 4);
    return (spare - headroom) / DESCRIPTORS_PER_CLIENT;
}

unsigned long descriptor_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return (unsigned long)limit.rlim_cur;
}

unsigned long descriptors_open_count() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 3;  // no /proc: at least the standard three
    unsigned long count = 0;
    while (dirent* entry = readdir(dir))
        if (isdigit((unsigned char)entry->d_name[0])) count++;
    closedir(dir);
    return count > 0 ? count - 1 : 0;  // the listing's own descriptor is gone again
}

void client_admission_own_set(unsigned long own) { own_descriptors = own; }

bool client_admission_take(unsigned long limit) {
    unsigned long capacity = limit ? client_admission_capacity(limit, own_descriptors) : (unsigned long)-1;
    unsigned long now = admitted.load();
    do {
        if (now >= capacity) return false;
    } while (!admitted.compare_exchange_weak(now, now + 1));
    return true;
}

bool client_admission_take_after_lingering(unsigned long limit) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LINGERING_GIVE_WAY_MS);
    std::unique_lock<std::mutex> lock(place_lock);
    place_waiters++;
    bool taken = false;
    while (!taken && std::chrono::steady_clock::now() < deadline && lingering_end_oldest(1, 0) > 0) {
        log_repeated("admission_lingering", LOG_REPEAT_INTERVAL, LOG_NETWORK,
                     "descriptor limit reached (%lu descriptors): the oldest lingering close ended for a new "
                     "connection",
                     limit);
        // One place given back per close ended; should another client take
        // it first, the next oldest close follows.
        taken = client_admission_take(limit);
        if (!taken) {
            place_freed.wait_until(lock, deadline);
            taken = client_admission_take(limit);
        }
    }
    place_waiters--;
    return taken;
}

void client_admission_release() {
    admitted.fetch_sub(1);
    if (place_waiters.load() > 0) {
        std::lock_guard<std::mutex> guard(place_lock);
        place_freed.notify_all();
    }
}

unsigned long client_admission_count() { return admitted.load(); }

void client_busy_answer(int fd) {
    if (fd < 0) return;
    ssize_t sent = send(fd, BUSY_ANSWER, sizeof BUSY_ANSWER - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)sent;  // a client that cannot take these bytes at once is let go all the same
    // The end follows the answer, ahead of any reset for bytes still to come.
    shutdown(fd, SHUT_WR);
    unread_discard(fd);
}

void client_refuse(int fd, const char* client_ip, unsigned long limit) {
    client_busy_answer(fd);
    close(fd);
    log_repeated("client_refuse", LOG_REPEAT_INTERVAL, LOG_WARNING | LOG_NETWORK,
                 "descriptor limit reached (%lu descriptors, %lu clients): refused connection from %s", limit,
                 client_admission_count(), client_ip);
}
