// The connection worker loop: serves a client connection request by request,
// finishes each request, decides whether the connection stays open, parks an
// idle keep-alive connection in the client pool, and waits for the next
// connection the thread table hands over.
#include "worker.h"
#include "cache.h"
#include "clientpool.h"
#include "connection.h"
#include "filebuf.h"
#include "global.h"
#include "header.h"
#include "hstream.h"
#include "limit.h"
#include "log.h"
#include "mem.h"
#include "net_connect.h"
#include "performance_log.h"
#include "profiles.h"
#include "protocol.h"
#include "request.h"
#include "serverpool.h"
#include "settings.h"
#include "socket.h"
#include "spare_block.h"
#include "ssl.h"
#include "stack_release.h"
#include "thread_slot.h"
#include "threads.h"
#include "urlcommand.h"
#include "variables.h"
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>

namespace {

// --- finishing a request ---

// The request's cache object: a failed transfer must not leave a half
// written object behind.
void request_cache_release(CONNECTION_T* connection) {
    if (connection->flags & CONN_TRANSFER_FAILED) {
        putlog(LOG_WARNING, "[IP:%s] process: transfer failed", connection->client_ip);
        connection->server_keepalive = 0;
        connection->keepalive = 0;
        if (connection->cachemap && cache_section) cache_section->invalidate(connection->cachemap);
    } else if (connection->cachemap && cache_section) {
        bool storing = (connection->flags & CONN_STORING) != 0;
        if (storing) cache_section->flag_unset(connection->cachemap, CACHE_BUFFERWAIT);
        cache_section->cache_close(connection->cachemap, storing);
    }
    connection->cachemap = nullptr;
    connection->cached_answer.taken = false;
}

// The server socket goes back to the server pool when it may be reused,
// keyed by where it leads: the upstream proxy when the request went through
// one, else the request's own host and port.
void request_server_release(CONNECTION_T* connection) {
    Socket* server = connection->server;
    connection->server = nullptr;
    if (!server) return;
    const HEADER* header = connection->header;
    if (connection->server_keepalive != 1 || !header || !global || !global->serverpool) {
        delete server;
        return;
    }
    // The same key the set-up looks it up by; the pool marks a TLS
    // connection as such itself.
    const char* host;
    int port;
    protocol_pool_target(connection, &host, &port);
    global->serverpool->Add(server, header->scheme, host, port, header->url_username, header->url_password,
                            connection->pool_owner);
}

// Members that live for one request only; the connection's own survive.
void request_members_reset(CONNECTION_T* connection) {
    free(connection->forward_host);
    connection->forward_host = nullptr;
    connection->rheader = nullptr;  // freed by the part that used it
    variables_recycle(connection->variables);
    connection->profiles.clear();
    connection->ldap_profiles.clear();
    connection->permissions = 0;
    http_header_free(connection->header);
    connection->header = nullptr;
    for (int& score : connection->category_scores) score = -1;
    connection->category_looked_up = false;
    // The next request counts its own traffic and gets its own allowances;
    // left over, they would be counted or enforced once more.
    connection->bytes_in = 0;
    connection->request_length = 0;
    connection->upload_chunk_left = 0;
    connection->request_pace = TransferPace{};
    connection->transfer_allowance = -1;
    connection->upload_limit = -1;
    // A rate a limit rule set for this request would slow the next one too,
    // which no rule may cover.
    if (connection->client) connection->client->SetRate(nullptr, nullptr);
}

// --- the thread's slot ---

// Frees the slot's copies of the last request's texts and its request
// count; threadlistlock held.
void slot_texts_free(thread_entry_t& entry) {
    std::lock_guard<std::mutex> texts(entry.texts_lock);
    free(entry.method);
    free(entry.url);
    free(entry.ip);
    entry.method = entry.url = entry.ip = nullptr;
    entry.requests = 0;
}

// What the thread keeps for its next request, and the stack pages its last
// one touched, freed when it is about to idle: a thousand idle keep-alive
// clients would otherwise keep a thousand sets of request buffers, records
// and deep stacks resident.
void thread_spares_release() {
    spare_blocks_release();
    header_spares_release();
    variables_spares_release();
    stack_unused_release();
}

// Waits for the thread table to hand over another connection. Null: the
// wait ran out and the slot is free again; the thread must end without
// logging, since it no longer owns a slot.
CONNECTION_T* idle_wait(int slot) {
    // A worker without a connection keeps nothing for requests; freed here,
    // outside the table's lock, it serves the workers still busy.
    thread_spares_release();
    pthread_mutex_lock(&threadlistlock);
    if (!slot_owned(slot)) {
        pthread_mutex_unlock(&threadlistlock);
        return nullptr;
    }
    thread_entry_t& entry = threads[slot];
    slot_texts_free(entry);
    entry.state = THREAD_IDLE;
    entry.connection = nullptr;
    thread_slot_released();

    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += THREAD_TIMEOUT;
    int rc = 0;
    while (!entry.connection) {
        rc = pthread_cond_timedwait(&entry.wake, &threadlistlock, &deadline);
        if (!slot_owned(slot)) {
            // The wake-up may have been meant for the slot's new owner.
            pthread_cond_signal(&entry.wake);
            pthread_mutex_unlock(&threadlistlock);
            return nullptr;
        }
        if (rc != 0) break;  // timed out or failed; a spurious wake-up waits on
    }

    // A connection handed over just as the wait ran out is served, not dropped.
    CONNECTION_T* connection = entry.connection;
    if (connection) {
        entry.connection = nullptr;
        entry.state = THREAD_BUSY;
        pthread_mutex_unlock(&threadlistlock);
        return connection;
    }
    if (rc == ETIMEDOUT) {
        rusage_update();
        entry.state = THREAD_FREE;
        thread_slot_released();
        pthread_mutex_unlock(&threadlistlock);
        return nullptr;
    }

    // The wait itself failed.
    entry.state = THREAD_BUSY;
    pthread_mutex_unlock(&threadlistlock);
    net_close(nullptr);
    pthread_mutex_lock(&threadlistlock);
    if (slot_owned(slot)) {
        slot_texts_free(entry);
        rusage_update();
        entry.state = THREAD_FREE;
        entry.connection = nullptr;
        thread_slot_released();
    }
    pthread_mutex_unlock(&threadlistlock);
    return nullptr;
}

// --- serving one connection ---

bool client_gone(const CONNECTION_T* connection) {
    return !connection->client || connection->client->closed;
}

// A client quiet for this long is waited for without the thread's request
// buffers, so that a worker idling on a keep-alive connection holds no more
// than one parked in the pool. Under load the next request comes well within
// it, and the buffers stay for it.
constexpr int BUFFERS_KEPT_WAIT_MS = 50;

// poll() for input on fd, restarted when interrupted.
int input_poll(struct pollfd* pfd, int wait_ms) {
    int ready;
    do {
        ready = poll(pfd, 1, wait_ms);
    } while (ready < 0 && errno == EINTR);
    return ready;
}

// Waits up to wait_ms for the client's next request and reads what came;
// true when bytes arrived. The wait is in milliseconds, which Socket::Read
// cannot express.
bool next_request_wait(Socket* client, int wait_ms) {
    if (wait_ms > 0 && client->fd >= 0 && !(client->ssl && ssl_pending(client->ssl_conn) > 0)) {
        struct pollfd pfd = {client->fd, POLLIN, 0};
        int first = std::min(wait_ms, BUFFERS_KEPT_WAIT_MS);
        int ready = input_poll(&pfd, first);
        if (ready == 0 && wait_ms > first) {
            thread_spares_release();
            ready = input_poll(&pfd, wait_ms - first);
        }
        if (ready == 0) return false;
        // Input announced: read it without asking the system again.
        if (ready > 0 && (pfd.revents & POLLIN) && !client->ssl) return client->Read(nullptr, -1, -1) > 0;
    }
    return client->Read(nullptr, -1, 0) > 0;
}

// Serves the connection's requests until it is closed or parked; it is no
// longer this worker's afterwards.
void connection_serve(CONNECTION_T* connection, int slot, int base) {
    for (;;) {
        thread_set_clientid(connection->client_id);
        if (client_gone(connection)) {
            // Closed before it is served, it still shows in the slot; its
            // clock is not restarted, as no request began.
            slot_mark_busy(slot, connection, 0);
            net_close(connection);
            return;
        }
        handle_request(connection);
        worker_request_finish(connection);

        if (connection->flags & CONN_CLIENT_GONE) {
            net_close(connection);
            return;
        }
        connection->requests++;
        connection->flags = 0;
        if (connection->client) connection->client->Flush();
        // An undecided keep-alive (-1) keeps the connection; input left
        // unread never does.
        if (connection->keepalive == 0 || connection_input_unread(connection) || client_gone(connection)) {
            net_close(connection);
            return;
        }
        connection->keepalive = 0;

        Socket* client = connection->client;
        if (client->rbuf_len > 0) {
            putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d Pipelined Request", __func__, __LINE__);
            continue;
        }
        int wait_ms = worker_quick_wait(slot, MAXTHREADS, base, overload_factor);
        if (next_request_wait(client, wait_ms)) {
            putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d Quick Response Demanded", __func__, __LINE__);
            continue;
        }
        // A socket the read found broken is closed rather than parked.
        if (client->closed || net_get_error(client->fd, __func__, __LINE__) != 0 || !global ||
            !global->clientpool) {
            net_close(connection);
            return;
        }
        putlog(LOG_DEBUG | LOG_NETWORK, "adding connection to pool");
        global->clientpool->Add(connection);
        return;
    }
}

}  // namespace

int worker_quick_wait(int slot, int maxthreads, int base, int overload) {
    if (overload <= 0) overload = 1;
    if (base < 0) base = 0;
    if (slot < 0 || maxthreads <= slot) return 0;
    // 64-bit, so large bases and factors cannot wrap.
    uint64_t m = (uint64_t)maxthreads, s = (uint64_t)slot;
    uint64_t wait = (m - s) * (uint64_t)base * 1000 / (m + s * (uint64_t)overload);
    return wait > INT_MAX ? INT_MAX : (int)wait;
}

void worker_request_finish(CONNECTION_T* connection) {
    connection->log_entry.Write();
    connection->log_entry.apache_Write();
    if (performance_log) performance_log->set_requests_completed(1);
    // The limits count the request against the profiles it ended with.
    if (profile_section) profile_section->profiles_update(connection);
    if (connection->bytes_in != 0 && connection->transfer_allowance == 0)
        putlog(LOG_LIMITS, "[IP:%s] process: transfer prematurely terminated due to transfer limit restrictions",
               connection->client_ip);
    if (limit_section) limit_section->update(connection);
    request_cache_release(connection);
    url_command_free(connection->url_commands);
    connection->url_commands = nullptr;
    delete connection->htmlstream;
    connection->htmlstream = nullptr;
    delete connection->body;
    connection->body = nullptr;
    connection->held_share.release();
    request_server_release(connection);
    request_members_reset(connection);
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d keepalive_client = %s", __func__, __LINE__,
           connection->keepalive == 1 ? "TRUE" : "FALSE");
}

void worker_cache_release(CONNECTION_T* connection) { request_cache_release(connection); }

void worker_server_release(CONNECTION_T* connection) { request_server_release(connection); }

void process_entry(CONNECTION_T* connection) {
    const int base = CLIENT_POOL_TIMEOUT;
    int slot = thread_find();
    if (slot < 0) {  // no table to serve from (only before start-up)
        net_close(connection);
        pthread_exit(nullptr);
    }
    connection->thread_slot = slot;
    while (connection) {
        connection_serve(connection, slot, base);
        connection = idle_wait(slot);
    }
    pthread_exit(nullptr);
}
