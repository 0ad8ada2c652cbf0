// Reading one header block from a socket, line by line, within a time-out
// for the whole block, while keeping an eye on the connection's other
// socket.
#include "header.h"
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

bool line_buffered(const Socket* socket) {
    return socket->rbuf_len > 0 && memchr(socket->rbuf, '\n', std::min(socket->rbuf_len, SOCKET_LINE_MAX));
}

// No line end within the longest line: no block we accept can hold this.
bool line_overflowing(const Socket* socket) {
    return socket->rbuf_len >= SOCKET_LINE_MAX && !line_buffered(socket);
}

enum class Step { GO_ON, DONE, STOP };

// The line block of a header read: the longest block and room for the NUL
// behind it (HDR_BUFFER_SIZE bytes by default). Each thread keeps the last
// one it used: two are read per relayed request, and a block of this size
// taken from the allocator and handed back each time costs more than the
// reading itself.
thread_local SpareBlock spare_header_block;

size_t block_size(const HeaderReadLimits& limits) {
    return size_t(limits.block_max) + (HDR_BUFFER_SIZE - HDR_BLOCK_MAX);
}

SpareBlockPtr block_take(const HeaderReadLimits& limits) {
    return spare_block_take(spare_header_block, block_size(limits), "header_get");
}

class HeaderReader {
public:
    HeaderReader(Socket* wanted, Socket* other, int side, const char* peer, int timeout, const HeaderReadLimits& limits)
        : wanted_(wanted), other_(other), side_(side), peer_(peer ? peer : ""), timeout_(timeout), limits_(limits),
          block(block_take(limits)) {
        block[0] = '\0';
    }

    HeaderReadResult Run() {
        started_ = Clock::now();
        result_.text = gather();
        return result_;
    }

private:
    Socket* wanted_;
    Socket* other_;  // null once it closed while a client was awaited
    int side_;
    const char* peer_;
    int timeout_;
    HeaderReadLimits limits_;
    HeaderReadResult result_;
    SpareBlockPtr block;  // one byte beyond the longest block; GetLine ends each line with a NUL
    unsigned gathered = 0;
    // The timeout bounds the whole block from here: restarting it with each
    // line or byte would let a trickling peer hold a worker for ever.
    Clock::time_point started_;

    char* gather() {
        while (wanted_ && wanted_->fd >= 0) {
            // Whole lines already buffered are taken without asking the
            // system; the other socket is looked at when the buffer runs dry.
            if (line_buffered(wanted_)) {
                Step step = line_read();
                if (step == Step::DONE) return finish();
                if (step == Step::STOP) break;
                continue;
            }
            if (line_overflowing(wanted_)) {
                refuse("line without an end");
                break;
            }
            bool ssl_ready = wanted_->ssl && ssl_pending(wanted_->ssl_conn) > 0;
            int wait_ms;
            if (!poll_wait(ssl_ready, &wait_ms)) {
                result_.end = HeaderEnd::TIMED_OUT;
                break;
            }

            struct pollfd fds[2] = {{wanted_->fd, POLLIN, 0}, {-1, 0, 0}};
            nfds_t count = 1;
            wanted_->Blocking(true);
            if (other_ && !other_->closed && other_->fd >= 0) {
                other_->Blocking(true);
                fds[1] = {other_->fd, short(other_->rbuf_len < limits_.other_buffer_max ? POLLIN : 0), 0};
                count = 2;
            }
            int ready = poll(fds, count, wait_ms);
            if (ready < 0) {
                if (errno == EINTR || errno == EINPROGRESS) continue;
                int error = errno;
                if (!ssl_ready) {
                    putlog(LOG_ERROR | LOG_NETWORK, "[system: poll:%d:%s], in %s, waiting for a header from %s", error,
                           strerror(error), "header_get", peer_);
                    break;
                }
                fds[0].revents = fds[1].revents = 0;
            }

            // Input is only gathered here; the line reader never waits, so
            // every wait is one of these polls, bounded by the deadline.
            if (ssl_ready || (fds[0].revents & POLLIN)) {
                // A TLS record without application data is nothing yet;
                // the next poll waits for what follows it.
                SocketArrival arrival = wanted_->ReadArrived();
                if (arrival == SocketArrival::CLOSED || arrival == SocketArrival::FAILED) {
                    wanted_gone();
                    break;
                }
            } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                wanted_gone();
                break;
            }
            if (count == 2 && fds[1].revents && other_event(fds[1].revents) == Step::STOP) break;
        }
        return gathered ? xstrndup(block.get(), gathered) : nullptr;
    }

    char* finish() {
        result_.end = HeaderEnd::COMPLETE;
        return xstrndup(block.get(), gathered);
    }

    // A block that would read differently here and at the next hop is
    // refused whole.
    void refuse(const char* why) {
        putlog(LOG_ERROR | LOG_SECURITY, "%s:%d %s header block refused: %s", "header_get", __LINE__, peer_, why);
        result_.end = HeaderEnd::REFUSED;
        gathered = 0;
    }

    // How long the next poll may wait; false when the time-out has passed.
    bool poll_wait(bool ssl_ready, int* wait_ms) {
        if (timeout_ <= 0) {
            *wait_ms = ssl_ready ? 0 : -1;
            return true;
        }
        auto waited = Clock::now() - started_;
        auto limit = std::chrono::seconds(timeout_);
        if (waited >= limit) {
            if (!ssl_ready) {
                putlog(LOG_NETWORK, "%s:%d %s timedout: %ld of %d", "header_get", __LINE__, peer_,
                       (long)std::chrono::duration_cast<std::chrono::seconds>(waited).count(), timeout_);
                return false;
            }
            *wait_ms = 0;
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - waited);
        *wait_ms = ssl_ready ? 0 : (int)left.count() + 1;
        return true;
    }

    void wanted_gone() {
        wanted_->closed = true;
        result_.wanted_closed = true;
    }

    // One buffered line of the wanted socket behind the gathered bytes.
    Step line_read() {
        unsigned room = limits_.block_max + 1 - gathered;
        char* line = block.get() + gathered;
        int got = wanted_->GetLine(line, (int)room, -1);
        if (got <= 0) {
            if (wanted_->closed) result_.wanted_closed = true;
            return Step::STOP;
        }
        // A cut line or a NUL byte would make the block read differently
        // here and at the next hop.
        if ((unsigned)got >= room || strlen(line) != (size_t)got) {
            refuse("too long or holding a NUL byte");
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
            gathered = length;
            return Step::DONE;
        }
        gathered = length;
        return Step::GO_ON;
    }

    // Input or hang-up on the other socket.
    Step other_event(short revents) {
        Socket* other = other_;
        if (revents & POLLIN) {
            errno = 0;
            SocketArrival arrival = other->ReadArrived();
            if (arrival == SocketArrival::DATA || arrival == SocketArrival::NOTHING_YET) return Step::GO_ON;
            if (arrival == SocketArrival::FAILED && errno)
                putlog(LOG_ERROR | LOG_HEADER, "%s:%d %s %s", "header_get", __LINE__, peer_, strerror(errno));
            other->closed = true;
            result_.other_closed = true;
            if (side_ == SIDE_CLIENT) {
                other_ = nullptr;  // the caller releases the server socket
                return Step::GO_ON;
            }
            return Step::STOP;  // the client went away
        }
        if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
            other->closed = true;
            result_.other_closed = true;
            return Step::STOP;
        }
        return Step::GO_ON;
    }
};

}  // namespace

HeaderReadResult header_read(Socket* wanted, Socket* other, int side, const char* peer, int timeout,
                             const HeaderReadLimits& limits) {
    return HeaderReader(wanted, other, side, peer, timeout, limits).Run();
}
