// Socket buffers, reads, line reads, writes, callbacks, throttling and the
// TLS client switch of a connection's descriptor.
#include "socket.h"
#include "spare_block.h"
#include "global.h"
#include "net_connect.h"
#include "performance_log.h"
#include "fatal.h"
#include "filebuf.h"
#include "lingering.h"
#include "log.h"
#include "mem.h"
#include "settings.h"
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Traffic totals of a finished socket go to the performance log and to the
// "network" group of the global statistics.
void socket_count_traffic(uint64_t in, uint64_t out) {
    if (performance_log) {
        performance_log->set_bytes_in(in);
        performance_log->set_bytes_out(out);
    }
    if (global) {
        // The statistics count 32 bits and wrap, as they always have.
        global->stats.Increment("network", "bytes in", static_cast<unsigned>(in));
        global->stats.Increment("network", "bytes out", static_cast<unsigned>(out));
    }
}

// Bytes waiting on the descriptor: 1 some, 0 none (end of stream), -1 failure.
int socket_unread(int fd) {
    unsigned long n = 0;
    int result = net_get_unread(fd, n);
    return result < 0 ? -1 : result;
}

// One scratch area per thread for descriptor reads, BLOCKSIZE bytes. Not
// cleared: a page becomes resident only once a read reaches it, which keeps
// many mostly idle workers small. A spare, so that an idle worker lets it go.
thread_local SpareBlock read_scratch_area;

char* read_scratch() {
    char* scratch = read_scratch_area.area(unsigned(BLOCKSIZE));
    if (!scratch) FATAL_ALLOC("read_scratch", unsigned(BLOCKSIZE));
    return scratch;
}

// One spare buffer of a single step per thread. Every request fills a
// read buffer and empties it again; taking the block back from here spares
// the allocator a large request and a release each time, while an idle
// connection still holds no buffer at all.
thread_local SpareBlock spare_buffer;

char* buffer_take(unsigned wanted) { return spare_buffer.take(wanted); }

void buffer_give_back(char* block, unsigned size) {
    if (size == SOCKET_BUFFER_STEP) {
        spare_buffer.give_back(block, size);
        return;
    }
    free(block);
}

}  // namespace

Socket::Socket(int descriptor) : timeout(CLIENT_POOL_TIMEOUT), fd(descriptor) {
    gettimeofday(&start, nullptr);
}

Socket::~Socket() {
    Flush();
    if (ssl) ssl_release(closed);
    if (fd != -1) close(fd);
    Clear(0);
    Clear(1);
    SetRate(nullptr, nullptr);
    socket_count_traffic(bytes_in, bytes_out);
    callbacks.clear();
}

void Socket::Set_timeout(int seconds) {
    timeout = seconds;
}

void Socket::Set_write_timeout(int seconds) {
    write_timeout = seconds;
}

void Socket::Freeze(bool on) {
    frozen = on;
}

// Sets O_NONBLOCK on the descriptor itself as asked, skipping what is
// already in force.
void Socket::descriptor_blocking(bool on) {
    if (blocking_state == (on ? 1 : 0)) return;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        blocking_state = -1;
        return;
    }
    int wanted = on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && fcntl(fd, F_SETFL, wanted) != 0) {
        blocking_state = -1;
        return;
    }
    blocking_state = on ? 1 : 0;
}

// A plain stream socket stays in blocking mode and its reads and sends are
// told not to wait (MSG_DONTWAIT) instead: the relay switches modes around
// every read and write, and that would cost two system calls each time.
// A TLS session, or a descriptor that is no socket, is switched for real.
void Socket::Blocking(bool on) {
    if (fd < 0) return;
    if (plain_stream == -1) {
        int type = 0;
        socklen_t length = sizeof type;
        plain_stream = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM ? 1 : 0;
    }
    if (ssl || plain_stream == 0) {
        dont_wait = false;
        descriptor_blocking(on);
        return;
    }
    descriptor_blocking(true);
    dont_wait = !on;
}

void Socket::NoDelay(bool on) {
    if (fd <= 0) return;
    if (nodelay_state == (on ? 1 : 0)) return;
    nodelay_state = set_nodelay(fd, on) == 0 ? (on ? 1 : 0) : -1;
}

void Socket::SetRate(LimitGroup* read_limit, LimitGroup* write_limit) {
    // Take the new reference before giving the old one back, so that
    // attaching the limiter already attached cannot destroy it.
    LimitGroup* reading = limitgroup_hold(read_limit);
    limitgroup_release(read_group);
    read_group = reading;
    LimitGroup* writing = limitgroup_hold(write_limit);
    limitgroup_release(write_group);
    write_group = writing;
}

unsigned Socket::Throttle(int direction) {
    LimitGroup* group = direction == 0 ? read_group : write_group;
    return group ? group->Allowance() : 0;
}

// Buffers

void Socket::Resize(unsigned n, int which) {
    char*& buffer = which ? wbuf : rbuf;
    char*& base = which ? wbuf_base : rbuf_base;
    unsigned& size = which ? wbuf_size : rbuf_size;
    unsigned& length = which ? wbuf_len : rbuf_len;
    if (n == 0) {
        buffer_give_back(base, size);
        buffer = base = nullptr;
        size = 0;
        length = 0;
        return;
    }
    if (buffer != base) {
        // Consumed bytes lie ahead of the data: room behind it is used as
        // it is; otherwise the data moves to the front first.
        if (uint64_t(buffer - base) + n <= size) {
            length = n;
            return;
        }
        memmove(base, buffer, std::min(n, length));
        buffer = base;
    }
    uint64_t wanted = (uint64_t(n) + SOCKET_BUFFER_STEP - 1) / SOCKET_BUFFER_STEP * SOCKET_BUFFER_STEP;
    if (wanted > UINT_MAX) FATAL_ALLOC("Resize", UINT_MAX);
    if (size != wanted) {
        // Plain realloc: every byte handed out is written first.
        char* grown = static_cast<char*>(base ? realloc(base, unsigned(wanted)) : buffer_take(unsigned(wanted)));
        if (!grown) FATAL_ALLOC("Resize", unsigned(wanted));
        buffer = base = grown;
        size = unsigned(wanted);
    }
    length = n;
}

char* Socket::room_behind(int which, unsigned n) {
    char* buffer = which ? wbuf : rbuf;
    const char* base = which ? wbuf_base : rbuf_base;
    unsigned size = which ? wbuf_size : rbuf_size;
    unsigned& length = which ? wbuf_len : rbuf_len;
    if (uint64_t(length) + n > UINT_MAX) FATAL_ALLOC("Resize", UINT_MAX);
    if (!buffer || uint64_t(buffer - base) + length + n > size) {
        unsigned kept = length;
        Resize(kept + n, which);
        length = kept;
    }
    return (which ? wbuf : rbuf) + length;
}

void Socket::WriteReserve(unsigned bytes) {
    if (bytes > 0 && uint64_t(wbuf_len) + bytes <= UINT_MAX) room_behind(1, bytes);
}

char* Socket::QueueSpace(unsigned bytes) { return room_behind(1, std::max(bytes, 1u)); }

void Socket::QueueCommit(unsigned bytes) {
    if (bytes == 0) return;
    wbuf_len += bytes;
    CallBackEvent(SOCKET_EVENT_WRITE, bytes, wbuf + wbuf_len - bytes);
}

void Socket::Clear(int which) {
    Resize(0, which);
}

void Socket::append(int which, const char* data, unsigned len) {
    if (len == 0) return;
    // Room behind the data, reserved or left over, is used where it is.
    memcpy(room_behind(which, len), data, len);
    (which ? wbuf_len : rbuf_len) += len;
}

// Drops len bytes from the front by moving the start, not the bytes.
void Socket::consume(int which, unsigned len) {
    unsigned& length = which ? wbuf_len : rbuf_len;
    if (len >= length) {
        Resize(0, which);
        return;
    }
    (which ? wbuf : rbuf) += len;
    length -= len;
}

void Socket::PushFront(const char* data, unsigned len) {
    if (len == 0) return;
    unsigned old = rbuf_len;
    if (uint64_t(old) + len > UINT_MAX) FATAL_ALLOC("Resize", UINT_MAX);
    Resize(old + len, 0);
    memmove(rbuf + len, rbuf, old);
    memcpy(rbuf, data, len);
}

// Reading

// Waits up to wait_ms for input: 1 input, 0 time-out, -1 error, hang-up or
// an unusable descriptor.
int Socket::wait_input(int wait_ms) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        // Rounded up: a wait that ends before its deadline would look like
        // the end of the stream to a caller that slices its waits.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int ready = poll(&pfd, 1, int(std::max<int64_t>(left, 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return -1;
        if (ready == 0) return 0;
        if (pfd.revents & POLLNVAL) return -1;
        // Input first: a peer that sent its last bytes and hung up still has
        // them delivered.
        if (pfd.revents & POLLIN) return 1;
        return -1;
    }
}

// Hands out what rbuf holds (fewer than len bytes) when no more arrives.
int Socket::hand_out_buffered(char* buf, int len) {
    unsigned take = std::min(unsigned(len), rbuf_len);
    memcpy(buf, rbuf, take);
    consume(0, take);
    if (CallBackEvent(SOCKET_EVENT_READ, take, buf) == -1) return -1;
    return int(take);
}

int Socket::descriptor_read(char* buf, int len, std::chrono::steady_clock::time_point deadline) {
    if (ssl) {
        int got = ssl_read(ssl_conn, fd, buf, len, deadline);
        // A record still incomplete at the deadline is a time-out, not a
        // broken session: the library keeps what arrived for the next read.
        return got < 0 && errno == ETIMEDOUT ? 0 : got;
    }
    for (;;) {
        ssize_t got = dont_wait ? recv(fd, buf, size_t(len), MSG_DONTWAIT) : read(fd, buf, size_t(len));
        if (got < 0 && errno == EINTR) continue;
        return int(got);
    }
}

// Bytes the TLS session has decrypted but not handed over would be invisible
// to callers that poll the descriptor; they are moved into rbuf.
unsigned Socket::drain_session(std::chrono::steady_clock::time_point deadline) {
    unsigned moved = 0;
    char* scratch = read_scratch();
    while (ssl && ssl_pending(ssl_conn) > 0) {
        int got = ssl_read(ssl_conn, fd, scratch, std::min(ssl_pending(ssl_conn), BLOCKSIZE), deadline);
        if (got <= 0) break;
        append(0, scratch, unsigned(got));
        if (read_group) read_group->Incr(got);
        bytes_in += unsigned(got);
        moved += unsigned(got);
    }
    return moved;
}

int Socket::Read(char* buf, int len, int wait) {
    return read_within(buf, len, wait < 0 ? -1 : int(std::min<int64_t>(int64_t(wait) * 1000, INT_MAX)));
}

int Socket::read_within(char* buf, int len, int wait) {
    if (len == 0 || len < -1) return 0;
    if (input_broken) return -1;
    using Clock = std::chrono::steady_clock;
    // Without a wait, a TLS record that has begun to arrive still gets the
    // session's own bound.
    Clock::time_point deadline =
        Clock::now() + (wait >= 0 ? std::chrono::milliseconds(wait) : std::chrono::milliseconds(SSL_IO_TIMEOUT * 1000));
    bool fill = len == -1;
    if (wait >= 0 && (fill || rbuf_len < unsigned(len))) {
        if (fd < 0) {
            closed = true;
            return -1;
        }
        // With part of the request already buffered the caller gets those
        // bytes rather than a time-out that would strand them.
        bool buffered = !fill && rbuf_len > 0;
        if (!(ssl && ssl_pending(ssl_conn) > 0)) {
            Blocking(true);
            int ready = wait_input(buffered ? 0 : wait);
            if (ready < 0) {
                if (buffered) return hand_out_buffered(buf, len);
                closed = true;
                return -1;
            }
            // Readable with nothing to read is the end of the stream.
            if (ready > 0) ready = socket_unread(fd);
            if (ready <= 0) return buffered ? hand_out_buffered(buf, len) : ready;
        }
    }

    unsigned delivered = 0;
    if (!fill && rbuf_len > 0) {
        unsigned take = std::min(unsigned(len), rbuf_len);
        memcpy(buf, rbuf, take);
        consume(0, take);
        if (take == unsigned(len)) return CallBackEvent(SOCKET_EVENT_READ, take, buf) == -1 ? -1 : len;
        delivered = take;
    }

    unsigned allowed = Throttle(0);
    int want = (allowed == 0 || allowed > unsigned(BLOCKSIZE)) ? BLOCKSIZE : int(allowed);
    // Straight into the caller's buffer when a whole read fits there, or
    // when the caller asks for a large block (a body relayed piece by
    // piece): a shorter read then beats copying through the scratch area.
    unsigned room = fill ? 0 : unsigned(len) - delivered;
    bool direct = !fill && (room >= unsigned(want) || room >= DIRECT_READ_MIN);
    if (direct && room < unsigned(want)) want = int(room);
    // Filling reads into the queue's own room, a queue step at a time.
    if (fill) want = std::min(want, int(SOCKET_BUFFER_STEP));
    char* scratch = direct ? buf + delivered : fill ? room_behind(0, unsigned(want)) : read_scratch();
    int got = descriptor_read(scratch, want, deadline);
    unsigned drained = 0;
    if (fill && got <= 0 && rbuf_len == 0) Clear(0);
    if (got > 0) {
        if (read_group) read_group->Incr(got);
        bytes_in += unsigned(got);
        if (fill) {
            rbuf_len += unsigned(got);
        } else if (direct) {
            delivered += unsigned(got);
        } else {
            unsigned room = unsigned(len) - delivered;
            unsigned give = std::min(room, unsigned(got));
            memcpy(buf + delivered, scratch, give);
            append(0, scratch + give, unsigned(got) - give);
            delivered += give;
        }
        drained = drain_session(deadline);
    }
    if (delivered > 0) {
        if (CallBackEvent(SOCKET_EVENT_READ, delivered, buf) == -1) return -1;
        if (got == -1) CallBackEvent(SOCKET_EVENT_ERROR, unsigned(-1), nullptr);
        return int(delivered);
    }
    return got > 0 ? got + int(drained) : got;
}

namespace {

// A non-blocking read's result and errno, as an arrival.
SocketArrival arrival_of(int got, int error) {
    if (got > 0) return SocketArrival::DATA;
    if (got == 0) return SocketArrival::CLOSED;
    if (error == EAGAIN || error == EWOULDBLOCK) return SocketArrival::NOTHING_YET;
    return SocketArrival::FAILED;
}

// A read of a plain descriptor that does not wait; one that is no socket
// is asked first whether it has input.
int plain_read_now(int fd, char* buf, int len) {
    for (;;) {
        ssize_t got = recv(fd, buf, size_t(len), MSG_DONTWAIT);
        if (got < 0 && errno == ENOTSOCK) {
            struct pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, 0) == 0) {
                errno = EAGAIN;
                return -1;
            }
            got = read(fd, buf, size_t(len));
        }
        if (got < 0 && errno == EINTR) continue;
        return int(got);
    }
}

}  // namespace

SocketArrival Socket::ReadArrived() {
    if (input_broken || fd < 0) return SocketArrival::FAILED;
    auto now = std::chrono::steady_clock::now();
    if (ssl && drain_session(now) > 0) return SocketArrival::DATA;
    // Never sized by the limiter, whose turn may sleep: the bytes are still
    // counted in it, and the throttled reads after this one make up for them.
    int want = std::min(BLOCKSIZE, int(SOCKET_BUFFER_STEP));
    char* room = room_behind(0, unsigned(want));
    errno = 0;
    int got = ssl ? ssl_read_now(ssl_conn, fd, room, want) : plain_read_now(fd, room, want);
    SocketArrival arrival = arrival_of(got, errno);
    if (got > 0) {
        rbuf_len += unsigned(got);
        if (read_group) read_group->Incr(got);
        bytes_in += unsigned(got);
        drain_session(now);
    } else if (rbuf_len == 0) {
        Clear(0);
    }
    return arrival;
}

int Socket::GetLine(char* dst, int max, int wait) {
    if (wait < 0) return line_read(dst, max, nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
    return line_read(dst, max, &deadline);
}

int Socket::GetLineBy(char* dst, int max, std::chrono::steady_clock::time_point deadline) {
    return line_read(dst, max, &deadline);
}

int Socket::line_read(char* dst, int max, const std::chrono::steady_clock::time_point* deadline) {
    if (input_broken) return -1;
    unsigned searched = 0;
    int filled = 0;
    const char* newline = nullptr;
    for (;;) {
        unsigned end = std::min(rbuf_len, SOCKET_LINE_MAX);
        if (end > searched) newline = static_cast<const char*>(memchr(rbuf + searched, '\n', end - searched));
        if (newline) break;
        searched = end;
        if (rbuf_len >= SOCKET_LINE_MAX) {
            // The stream cannot be resynchronised after a cut line.
            putlog(LOG_ERROR | LOG_NETWORK, "[socket getline] no line end within %u bytes", SOCKET_LINE_MAX);
            input_broken = true;
            Clear(0);
            return -1;
        }
        int wait_ms = -1;
        if (deadline) {
            // Rounded up: a wait that ends before the deadline would look
            // like the end of the stream to a caller that slices its waits.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            wait_ms = int(std::clamp<int64_t>(left.count(), 0, INT_MAX));
        }
        filled = read_within(nullptr, -1, wait_ms);
        if (filled < 1) return filled;
    }
    unsigned line = unsigned(newline - rbuf) + 1;
    int result = filled;
    if (max != -1) {
        unsigned copied = max > 0 ? std::min(line, unsigned(max)) : 0;
        if (copied > 0) {
            memcpy(dst, rbuf, copied);
            dst[copied == unsigned(max) ? copied - 1 : copied] = '\0';
        }
        result = int(copied);
    }
    consume(0, line);
    return result;
}

// Writing

// Largest single send: a blocking send much larger than the descriptor's
// send buffer stalls on loopback for tens of milliseconds per call (the
// kernel waits on the peer's acknowledgements piece by piece), so big writes
// go out in pieces of about half the buffer, never below SOCKET_SEND_PIECE.
int Socket::send_piece() {
    if (send_limit == 0) {
        int buffer = 0;
        socklen_t length = sizeof buffer;
        if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length) != 0) buffer = 0;
        send_limit = std::max<unsigned>(SOCKET_SEND_PIECE, unsigned(std::max(buffer, 0)) / 2);
    }
    return int(std::min<unsigned>(send_limit, INT_MAX));
}

int socket_write_wait_ms(int seconds) {
    return seconds <= 0 ? -1 : int(std::min<int64_t>(int64_t(seconds) * 1000, INT_MAX));
}

// Waits for room to send within the write bound: 1 room (or a state the
// send itself reports, an error or a hang-up), 0 none within the bound, -1
// a failed wait.
int Socket::wait_room() {
    using Clock = std::chrono::steady_clock;
    int wait = socket_write_wait_ms(write_timeout);
    auto deadline = Clock::now() + std::chrono::milliseconds(std::max(wait, 0));
    for (;;) {
        int left = wait;
        if (wait >= 0) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            left = int(std::max<int64_t>(ms, 0));
        }
        struct pollfd pfd = {fd, POLLOUT, 0};
        int ready = poll(&pfd, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 ? 1 : ready;
    }
}

int Socket::descriptor_send(const char* data, int len) {
    if (write_stalled) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (ssl) {
        int wait = socket_write_wait_ms(write_timeout);
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(wait >= 0 ? wait : SSL_IO_TIMEOUT * 1000);
        int sent = ssl_write(ssl_conn, fd, data, len, deadline);
        if (sent < 0 && errno == ETIMEDOUT) write_stalled = true;
        return sent;
    }
    // Every send is told not to wait; a blocking one waits for room here,
    // where the wait has its bound, and never inside the system call.
    bool may_wait = !dont_wait && blocking_state != 0;
    int piece = send_piece();
    int done = 0;
    while (done < len) {
        int want = std::min(piece, len - done);
        ssize_t sent = send(fd, data + done, size_t(want), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == ENOTSOCK) sent = write(fd, data + done, size_t(want));
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && may_wait) {
            int room = wait_room();
            if (room > 0) continue;
            if (room == 0) {
                // Bytes sent before the stall are reported; the failure
                // comes with the next send.
                write_stalled = true;
                errno = ETIMEDOUT;
            }
            return done > 0 ? done : -1;
        }
        // A failure after some bytes went is reported at the next send.
        if (sent < 0) return done > 0 ? done : -1;
        done += int(sent);
        if (sent < want && !may_wait) break;  // a non-blocking descriptor is full
    }
    return done;
}

// Sends from the front of wbuf once; the result of the send.
int Socket::send_queued() {
    unsigned allowed = Throttle(1);
    unsigned chunk = (allowed == 0 || allowed > wbuf_len) ? wbuf_len : allowed;
    int sent = descriptor_send(wbuf, int(std::min<unsigned>(chunk, INT_MAX)));
    if (sent > 0) {
        if (write_group) write_group->Incr(sent);
        bytes_out += unsigned(sent);
        consume(1, unsigned(sent));
    } else if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            Blocking(true);
        } else {
            putlog(LOG_ERROR | LOG_NETWORK, "[socket write.1] %s", strerror(errno));
            closed = true;
        }
    }
    return sent;
}

int Socket::Write(const char* data, int len) {
    if (wbuf_len > 0 && !frozen && len > 0 && uint64_t(wbuf_len) + unsigned(len) <= JOIN_QUEUED_MAX) {
        // Queued bytes (a header waiting for its body) and these leave in
        // one send: one packet, and one wake-up of the peer.
        append(1, data, unsigned(len));
        CallBackEvent(SOCKET_EVENT_WRITE, unsigned(len), data);
        send_queued();
        return 0;
    }
    if (wbuf_len > 0 && !frozen) send_queued();
    if (len == -1) {
        CallBackEvent(SOCKET_EVENT_WRITE, unsigned(-1), nullptr);
        return 0;
    }
    if (len <= 0) return 0;
    if (wbuf_len > 0 || frozen) {
        append(1, data, unsigned(len));
        CallBackEvent(SOCKET_EVENT_WRITE, unsigned(len), data);
        return 0;
    }
    unsigned allowed = Throttle(1);
    int chunk = (allowed == 0 || allowed > unsigned(len)) ? len : int(allowed);
    int sent = descriptor_send(data, chunk);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Nothing is lost: the bytes wait in the queue for a blocking send.
        Blocking(true);
        append(1, data, unsigned(len));
        CallBackEvent(SOCKET_EVENT_WRITE, unsigned(len), data);
        return 0;
    }
    if (sent < 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "[socket write.2] %s", strerror(errno));
        // The stream now lacks these bytes; it must not be used again.
        closed = true;
        CallBackEvent(SOCKET_EVENT_ERROR, unsigned(-1), nullptr);
        return -1;
    }
    append(1, data + sent, unsigned(len - sent));
    if (write_group) write_group->Incr(sent);
    bytes_out += unsigned(sent);
    CallBackEvent(SOCKET_EVENT_WRITE, unsigned(len), data);
    return sent;
}

int Socket::PutSock(const char* format, ...) {
    char text[8192];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0) return -1;
    length = std::min(length, int(sizeof text) - 1);
    NoDelay(true);
    return Write(text, length);
}

void Socket::Flush() {
    frozen = false;
    if (!closed) {
        Blocking(true);
        NoDelay(true);
        while (wbuf_len > 0 && !closed) {
            if (send_queued() <= 0) break;
        }
        // Dropping unsent bytes leaves a broken stream behind.
        if (wbuf_len > 0) closed = true;
    }
    Clear(1);
}

int socket_linger_wait(int64_t elapsed_ms, int quiet_ms, int total_ms) {
    if (elapsed_ms < 0) elapsed_ms = 0;
    if (quiet_ms <= 0 || elapsed_ms >= total_ms) return 0;
    return int(std::min<int64_t>(quiet_ms, total_ms - elapsed_ms));
}

// Ends the TLS session, its closing alert sent unless the stream is gone.
void Socket::ssl_release(bool stream_closed) {
    ssl_session_end(ssl_conn, fd, stream_closed);
    SSL_CTX_free(ssl_context);
    ssl_conn = nullptr;
    ssl_context = nullptr;
    ssl = 0;
}

void Socket::Linger() {
    Flush();
    if (closed || fd < 0) return;
    closed = true;  // nothing more is read or written as part of a message
    Clear(0);
    // The closing alert goes ahead of the end of the stream.
    if (ssl) ssl_release(false);
    // Registered while it lingers, so that a daemon out of threads or
    // descriptors can end it early; the registration closes the descriptor.
    int descriptor = fd;
    fd = -1;
    LingeringClose lingering(descriptor);
    if (shutdown(descriptor, SHUT_WR) != 0) return;
    // What comes is dropped unread, as undecrypted bytes for a TLS session.
    constexpr size_t DROP_PIECE = 65536;
    std::unique_ptr<char[]> dropped(new char[DROP_PIECE]);
    using Clock = std::chrono::steady_clock;
    Clock::time_point began = Clock::now();
    for (;;) {
        int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        int wait_ms = socket_linger_wait(elapsed, SOCKET_LINGER_QUIET_MS, SOCKET_LINGER_TOTAL_MS);
        if (wait_ms == 0) return;
        struct pollfd pfd = {descriptor, POLLIN, 0};
        int ready = poll(&pfd, 1, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;  // quiet for the whole wait, or a failed poll
        ssize_t got = recv(descriptor, dropped.get(), DROP_PIECE, MSG_DONTWAIT);
        if (got == 0) return;  // the peer has closed: the close is clean
        if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
    }
}

int Socket::WriteFilebuf(Filebuf* buf) {
    int result = buf && buf->size ? Write(buf->data, int(std::min<uint32_t>(buf->size, INT_MAX))) : 0;
    Flush();
    return result;
}

// Callbacks

int Socket::CallBackAdd(SocketCallBackFn fn, void* ctx, int mask) {
    SocketCallBack callback(fn, ctx);
    callback.id = next_callback_id++;
    callback.mask = mask;
    callbacks.push_back(callback);
    return callback.id;
}

SocketCallBack& Socket::callback_find(int id, const char* function) {
    auto found = std::find_if(callbacks.begin(), callbacks.end(),
                              [id](const SocketCallBack& callback) { return callback.id == id; });
    if (found == callbacks.end()) FATAL_ASSERT_MSG(function);
    return *found;
}

void Socket::CallBackMaskSet(int id, int mask) {
    callback_find(id, "CallBackMaskSet").mask = mask;
}

int Socket::CallBackMaskGet(int id) {
    return callback_find(id, "CallBackMaskGet").mask;
}

void Socket::CallBackRemove(int id) {
    SocketCallBack& callback = callback_find(id, "CallBackRemove");
    callbacks.erase(callbacks.begin() + (&callback - callbacks.data()));
}

int Socket::CallBackEvent(int event, unsigned len, const char* data) {
    for (size_t i = 0; i < callbacks.size(); i++) {
        // A copy: the callback may add or remove callbacks of this socket.
        SocketCallBack callback = callbacks[i];
        if ((callback.mask & event) && callback.Call(len, data) == -1) return -1;
    }
    return 0;
}

// TLS

bool Socket::Encrypt(int mode, const char* host, int handshake_timeout) {
    if (mode != 1) {
        putlog(LOG_ERROR | LOG_NETWORK, "[socket encrypt] mode %d is not supported", mode);
        return false;
    }
    if (ssl || fd < 0 || closed) return false;
    SSL_CTX* context = ssl_client_context();
    if (!context) return false;
    SSL* session = ssl_client_start(context, fd, host, handshake_timeout);
    if (!session) {
        SSL_CTX_free(context);
        return false;
    }
    ssl_conn = session;
    ssl_context = context;
    ssl = 1;
    // From now on the descriptor itself carries the mode the socket is in.
    bool blocking = !dont_wait;
    dont_wait = false;
    blocking_state = -1;
    Blocking(blocking);
    return true;
}
