// Moving bodies between a connection's client and server sockets: buffer
// sends, body reads into a buffer, one-way relays and the CONNECT tunnel.
// Everything passes through Socket, so callbacks, counters and bandwidth
// limits see every byte.
#include "transfer.h"
#include "cache.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "settings.h"
#include "socket.h"
#include "spare_block.h"
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <strings.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Largest single write handed to a socket; Socket takes int lengths.
constexpr uint64_t WRITE_PIECE = 1u << 30;

const char* client_name(CONNECTION_T* connection) {
    return connection->client_ip ? connection->client_ip : "client";
}

const char* server_name(CONNECTION_T* connection) {
    HEADER* request = connection->header;
    return request && request->host ? request->host : "server";
}

const char* side_name(CONNECTION_T* connection, int side) {
    return side == SIDE_SERVER ? server_name(connection) : client_name(connection);
}

bool usable(const Socket* socket) {
    return socket && !socket->closed && socket->fd >= 0;
}

void transfer_nodelay(Socket* socket, bool on) {
    if (socket) socket->NoDelay(on);
}

// The socket's pending error (SO_ERROR), logged when there is one.
// TODO: net_get_error once outgoing connections provide it.
int transfer_socket_error(int fd, const char* where, int line) {
    if (fd < 1) {
        putlog(LOG_ERROR | LOG_NETWORK, "%s:%d invalid fd:%d", where, line, fd);
        return -1;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
    if (error) putlog(LOG_ERROR | LOG_NETWORK, "%s:%d [%s]", where, line, strerror(error));
    return error;
}

// A response whose body is being stored in a cache object that another
// reader also holds goes on into the cache when its client leaves. Alone,
// the object is marked invalid by the count and goes with the transfer.
bool transfer_cache_shared(CONNECTION_T* connection) {
    return connection->cachemap && cache_section && cache_section->refcount(connection->cachemap) > 1;
}

// Bytes waiting on the descriptor into n: 1 some, 0 none (the peer closed),
// negative on failure.
// TODO: net_get_unread once outgoing connections provide it.
int transfer_unread(int fd, unsigned long& n) {
    n = 0;
    if (fd < 1) return -1;
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) < 0) {
        int error = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "failed to get unread data:[%d: %s]", error, strerror(error));
        return -error;
    }
    n = unsigned(std::max(waiting, 0));
    return n > 0 ? 1 : 0;
}

long elapsed_ms(Clock::time_point started) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

double rate(uint64_t bytes, long ms) {
    return double(bytes) / (ms > 0 ? double(ms) : 0.0001);
}

void transfer_failed(CONNECTION_T* connection) {
    connection->flags |= CONN_TRANSFER_FAILED;
    connection->keepalive = 0;
    connection->server_keepalive = 0;
}

// Events of one poll over a socket and, when given, a second one.
struct PollResult {
    int ready = 0;  // poll's result; -1 with `error` set
    int error = 0;
    short first = 0;
    short second = 0;
};

PollResult poll_two(Socket* first, short first_events, Socket* second, short second_events, int wait_ms) {
    struct pollfd fds[2];
    nfds_t count = 1;
    fds[0] = {first->fd, first_events, 0};
    first->Blocking(true);
    if (second) {
        fds[1] = {second->fd, second_events, 0};
        second->Blocking(true);
        count = 2;
    }
    PollResult result;
    result.ready = poll(fds, count, wait_ms);
    if (result.ready < 0) {
        result.error = errno;
        return result;
    }
    result.first = fds[0].revents;
    if (second) result.second = fds[1].revents;
    return result;
}

// Input events we wait for on a socket whose peer may pile data up: none
// once its read buffer holds PENDING_INPUT_MAX bytes (errors still show).
short input_events(const Socket* socket) {
    return socket->rbuf_len < PENDING_INPUT_MAX ? POLLIN : 0;
}

constexpr short LOST = POLLERR | POLLHUP | POLLNVAL;

int wait_ms(int seconds) {
    return seconds <= 0 ? -1 : int(std::min<int64_t>(int64_t(seconds) * 1000, INT_MAX));
}

// Bytes to ask for in one read: one block, the rest of a known count, and
// the room left in the target buffer.
int read_size(int64_t remaining, uint64_t room) {
    int64_t want = BLOCKSIZE;
    if (remaining >= 0) want = std::min(want, remaining);
    return int(std::min<uint64_t>(uint64_t(want), room));
}

// Each thread keeps the last relay block it used: one is needed per relayed
// body, and a block of BLOCKSIZE taken from the allocator and handed back
// every time costs more than relaying a small body.
thread_local SpareBlock spare_relay_block;

using RelayBlock = SpareBlockPtr;

// One relay block of BLOCKSIZE bytes; left uninitialised, since every byte
// used is read into it first.
RelayBlock relay_block() {
    return spare_block_take(spare_relay_block, size_t(std::max(BLOCKSIZE, 1)), "relay_block");
}

Socket* send_socket(CONNECTION_T* connection, int side) {
    return side == SIDE_SERVER ? connection->server : connection->client;
}

bool client_detached(CONNECTION_T* connection, int side) {
    return side != SIDE_SERVER && (connection->flags & CONN_CLIENT_GONE);
}

}  // namespace

int64_t net_filebuf_send(Filebuf* buf, CONNECTION_T* connection, int side) {
    uint64_t size = buf ? buf->size : 0;
    if (!connection) return -1;
    if (client_detached(connection, side)) return int64_t(size);
    Socket* socket = send_socket(connection, side);
    if (!socket || socket->closed) return -1;
    transfer_nodelay(socket, true);
    // Blocking for either side: a non-blocking first write would only queue
    // what Flush then sends blocking anyway, at two more system calls.
    socket->Blocking(true);
    for (uint64_t done = 0; done < size && !socket->closed; done += WRITE_PIECE) {
        int piece = int(std::min<uint64_t>(size - done, WRITE_PIECE));
        if (socket->Write(buf->data + done, piece) < 0) break;
    }
    socket->Flush();
    return socket->closed ? -1 : int64_t(size);
}

int64_t net_filebuf_send_chunked_p(Filebuf* buf, CONNECTION_T* connection, int side) {
    uint64_t size = buf ? buf->size : 0;
    if (!connection) return -1;
    if (client_detached(connection, side)) return int64_t(size);
    Socket* socket = send_socket(connection, side);
    if (!socket || socket->closed) return -1;
    int64_t written = 0;
    for (uint64_t done = 0; done < size; done += unsigned(BLOCKSIZE)) {
        int piece = int(std::min<uint64_t>(size - done, unsigned(BLOCKSIZE)));
        socket->PutSock("%x\r\n", unsigned(piece));
        int sent = socket->Write(buf->data + done, piece);
        // Write reports 0 for bytes it queued; only a failure stops us.
        if (sent < 0 || socket->closed) break;
        socket->Write("\r\n", 2);
        written += piece;
    }
    return written;
}

int64_t net_filebuf_read(Filebuf* buf, CONNECTION_T* connection, int side, int64_t count) {
    if (!connection) return 0;
    Socket* reader = side == SIDE_SERVER ? connection->server : connection->client;
    Socket* other = side == SIDE_SERVER ? connection->client : connection->server;
    const char* name = side_name(connection, side);
    const char* other_name = side_name(connection, side == SIDE_SERVER ? SIDE_CLIENT : SIDE_SERVER);
    auto started = Clock::now();
    uint64_t total = 0;
    int64_t remaining = count < 0 ? -1 : count;
    bool too_large = false;
    // A body that ends with the connection may pause as long as any read;
    // only its clean close ends it well.
    int idle_ms = wait_ms(remaining == -1 ? connection->timeout : connection->ctimeout);
    bool cut = false;  // an open-ended body stopped by silence or a failure
    RelayBlock block = relay_block();

    while (reader && (remaining == -1 || remaining > 0)) {
        if (reader->rbuf_len == 0) {
            if (!usable(reader)) break;
            Socket* watched = usable(other) ? other : nullptr;
            PollResult events = poll_two(reader, POLLIN, watched, watched ? input_events(watched) : 0,
                                         idle_ms);
            if (events.ready < 0 && events.error == EINTR) continue;
            if (events.ready < 0) {
                putlog(LOG_ERROR | LOG_NETWORK, "%s:%d unread %zd bytes poll: %s", "net_filebuf_read", __LINE__,
                       ssize_t(remaining), strerror(events.error));
                cut = true;
                break;
            }
            if (events.ready == 0) {
                putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s: %s silent for %d seconds", client_name(connection),
                       "net_filebuf_read", name, idle_ms / 1000);
                cut = true;
                break;
            }
            if (!(events.first & POLLIN)) {
                if (events.first & LOST) {
                    putlog(LOG_NETWORK, "[IP:%s] %s: %s lost while reading %zd bytes pending data",
                           client_name(connection), "net_filebuf_read", name, ssize_t(remaining));
                    if (events.first & (POLLERR | POLLNVAL)) cut = true;
                    reader->closed = true;
                    break;
                }
                if (watched && (events.second & POLLIN)) {
                    if (watched->Read(nullptr, -1) > 0) continue;
                    transfer_socket_error(watched->fd, "net_filebuf_read", __LINE__);
                    watched->closed = true;
                    cut = true;
                    break;
                }
                if (watched && (events.second & LOST)) {
                    putlog(LOG_NETWORK, "[IP: %s] %s lost while reading %zd bytes pending data from %s",
                           client_name(connection), other_name, ssize_t(remaining), name);
                    watched->closed = true;
                    cut = true;
                    break;
                }
                continue;
            }
        }
        uint64_t room = buf ? FILEBUF_CAPACITY - buf->size : UINT64_MAX;
        int want = read_size(remaining, room);
        if (want == 0) {
            too_large = true;
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s: body from %s too large to hold", client_name(connection),
                   "net_filebuf_read", name);
            break;
        }
        // Take what is buffered first, so the read never waits on the wire.
        if (reader->rbuf_len > 0) want = int(std::min<unsigned>(unsigned(want), reader->rbuf_len));
        int got = reader->Read(block.get(), want);
        if (got <= 0) {
            if (got < 0) cut = true;  // a reset or refused data, not a clean end
            reader->closed = true;
            if (remaining != -1)
                putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s: failed to read pending %zd bytes from %s",
                       client_name(connection), "net_filebuf_read", ssize_t(remaining), name);
            break;
        }
        if (buf) buf->Add(block.get(), unsigned(got));
        total += unsigned(got);
        if (remaining != -1) remaining -= got;
    }

    long ms = elapsed_ms(started);
    if (!too_large && (remaining == 0 || (remaining == -1 && !cut))) {
        putlog(LOG_DEBUG | LOG_NETWORK, "%s: %zu bytes in %ld ms [ %0.4f ] KBps ", name, size_t(total), ms,
               rate(total, ms));
        return int64_t(total);
    }
    transfer_failed(connection);
    putlog(LOG_ERROR | LOG_NETWORK, "%s: %zu bytes of pending %zd bytes in %ld ms [ %0.4f ] KBps ", name,
           size_t(total), ssize_t(count), ms, rate(total, ms));
    return int64_t(total);
}

namespace {

// Hold-back threshold of a relay: none for responses that are streamed as
// they come (chunked, audio and video).
unsigned holdback(CONNECTION_T* connection, int direction) {
    if (direction != 1) return unsigned(BLOCKSIZE);
    HEADER* response = connection->rheader;
    if (!response) return unsigned(BLOCKSIZE);
    if (response->chunked) return 0;
    const char* type = response->content_type;
    if (type && (strcasestr(type, "audio/") || strcasestr(type, "video/"))) return 0;
    return unsigned(BLOCKSIZE);
}

// The client left during a response that is being stored for another reader
// too: drop it and keep filling the cache. False when the relay must end.
bool detach_client_for_cache(CONNECTION_T* connection, int direction) {
    if (direction != 1 || !(connection->flags & CONN_STORING) || !transfer_cache_shared(connection)) return false;
    putlog(LOG_NETWORK, "[IP:%s] allowing transfer with no client to continue", client_name(connection));
    connection->client->closed = true;
    delete connection->client;
    connection->client = nullptr;
    connection->flags |= CONN_CLIENT_GONE;
    return true;
}

}  // namespace

int64_t net_transfer(CONNECTION_T* connection, int direction, int64_t count) {
    if (!connection) return 0;
    Socket* source = direction == 1 ? connection->server : connection->client;
    int dest_side = direction == 1 ? SIDE_CLIENT : SIDE_SERVER;
    const char* source_name = side_name(connection, direction == 1 ? SIDE_SERVER : SIDE_CLIENT);
    const char* dest_name = side_name(connection, dest_side);
    auto dest = [&]() { return direction == 1 ? connection->client : connection->server; };
    int64_t remaining = count < 0 ? -1 : count;
    unsigned threshold = holdback(connection, direction);
    // A body that ends with the connection may pause as long as any read;
    // only its clean close ends it well.
    int idle_ms = wait_ms(remaining == -1 ? connection->timeout : connection->ctimeout);
    bool cut = false;  // an open-ended body stopped by silence or a failure
    if (source && remaining != 0) transfer_nodelay(source, threshold != 0);
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d %zd bytes from %s to %s", "net_transfer", __LINE__, ssize_t(remaining),
           source_name, dest_name);

    auto started = Clock::now();
    uint64_t total = 0;
    bool keep_blocking = direction == 0;  // writes to servers always wait
    RelayBlock block = relay_block();

    while (source && (remaining == -1 || remaining > 0)) {
        Socket* d = dest();
        if (source->rbuf_len == 0) {
            if (!usable(source)) break;
            Socket* watched = usable(d) ? d : nullptr;
            PollResult events = poll_two(source, POLLIN, watched, watched ? input_events(watched) : 0, idle_ms);
            if (events.ready < 0 && events.error == EINTR) continue;
            if (events.ready < 0) {
                putlog(LOG_ERROR | LOG_NETWORK, "%s unsent: %zd bytes: poll: %s", source_name, ssize_t(remaining),
                       strerror(events.error));
                cut = true;
                break;
            }
            if (events.ready == 0) {
                putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s silent for %d seconds while transferring data",
                       client_name(connection), source_name, idle_ms / 1000);
                cut = true;
                break;
            }
            if (!(events.first & POLLIN)) {
                if (events.first & LOST) {
                    if (events.first & (POLLERR | POLLNVAL)) cut = true;
                    source->closed = true;
                    putlog(LOG_NETWORK, "[IP:%s] %s closed while transferring data between sockets",
                           client_name(connection), source_name);
                    break;
                }
                if (watched && events.second) {
                    if ((events.second & POLLIN) && watched->Read(nullptr, -1) > 0) continue;
                    transfer_socket_error(watched->fd, "net_transfer", __LINE__);
                    putlog(LOG_NETWORK, "net_transfer failed read from: %s", dest_name);
                    watched->closed = true;
                    if (detach_client_for_cache(connection, direction)) continue;
                    cut = true;
                    break;
                }
                continue;
            }
        }
        int want = read_size(remaining, UINT64_MAX);
        if (source->rbuf_len > 0) want = int(std::min<unsigned>(unsigned(want), source->rbuf_len));
        else source->Blocking(false);
        int got = source->Read(block.get(), want);
        source->Blocking(true);
        if (got <= 0) {
            int error = transfer_socket_error(source->fd, "net_transfer", __LINE__);
            if (got < 0 || error) cut = true;  // a reset or refused data, not a clean end
            source->closed = true;
            if (remaining != -1)
                putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s %s closed connection while reading from %s %zd bytes unread",
                       client_name(connection), strerror(error), source_name, dest_name, ssize_t(remaining));
            break;
        }
        total += unsigned(got);
        if (remaining != -1) remaining -= got;
        d = dest();
        if (!usable(d)) continue;  // the source's callbacks have seen the bytes

        bool more = remaining == -1 || remaining > 0;
        bool hold = threshold > 0 && more;
        if (!keep_blocking && !hold) d->Blocking(false);
        d->Freeze(hold);
        if (d->Write(block.get(), got) < 0 || d->closed) {
            putlog(LOG_ERROR | LOG_NETWORK, "write: %s net_transfer failed send to: %s", strerror(errno), dest_name);
            cut = true;
            break;
        }
        if (hold && d->wbuf_len < threshold) continue;
        d->Freeze(false);
        if (!keep_blocking) d->Blocking(false);
        d->Write(nullptr, -1);
        if (d->closed) {
            putlog(LOG_ERROR | LOG_NETWORK, "write: %s net_transfer failed send to: %s", strerror(errno), dest_name);
            cut = true;
            break;
        }
        // A peer that could not take everything is waited for from now on,
        // so a slow reader cannot make its queue grow without bound.
        if (d->wbuf_len > 0) keep_blocking = true;
        if (d->wbuf_len >= PENDING_INPUT_MAX) d->Flush();
    }

    Socket* d = dest();
    if (d) {
        d->Freeze(false);
        d->Blocking(true);
        d->Flush();
    }
    if ((remaining != -1 && remaining != 0) || (remaining == -1 && cut)) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP: %s] transfer failed", client_name(connection));
        transfer_failed(connection);
    }
    long ms = elapsed_ms(started);
    putlog(LOG_DEBUG | LOG_NETWORK, "%s: %zu bytes in %ld ms [ %0.4f ] KBps ", source_name, size_t(total), ms,
           rate(total, ms));
    return int64_t(total);
}

namespace {

enum class Relay { GO_ON, STOP };

// One read from `from` and its write to `to` within a tunnel.
Relay tunnel_step(CONNECTION_T* connection, Socket* from, Socket* to, const char* to_name, int64_t& left,
                  uint64_t& total, char* block) {
    if (from->rbuf_len == 0) {
        unsigned long waiting = 0;
        if (transfer_unread(from->fd, waiting) <= 0) {
            from->closed = true;
            return Relay::STOP;
        }
    }
    int want = read_size(left, UINT64_MAX);
    if (from->rbuf_len > 0) want = int(std::min<unsigned>(unsigned(want), from->rbuf_len));
    int got = want > 0 ? from->Read(block, want) : 0;
    if (got <= 0) {
        from->closed = true;
        return Relay::STOP;
    }
    if (to->Write(block, got) < 0 || to->closed) {
        putlog(LOG_ERROR | LOG_NETWORK, "write: %s net_proxy failed send to: %s", strerror(errno), to_name);
        to->closed = true;
        return Relay::STOP;
    }
    if (to->wbuf_len > 0) {
        // The peer is slow: wait for it rather than queue without bound.
        to->Blocking(true);
        to->Write(nullptr, -1);
        if (to->wbuf_len >= PENDING_INPUT_MAX) to->Flush();
        if (to->closed) return Relay::STOP;
    }
    total += unsigned(got);
    if (left != -1) left -= got;
    (void)connection;
    return Relay::GO_ON;
}

}  // namespace

int64_t net_proxy(CONNECTION_T* connection, int64_t count) {
    if (!connection || !connection->client || !connection->server) return 0;
    Socket* client = connection->client;
    Socket* server = connection->server;
    transfer_nodelay(client, false);
    transfer_nodelay(server, false);
    int64_t left = count < 0 ? -1 : count;
    uint64_t total = 0;
    RelayBlock block = relay_block();

    while (left == -1 || left > 0) {
        if (!usable(client) && client->rbuf_len == 0) break;
        if (!usable(server) && server->rbuf_len == 0) break;
        bool buffered = client->rbuf_len > 0 || server->rbuf_len > 0;
        PollResult events = poll_two(client, POLLIN, server, POLLIN, buffered ? 0 : -1);
        if (events.ready < 0 && events.error == EINTR) continue;
        if (events.ready < 0) {
            putlog(LOG_ERROR | LOG_NETWORK, "%s:%d poll: %s", "net_proxy", __LINE__, strerror(events.error));
            break;
        }
        if (events.ready == 0 && !buffered) {
            putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d", "net_proxy", __LINE__);
            break;
        }
        if (client->rbuf_len > 0 || (events.first & POLLIN)) {
            if (tunnel_step(connection, client, server, server_name(connection), left, total, block.get()) == Relay::STOP)
                break;
        } else if (events.first & LOST) {
            putlog(LOG_NETWORK, "[IP: %s] active client socket lost while trying to make a connection",
                   client_name(connection));
            client->closed = true;
            break;
        }
        if (left == 0) break;
        if (server->rbuf_len > 0 || (events.second & POLLIN)) {
            if (tunnel_step(connection, server, client, client_name(connection), left, total, block.get()) == Relay::STOP)
                break;
        } else if (events.second & LOST) {
            putlog(LOG_NETWORK, "[IP: %s] active outgoing socket lost while trying to make a connection",
                   client_name(connection));
            server->closed = true;
            break;
        }
    }
    client->Flush();
    server->Flush();
    return int64_t(total);
}
