// Delivery of a cached object to a connection's socket, also while its
// writer is still filling it. No socket is written while the cache lock is
// held, and no write reads from a mapping that a concurrent resize may move:
// bytes of an object being written are copied out under the lock first.
#include "cache.h"
#include "connection.h"
#include "header.h"
#include "log.h"
#include "proto_http_cache.h"
#include "socket.h"
#include <algorithm>
#include <climits>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

// Bytes copied out per step while following a writer.
constexpr uint32_t FOLLOW_CHUNK = 65536;
// Largest single write of a finished body.
constexpr uint32_t SEND_CHUNK = 1u << 20;
// Largest finished body copied behind its header for a single write.
constexpr uint32_t JOIN_LIMIT = 65536;
// Largest joining buffer a thread keeps between hits.
constexpr size_t JOIN_KEEP = 16384;

// Writes a finished body (and the head before it, when not sent yet): a
// small body joins the head in one send. Body bytes written; -1 on a failed
// write.
long finished_write(Socket* socket, const char* body, uint32_t left, const std::string& head, bool head_pending) {
    long written = 0;
    if (head_pending && left <= JOIN_LIMIT) {
        // One send for header and body: a small answer then costs the
        // client one read, and both of us one wake-up.
        // The thread keeps a small joining buffer for the next hit.
        thread_local std::string whole;
        whole.assign(head).append(body, left);
        bool failed = socket->Write(whole.data(), (int)whole.size()) < 0;
        if (whole.capacity() > JOIN_KEEP) std::string().swap(whole);
        return failed ? -1 : long(left);
    }
    if (head_pending) socket->Write(head.data(), (int)head.size());
    while (left > 0) {
        uint32_t n = std::min(left, SEND_CHUNK);
        if (socket->Write(body, (int)n) < 0) return -1;
        body += n;
        left -= n;
        written += n;
    }
    return written;
}

}  // namespace

long CacheSection::send(CACHEMAP* object, CONNECTION_T* connection, int side) {
    return send(object, connection, side, std::string());
}

long CacheSection::send(CACHEMAP* object, CONNECTION_T* connection, int side, const std::string& head, uint32_t from,
                        long* body_sent) {
    if (body_sent) *body_sent = 0;
    Socket* socket = connection ? (side == SIDE_SERVER ? connection->server : connection->client) : nullptr;
    if (!socket) return -1;
    // Blocking, as Flush leaves it: the writes below happen without the
    // lock, and a slow client then holds back its own copy only.
    socket->Blocking(true);
    socket->NoDelay(true);
    // The head goes out alone unless the finished body below joins it.
    bool head_pending = !head.empty();
    auto head_write = [&]() {
        if (head_pending) socket->Write(head.data(), (int)head.size());
        head_pending = false;
    };
    std::unique_lock<Section> guard(*this);
    // An object still being written may have no body byte yet: follow it.
    if (!object || !object->map ||
        (object->size <= uint64_t(object->header_len) + from && !(object->flags & CACHE_WRITING))) {
        guard.unlock();
        head_write();
        if (!head.empty()) socket->Flush();
        socket->Blocking(true);
        return 0;
    }
    long written = 0;
    bool failed = false;
    if (object->flags & CACHE_WRITING) {
        putlog(LOG_DEBUG | LOG_CACHE, "sending file while being written");
        int patience = exchange_cache_patience(connection);
        uint32_t position = object->header_len + from;
        std::vector<char> chunk;
        if (head_pending) {
            guard.unlock();
            head_write();
            guard.lock();
        }
        for (;;) {
            if (position < object->size) {
                uint32_t n = std::min(object->size - position, FOLLOW_CHUNK);
                chunk.assign(object->map + position, object->map + position + n);
                guard.unlock();
                int result = socket->Write(chunk.data(), (int)n);
                guard.lock();
                if (result < 0) {
                    failed = true;
                    break;
                }
                position += n;
                written += n;
                continue;
            }
            if (!(object->flags & CACHE_WRITING)) break;
            if (!writer_waited(object, patience)) {
                putlog(LOG_ERROR | LOG_CACHE, "writer stalled while sending: %s", object->url);
                failed = true;
                break;
            }
        }
        if (!failed && !cache_body_complete(object, position)) failed = true;
        guard.unlock();
    } else if (!cache_body_complete(object, object->size)) {
        // Given up by its writer: a cut body must not pass as the object.
        failed = true;
        guard.unlock();
        head_write();
    } else {
        // Finished: the mapping no longer moves while we hold the object.
        object->readers++;
        guard.unlock();
        written = finished_write(socket, object->map + object->header_len + from,
                                 object->size - object->header_len - from, head, head_pending);
        if (written < 0) {
            failed = true;
            written = 0;
        }
        guard.lock();
        object->readers--;
        guard.unlock();
    }
    socket->Flush();
    socket->Blocking(true);
    if (body_sent) *body_sent = written;
    return failed ? -1 : written;
}

long CacheSection::send_finished(CACHEMAP* object, CONNECTION_T* connection, int side, const std::string& head) {
    Socket* socket = connection ? (side == SIDE_SERVER ? connection->server : connection->client) : nullptr;
    if (!socket || !object) return -1;
    socket->Blocking(true);
    socket->NoDelay(true);
    // Held and finished when the caller looked under the lock: map, size and
    // header length stay as they were until the hold is let go.
    long written = finished_write(socket, object->map + object->header_len, object->size - object->header_len, head,
                                  !head.empty());
    socket->Flush();
    socket->Blocking(true);
    return written;
}
