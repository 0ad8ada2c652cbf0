// Reading one header block from a socket, line by line, within a time-out
// that runs from the last line received, while keeping an eye on the
// connection's other socket.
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

bool holds_buffered(Socket* socket) {
    return socket->rbuf_len > 0 || (socket->ssl && ssl_pending(socket->ssl_conn) > 0);
}

bool line_buffered(const Socket* socket) {
    return socket->rbuf_len > 0 && memchr(socket->rbuf, '\n', std::min(socket->rbuf_len, SOCKET_LINE_MAX));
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
    Clock::time_point last_activity;

    char* gather() {
        last_activity = Clock::now();
        while (wanted_ && wanted_->fd >= 0) {
            bool buffered = holds_buffered(wanted_);
            int wait_ms;
            if (!poll_wait(buffered, &wait_ms)) break;
            // A whole line already buffered is taken without asking the
            // system; the other socket is looked at when the buffer runs dry.
            if (line_buffered(wanted_)) {
                Step step = line_read();
                if (step == Step::DONE) return xstrndup(block.get(), gathered);
                if (step == Step::STOP) break;
                continue;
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
                if (!buffered) {
                    putlog(LOG_ERROR | LOG_NETWORK, "[system: poll:%d:%s], in %s, waiting for a header from %s", error,
                           strerror(error), "header_get", peer_);
                    break;
                }
                fds[0].revents = fds[1].revents = 0;
            }

            Step step = Step::GO_ON;
            if (!buffered && (fds[0].revents & POLLIN) && !wanted_->ssl) {
                // The poll has just said there is input: read it at once
                // rather than have the line reader wait for it again.
                step = wanted_->Read(nullptr, -1, -1) > 0 ? line_read() : Step::STOP;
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

    // How long the next poll may wait; false when the time-out has passed.
    bool poll_wait(bool buffered, int* wait_ms) {
        if (timeout_ <= 0) {
            *wait_ms = buffered ? 0 : -1;
            return true;
        }
        auto waited = Clock::now() - last_activity;
        auto limit = std::chrono::seconds(timeout_);
        if (waited >= limit) {
            if (!buffered) {
                putlog(LOG_NETWORK, "%s:%d %s timedout: %ld of %d", "header_get", __LINE__, peer_,
                       (long)std::chrono::duration_cast<std::chrono::seconds>(waited).count(), timeout_);
                return false;
            }
            *wait_ms = 0;
            return true;
        }
        *wait_ms = buffered ? 0 : (int)std::chrono::duration_cast<std::chrono::milliseconds>(limit - waited).count() + 1;
        return true;
    }

    int line_wait_seconds() const {
        if (timeout_ <= 0) return -1;
        auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_activity).count();
        return std::max<int>(timeout_ - (int)waited, 0);
    }

    void wanted_gone() {
        wanted_->closed = true;
        result_.wanted_closed = true;
    }

    // One line of the wanted socket behind the gathered bytes.
    Step line_read() {
        unsigned room = limits_.block_max + 1 - gathered;
        char* line = block.get() + gathered;
        int got = wanted_->GetLine(line, (int)room, line_wait_seconds());
        if (got <= 0) {
            if (wanted_->closed) result_.wanted_closed = true;
            return Step::STOP;
        }
        // A cut line or a NUL byte would make the block read differently
        // here and at the next hop: the block is refused whole.
        if ((unsigned)got >= room || strlen(line) != (size_t)got) {
            putlog(LOG_ERROR | LOG_SECURITY, "%s:%d %s header block too long or holding a NUL byte", "header_get",
                   __LINE__, peer_);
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
        Socket* other = other_;
        if (revents & POLLIN) {
            errno = 0;
            int got = other->Read(nullptr, -1, 0);
            if (got > 0) return Step::GO_ON;
            if (got < 0 && errno)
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
