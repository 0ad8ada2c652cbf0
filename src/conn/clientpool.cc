// The client pool: parking of idle keep-alive client connections, the poll
// thread that watches them all with one poll, and their hand-back to workers.
#include "clientpool.h"
#include "compat.h"
#include "connection.h"
#include "fatal.h"
#include "filebuf.h"
#include "global.h"
#include "log.h"
#include "net_connect.h"
#include "performance_log.h"
#include "socket.h"
#include "threads.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// A connection without a client gives -1, a descriptor that poll() passes over.
int client_fd(const CONNECTION_T* connection) {
    return connection->client ? connection->client->fd : -1;
}

// Sets the flag only. The descriptor stays open until the taker of the connection ends it, or
// net_close does after a failed hand-back.
void mark_closed(CONNECTION_T* connection) {
    if (connection->client) connection->client->closed = true;
}

// Has the connection been idle past its limit? One that served a request
// waits keeptimeout, one that served none only timeout.
bool idle_expired(const clientpool_t& record, time_t now) {
    // Counted from the latest Add, not from the connection's start. Parked at 100 with a limit of
    // 15, it expires at 115, as reaching the limit is enough.
    time_t idle = now - record.parked;
    int limit = record.connection->requests > 0 ? record.connection->keeptimeout : record.connection->timeout;
    return idle >= limit;
}

}  // namespace

ClientPool::ClientPool() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        int e = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "[system: pipe:%d:%s] client pool cannot create its wake pipe", e, strerror(e));
        FATAL_ASSERT_MSG("ClientPool");
    }
    wake_read = ends[0];
    wake_write = ends[1];
}

ClientPool::~ClientPool() {
    // A connection may still sit in incoming when no pass has moved it yet, so both lists are
    // closed. No lock is taken: no other thread may be using the pool by now.
    for (auto* list : {&parked, &incoming})
        for (clientpool_t& record : *list) net_close(record.connection);
    if (wake_read != -1) close(wake_read);
    if (wake_write != -1) close(wake_write);
}

// A negative result leaves the connection with the caller, who must close it. After any other
// result it belongs to the taker and must not be touched.
int ClientPool::hand_back(CONNECTION_T* connection) {
    return handback ? handback(connection) : process_new(connection);
}

void ClientPool::Add(CONNECTION_T* connection) {
    // The worker that takes it back reads it with waits of its own.
    if (connection->client) connection->client->Blocking(true);
    // The record is made outside the lock and spliced in under it.
    std::list<clientpool_t> node;
    try {
        // The idle time starts here, so the wait in incoming counts towards it.
        node.push_back(clientpool_t{connection, clock()});
    } catch (const std::bad_alloc&) {
        FATAL_ALLOC("Add", (unsigned)sizeof(clientpool_t));
    }
    int before;
    {
        std::lock_guard<std::mutex> guard(incoming_mutex);
        incoming.splice(incoming.end(), node);
        // Raised under the same lock as the splice, so a pass sees the new record and its count
        // together or neither.
        before = wakepipe_calls++;
    }
    // Only the first arrival after a drain writes, so the pipe never fills.
    if (before == 0) Wakeup();
}

void ClientPool::Wakeup() {
    char zero = 0;
    ssize_t written;
    do {
        written = write(wake_write, &zero, 1);
    } while (written == -1 && errno == EINTR);
}

void ClientPool::Poll() {
    for (;;) Pass();
}

// One round: moves the arrivals into parked, polls with no lock held so that Add and Clean can go
// on meanwhile, then hands back what is due. wait_cap is in seconds; a negative one sets no cap.
// Where both locks are needed, pool_mutex is taken first.
void ClientPool::Pass(int wait_cap) {
    // Read before the poll and used for the idle test after it, so a connection whose limit passes
    // during the wait is found expired only by the next pass.
    time_t now = clock();
    int wait = -1;
    size_t taken = 0;  // connections parked since the previous pass
    std::vector<pollfd> watched;
    {
        std::lock_guard<std::mutex> pool_guard(pool_mutex);
        {
            std::lock_guard<std::mutex> incoming_guard(incoming_mutex);
            if (wakepipe_calls > 0) {
                taken = incoming.size();
                for (const clientpool_t& record : incoming)
                    if (record.connection->keeptimeout > wait) wait = record.connection->keeptimeout;
                parked.splice(parked.end(), incoming);
            }
            // Back at zero, the next Add writes to the pipe again; otherwise its connection would
            // wake nobody.
            wakepipe_calls = 0;
        }
        watched.reserve(parked.size() + 1);
        // The wake pipe holds slot 0, which is why clients are read from slot 1 on and the pool
        // size is one less than the set.
        watched.push_back(pollfd{wake_read, POLLIN | POLLERR | POLLHUP | POLLNVAL, 0});
        for (const clientpool_t& record : parked) {
            watched.push_back(pollfd{client_fd(record.connection), POLLIN | POLLERR | POLLHUP | POLLNVAL, 0});
            long remaining = (long)record.connection->keeptimeout - (long)(now - record.parked);
            // An arrival with keeptimeout 15 raises wait to 15, and a parked connection with 4
            // seconds left cuts it to 4.
            if (remaining < wait) wait = remaining < 0 ? 0 : (int)remaining;
        }
    }
    // Without arrivals wait is still -1 or 0 here, so the pool looks again after a second. A zero
    // would make Poll spin.
    if (wait <= 0) wait = 1;
    // Applied after the floor of one second, so a cap of 0 polls without waiting.
    if (wait_cap >= 0 && wait > wait_cap) wait = wait_cap;
    if (performance_log) {
        performance_log->set_clients_in_pool(watched.size() - 1);
        // The log keeps the largest figure it is given.
        if (taken) performance_log->set_connections_handled(taken);
    }

    // Widened first, as 2147484 seconds in milliseconds no longer fit an int.
    long long wait_ms = (long long)wait * 1000;
    int ready = p_poll(watched.data(), watched.size(), wait_ms > INT32_MAX ? INT32_MAX : (int)wait_ms);
    if (ready < 0) {
        int e = errno;
        if (e != EINTR) {
            putlog(LOG_ERROR | LOG_NETWORK, "%s: [system: poll:%d:%s] socket unavailable", "Poll", e, strerror(e));
            fd_failure();
            // The parked connections stay as they are for the next pass.
            return;
        }
        for (pollfd& slot : watched) slot.revents = 0;  // interrupted: as if nothing happened
    }

    if (watched[0].revents & POLLIN) {
        char byte;
        // One byte a pass is enough: any other left in the pipe makes the next poll return at
        // once. The arrivals it announces are moved in by a pass's start, not here.
        ssize_t got = read(wake_read, &byte, 1);
        if (got < 0) {
            int e = errno;
            putlog(LOG_ERROR | LOG_NETWORK, "%s: [system: read:%d:%s] failed to read from wakepipe", "Poll", e,
                   strerror(e));
            putlog(LOG_NETWORK, "system unstable, please restart the service");
        } else {
            std::lock_guard<std::mutex> guard(pool_mutex);
            putlog(LOG_DEBUG | LOG_NETWORK, "client pool: size:%zu poll received wakeup %d signals", parked.size(),
                   (int)got);
        }
    }

    std::unordered_map<int, short> events;
    // Keyed by descriptor, not position, because Clean may have emptied parked during the poll.
    for (size_t i = 1; i < watched.size(); ++i) events[watched[i].fd] = watched[i].revents;

    int threading_errors = 0;
    {
        std::lock_guard<std::mutex> guard(pool_mutex);
        for (auto it = parked.begin(); it != parked.end();) {
            CONNECTION_T* connection = it->connection;
            auto found = events.find(client_fd(connection));
            if (found == events.end()) {  // arrived after the poll set was made
                ++it;
                continue;
            }
            short revents = found->second;
            thread_set_clientid(connection->client_id);
            bool due = true;
            // Tested before the error bits: a client that sent a request and then hung up can show
            // both, and its unread bytes still go to a worker unmarked.
            if (revents & POLLIN) {
                // Readable with nothing to read: the client has closed.
                unsigned long unread = 0;
                if (net_get_unread(client_fd(connection), unread) <= 0) mark_closed(connection);
            } else if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
                mark_closed(connection);
            } else if (idle_expired(*it, now)) {
                // An expired connection is handed back too, marked closed, rather than closed
                // here.
                mark_closed(connection);
            } else {
                due = false;
            }
            if (due) {
                if (hand_back(connection) < 0) {
                    net_close(connection);
                    ++threading_errors;
                }
                // Drops the record alone; the connection has been passed on or closed by now.
                it = parked.erase(it);
            } else {
                ++it;
            }
            thread_set_clientid(0);
        }
    }
    if (threading_errors && performance_log) performance_log->set_threading_error(threading_errors);
}

// Hands back every parked connection marked closed, whatever its idle time. Those still in
// incoming are not touched.
void ClientPool::Clean() {
    putlog(LOG_DEBUG | LOG_NETWORK, "client pool: load shedding");
    std::lock_guard<std::mutex> guard(pool_mutex);
    for (clientpool_t& record : parked) {
        thread_set_clientid(record.connection->client_id);
        mark_closed(record.connection);
        if (hand_back(record.connection) < 0) net_close(record.connection);
        thread_set_clientid(0);
    }
    parked.clear();
    // The poll thread may be waiting on descriptors just given away; the byte makes it return and
    // build a new set. wakepipe_calls stays as it is, since nothing arrived.
    Wakeup();
}

void ClientPool::show_connections(Filebuf* page) {
    time_t now = clock();
    // Held for the whole table, so no connection is handed away while its fields are read.
    // Arrivals not yet moved to parked are not listed.
    std::lock_guard<std::mutex> guard(pool_mutex);
    page->Addf("<table class=\"list\">\n");
    page->Addf("<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool</b></td></tr>\n");
    page->Addf("<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n");
    bool even = true;
    for (const clientpool_t& record : parked) {
        const CONNECTION_T* connection = record.connection;
        page->Addf("<tr class=\"%s\"><td>%u</td><td>%s</td><td>%d</td><td>%d</td></tr>\n",
                   even ? "listeven" : "listodd", connection->client_id,
                   connection->client_ip ? connection->client_ip : "", connection->requests, (int)(now - record.parked));
        even = !even;
    }
    page->Addf("</table>\n");
}

// The pool must exist before this thread starts, as the pointer is used untested. Poll loops
// without end, so no result is returned.
void* clientpool_thread(void* unused) {
    global->clientpool->Poll();
}

void clientpool_clean_all() {
    // Both tests allow a call before the pool is made.
    if (global && global->clientpool) global->clientpool->Clean();
}
