// Reading one header block from a socket, line by line, within a time-out
// that runs from the last line received, while keeping an eye on the
// connection's other socket.
#include "header.h"
#include "connection.h"
#include "log.h"
#include "mem.h"
#include "socket.h"
#include "spare_block.h"
#include "ssl.h"
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <poll.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Pipelined data parked in the other socket's buffer is bounded: past this
// the socket is watched for hang-up only.
constexpr unsigned OTHER_BUFFER_MAX = HDR_BUFFER_SIZE;

bool holds_buffered(Socket* socket) {
    return socket->rbuf_len > 0 || (socket->ssl && ssl_pending(socket->ssl_conn) > 0);
}

bool line_buffered(const Socket* socket) {
    return socket->rbuf_len > 0 && memchr(socket->rbuf, '\n', std::min(socket->rbuf_len, SOCKET_LINE_MAX));
}

enum class Step { GO_ON, DONE, STOP };

// The line block of a header read, HDR_BUFFER_SIZE bytes. Each thread keeps
// the last one it used: two are read per relayed request, and a block of
// this size taken from the allocator and handed back each time costs more
// than the reading itself.
thread_local SpareBlock spare_header_block;

SpareBlockPtr block_take() { return spare_block_take(spare_header_block, HDR_BUFFER_SIZE, "header_get"); }

class HeaderReader {
public:
    explicit HeaderReader(HEADER_READ* read) : r(read), block(block_take()) { block[0] = '\0'; }

    char* Run() {
        last_activity = Clock::now();
        while (r->wanted && r->wanted->fd >= 0) {
            bool buffered = holds_buffered(r->wanted);
            int wait_ms;
            if (!poll_wait(buffered, &wait_ms)) break;
            // A whole line already buffered is taken without asking the
            // system; the other socket is looked at when the buffer runs dry.
            if (line_buffered(r->wanted)) {
                Step step = line_read();
                if (step == Step::DONE) return xstrndup(block.get(), gathered);
                if (step == Step::STOP) break;
                continue;
            }

            struct pollfd fds[2] = {{r->wanted->fd, POLLIN, 0}, {-1, 0, 0}};
            nfds_t count = 1;
            r->wanted->Blocking(true);
            if (r->other && !r->other->closed && r->other->fd >= 0) {
                r->other->Blocking(true);
                fds[1] = {r->other->fd, short(r->other->rbuf_len < OTHER_BUFFER_MAX ? POLLIN : 0), 0};
                count = 2;
            }
            int ready = poll(fds, count, wait_ms);
            if (ready < 0) {
                if (errno == EINTR || errno == EINPROGRESS) continue;
                int error = errno;
                if (!buffered) {
                    putlog(LOG_ERROR | LOG_NETWORK, "[system: poll:%d:%s], in %s, waiting for a header from %s", error,
                           strerror(error), "header_get", r->peer);
                    break;
                }
                fds[0].revents = fds[1].revents = 0;
            }

            Step step = Step::GO_ON;
            if (!buffered && (fds[0].revents & POLLIN) && !r->wanted->ssl) {
                // The poll has just said there is input: read it at once
                // rather than have the line reader wait for it again.
                step = r->wanted->Read(nullptr, -1, -1) > 0 ? line_read() : Step::STOP;
            } else if (buffered || (fds[0].revents & POLLIN)) {
                step = line_read();
            } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                wanted_gone();
                step = Step::STOP;
            }
            if (step == Step::DONE) return xstrndup(block.get(), gathered);
            if (step == Step::STOP) break;
            if (count == 2 && fds[1].revents && other_event(fds[1].revents) == Step::STOP) break;
        }
        return gathered ? xstrndup(block.get(), gathered) : nullptr;
    }

private:
    HEADER_READ* r;
    SpareBlockPtr block;  // one byte beyond the longest block; GetLine ends each line with a NUL
    unsigned gathered = 0;
    Clock::time_point last_activity;

    // How long the next poll may wait; false when the time-out has passed.
    bool poll_wait(bool buffered, int* wait_ms) {
        if (r->timeout <= 0) {
            *wait_ms = buffered ? 0 : -1;
            return true;
        }
        auto waited = Clock::now() - last_activity;
        auto limit = std::chrono::seconds(r->timeout);
        if (waited >= limit) {
            if (!buffered) {
                putlog(LOG_NETWORK, "%s:%d %s timedout: %ld of %d", "header_get", __LINE__, r->peer,
                       (long)std::chrono::duration_cast<std::chrono::seconds>(waited).count(), r->timeout);
                return false;
            }
            *wait_ms = 0;
            return true;
        }
        *wait_ms = buffered ? 0 : (int)std::chrono::duration_cast<std::chrono::milliseconds>(limit - waited).count() + 1;
        return true;
    }

    int line_wait_seconds() const {
        if (r->timeout <= 0) return -1;
        auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_activity).count();
        return std::max<int>(r->timeout - (int)waited, 0);
    }

    void wanted_gone() {
        r->wanted->closed = true;
        r->wanted_closed = true;
    }

    // One line of the wanted socket behind the gathered bytes.
    Step line_read() {
        unsigned room = HDR_BLOCK_MAX + 1 - gathered;
        char* line = block.get() + gathered;
        int got = r->wanted->GetLine(line, (int)room, line_wait_seconds());
        if (got <= 0) {
            if (r->wanted->closed) r->wanted_closed = true;
            return Step::STOP;
        }
        // A cut line or a NUL byte would make the block read differently
        // here and at the next hop: the block is refused whole.
        if ((unsigned)got >= room || strlen(line) != (size_t)got) {
            putlog(LOG_ERROR | LOG_SECURITY, "%s:%d %s header block too long or holding a NUL byte", "header_get",
                   __LINE__, r->peer);
            gathered = 0;
            return Step::STOP;
        }
        // Empty lines ahead of the first line are skipped (RFC 9112 2.2).
        if (gathered == 0 && strspn(line, "\r\n") == (size_t)got) {
            line[0] = '\0';
            return Step::GO_ON;
        }
        unsigned length = gathered + (unsigned)got;
        if (detect_end_of_headers(block.get(), (int)length)) {
            if (length < 10) {
                line[0] = '\0';
                return Step::GO_ON;
            }
            last_activity = Clock::now();
            gathered = length;
            return Step::DONE;
        }
        last_activity = Clock::now();
        gathered = length;
        return Step::GO_ON;
    }

    // Input or hang-up on the other socket.
    Step other_event(short revents) {
        Socket* other = r->other;
        if (revents & POLLIN) {
            errno = 0;
            int got = other->Read(nullptr, -1, 0);
            if (got > 0) return Step::GO_ON;
            if (got < 0 && errno)
                putlog(LOG_ERROR | LOG_HEADER, "%s:%d %s %s", "header_get", __LINE__, r->peer, strerror(errno));
            other->closed = true;
            r->other_closed = true;
            if (r->side == SIDE_CLIENT) {
                r->other = nullptr;  // the caller releases the server socket
                return Step::GO_ON;
            }
            return Step::STOP;  // the client went away
        }
        if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
            other->closed = true;
            r->other_closed = true;
            return Step::STOP;
        }
        return Step::GO_ON;
    }
};

}  // namespace

char* header_read(HEADER_READ* read) {
    return HeaderReader(read).Run();
}

char* header_get(CONNECTION_T* connection, int side, int timeout) {
    HEADER_READ read;
    bool from_client = side == SIDE_CLIENT;
    read.wanted = from_client ? connection->client : connection->server;
    read.other = from_client ? connection->server : connection->client;
    read.side = side;
    if (from_client) read.peer = connection->client_ip ? connection->client_ip : "client";
    else read.peer = connection->header && connection->header->host ? connection->header->host : "server";
    read.timeout = timeout;
    char* text = header_read(&read);
    if (from_client) {
        if (read.wanted_closed) connection->keepalive = 0;
        if (read.other_closed) {
            delete connection->server;
            connection->server = nullptr;
        }
    } else if (read.other_closed) {
        connection->keepalive = 0;
        connection->server_keepalive = 0;
    }
    return text;
}
