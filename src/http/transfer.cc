// Moving bodies between two sockets: buffer sends, body reads into a buffer,
// one-way relays and the CONNECT tunnel. Everything passes through Socket,
// so callbacks, counters and bandwidth limits see every byte.
#include "transfer.h"
#include "chunk_framing.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "net_connect.h"
#include "settings.h"
#include "socket.h"
#include "spare_block.h"
#include "status_line.h"
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/types.h>

namespace {

using Clock = std::chrono::steady_clock;

// Largest single write handed to a socket; Socket takes int lengths.
constexpr uint64_t WRITE_PIECE = 1u << 30;

bool usable(const Socket* socket) {
    return socket && !socket->closed && socket->fd >= 0;
}

void transfer_nodelay(Socket* socket, bool on) {
    if (socket) socket->NoDelay(on);
}

long elapsed_ms(Clock::time_point started) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

double rate(uint64_t bytes, long ms) {
    return double(bytes) / (ms > 0 ? double(ms) : 0.0001);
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

int wait_ms(int seconds) { return seconds <= 0 ? -1 : int(std::min<int64_t>(int64_t(seconds) * 1000, INT_MAX)); }

// The end of the header block whose first line ends at `line_end`: just
// past its empty line, or null while it is still coming.
const char* header_block_end(const char* line_end, const char* end) {
    for (const char* p = line_end; p < end; p++) {
        p = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
        if (!p) return nullptr;
        if (p + 1 < end && p[1] == '\n') return p + 2;
        if (p + 2 < end && p[1] == '\r' && p[2] == '\n') return p + 3;
    }
    return nullptr;
}

// The status a response's first line names, or -1 when it names none.
int status_of_line(const char* line, size_t length) {
    std::string copy(line, std::min<size_t>(length, 256));
    StatusLineScan scan = status_line_scan(copy.c_str());
    if (!scan.versioned || strncasecmp(scan.version, "HTTP/", 5) != 0) return -1;
    return status_line_code(scan);
}

}  // namespace

// A peer that piles up more than PEER_ANSWER_HELD_MAX bytes without a final
// answer is taken as having given one, so that it cannot make us hold
// without bound; interim answers stay buffered for the reader of the
// response.
PeerAnswer peer_answer_read(Socket* socket) {
    if (!usable(socket)) return PeerAnswer::FINAL;
    PeerAnswer seen = peer_answer_seen(socket->rbuf, socket->rbuf_len);
    if (seen != PeerAnswer::NONE) return seen;
    if (socket->rbuf_len >= PEER_ANSWER_HELD_MAX) return PeerAnswer::FINAL;
    // Asking the descriptor first spares a TLS session's read its mode
    // switches while nothing has come.
    bool decrypted = socket->ssl && ssl_pending(socket->ssl_conn) > 0;
    struct pollfd pfd = {socket->fd, POLLIN, 0};
    if (!decrypted && (poll(&pfd, 1, 0) <= 0 || !(pfd.revents & (POLLIN | LOST)))) return PeerAnswer::NONE;
    switch (socket->ReadArrived()) {
    case SocketArrival::DATA:
        return peer_answer_seen(socket->rbuf, socket->rbuf_len);
    case SocketArrival::NOTHING_YET:
        return PeerAnswer::NONE;
    case SocketArrival::CLOSED:
    case SocketArrival::FAILED:
        break;
    }
    return PeerAnswer::FINAL;
}

namespace {

// The destination of a relay has given its final answer (or closed).
bool answered(Socket* socket) { return usable(socket) && peer_answer_read(socket) == PeerAnswer::FINAL; }

// What a stop at the peer's "final answer" met: the answer itself, or a
// close or failure without one.
TransferEnd stop_end(const Socket* socket) {
    bool answer = socket->rbuf_len >= PEER_ANSWER_HELD_MAX ||
                  peer_answer_seen(socket->rbuf, socket->rbuf_len) == PeerAnswer::FINAL;
    return answer ? TransferEnd::ANSWERED : TransferEnd::OTHER_CLOSED;
}

enum class SendWait { WRITABLE, ANSWERED, SILENT, WATCHED_GONE, PEER_GONE };

// Waits until the socket can take more or its peer has given its final
// answer, or the watched socket (null: none) hangs up. After an early 2xx
// the rest of that answer (its body may follow at once) is left for the
// reader of the response: only room is waited for.
SendWait send_wait(Socket* socket, int wait, Socket* watched) {
    for (;;) {
        PeerAnswer seen = peer_answer_read(socket);
        if (seen == PeerAnswer::FINAL) return SendWait::ANSWERED;
        bool watching = seen == PeerAnswer::NONE;
        struct pollfd pfd[2] = {{socket->fd, short(POLLOUT | (watching ? POLLIN : 0)), 0}, {-1, POLLRDHUP, 0}};
        if (usable(watched)) pfd[1].fd = watched->fd;
        int ready = poll(pfd, 2, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return SendWait::SILENT;  // silent for the whole wait
        if (pfd[1].revents & (POLLRDHUP | LOST)) return SendWait::WATCHED_GONE;
        // Input, or the peer gone: peer_answer_read tells which.
        if (watching && (pfd[0].revents & (POLLIN | LOST))) continue;
        if (pfd[0].revents & POLLOUT) return SendWait::WRITABLE;
        return SendWait::PEER_GONE;  // no write can succeed
    }
}

// Writes size bytes (after whatever the socket has queued) only while the
// peer takes them and has not given its final answer: transfer_send_to_answer,
// with the wait in milliseconds.
TransferResult send_to_answer(Socket* socket, const char* data, uint64_t size, int wait, Socket* watched = nullptr) {
    TransferResult result;
    if (!usable(socket)) return result;
    transfer_nodelay(socket, true);
    // A TLS session is written blocking, a piece at a time; only plain
    // streams can be offered what the kernel takes without a wait.
    bool plain = !socket->ssl;
    uint64_t handed = 0;  // sent, or queued in the socket
    while (usable(socket) && (handed < size || socket->wbuf_len > 0)) {
        SendWait waited = send_wait(socket, wait, watched);
        if (waited == SendWait::ANSWERED) {
            result.stopped = true;
            result.end = stop_end(socket);
        }
        if (waited == SendWait::SILENT) result.end = TransferEnd::OTHER_SILENT;
        if (waited == SendWait::WATCHED_GONE) result.end = TransferEnd::WATCHED_GONE;
        if (waited == SendWait::PEER_GONE) result.end = TransferEnd::OTHER_CLOSED;
        if (waited != SendWait::WRITABLE) break;
        socket->Blocking(!plain);
        if (socket->wbuf_len > 0) {
            socket->Write(nullptr, -1);
            continue;
        }
        int piece = int(std::min<uint64_t>(size - handed, SOCKET_SEND_PIECE));
        if (socket->Write(data + handed, piece) < 0) break;
        handed += unsigned(piece);
    }
    result.bytes = handed - std::min<uint64_t>(handed, socket->wbuf_len);
    // Bytes held back once the peer has answered stay unsent for good.
    socket->Clear(1);
    socket->Blocking(true);
    result.complete = !result.stopped && !socket->closed && result.bytes == size;
    // Left without a wait's verdict, it was a write that failed.
    if (!result.complete && result.end == TransferEnd::NONE) result.end = TransferEnd::WRITE_FAILED;
    return result;
}

// A body that ends with the connection may pause as long as any read; only
// its clean close ends it well.
int idle_wait_ms(const TransferEnds& ends, int64_t remaining) {
    return wait_ms(remaining == -1 ? ends.timeout : ends.ctimeout);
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

// Whose log lines a wait writes: a read into a buffer or a relay.
enum class TransferKind { READ, RELAY };

// What one wait for the source found.
enum class Waited {
    READABLE,    // the source has data
    AGAIN,       // nothing for the source yet: wait again
    ENDED,       // the source is closed
    CUT,         // silence, a failed wait or a broken source: the body is cut
    OTHER_GONE,  // the opposite socket went away (it is marked closed)
};

void log_poll_failed(const TransferEnds& ends, TransferKind kind, int64_t remaining, int error) {
    if (kind == TransferKind::READ)
        putlog(LOG_ERROR | LOG_NETWORK, "%s:%d unread %zd bytes poll: %s", "net_filebuf_read", __LINE__,
               ssize_t(remaining), strerror(error));
    else
        putlog(LOG_ERROR | LOG_NETWORK, "%s unsent: %zd bytes: poll: %s", ends.source_name, ssize_t(remaining),
               strerror(error));
}

void log_silent(const TransferEnds& ends, TransferKind kind, int idle_ms) {
    if (kind == TransferKind::READ)
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s: %s silent for %d seconds", ends.client, "net_filebuf_read",
               ends.source_name, idle_ms / 1000);
    else
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s silent for %d seconds while transferring data", ends.client,
               ends.source_name, idle_ms / 1000);
}

void log_source_lost(const TransferEnds& ends, TransferKind kind, int64_t remaining) {
    if (kind == TransferKind::READ)
        putlog(LOG_NETWORK, "[IP:%s] %s: %s lost while reading %zd bytes pending data", ends.client,
               "net_filebuf_read", ends.source_name, ssize_t(remaining));
    else
        putlog(LOG_NETWORK, "[IP:%s] %s closed while transferring data between sockets", ends.client,
               ends.source_name);
}

// The opposite socket spoke and gave nothing, or went away.
void log_other_gone(const TransferEnds& ends, TransferKind kind, short events, int64_t remaining) {
    const char* function = kind == TransferKind::READ ? "net_filebuf_read" : "net_transfer";
    if (kind == TransferKind::READ && !(events & POLLIN)) {
        putlog(LOG_NETWORK, "[IP: %s] %s lost while reading %zd bytes pending data from %s", ends.client,
               ends.other_name, ssize_t(remaining), ends.source_name);
        return;
    }
    net_get_error(ends.other->fd, function, __LINE__);
    if (kind == TransferKind::RELAY) putlog(LOG_NETWORK, "net_transfer failed read from: %s", ends.other_name);
}

bool deadline_set(const TransferEnds& ends) {
    return ends.deadline != Clock::time_point::max();
}

// Milliseconds left before the transfer's deadline, rounded up; 0 once it
// has passed.
int deadline_left_ms(const TransferEnds& ends) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(ends.deadline - Clock::now()).count();
    return int(std::clamp<int64_t>(left, 0, INT_MAX));
}

void log_deadline(const TransferEnds& ends, TransferKind kind) {
    putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s: %s still sending at the transfer's deadline", ends.client,
           kind == TransferKind::READ ? "net_filebuf_read" : "net_transfer", ends.source_name);
}

bool arrived_or_not_yet(SocketArrival arrival) {
    return arrival == SocketArrival::DATA || arrival == SocketArrival::NOTHING_YET;
}

// A readable source. A TLS session is read here, never waiting, so that
// records without application data are not taken for data; the read that
// follows takes what came from the read buffer. A plain stream that is
// readable has data or has ended, which its own read tells.
Waited source_arrival(const TransferEnds& ends, TransferKind kind, int64_t remaining) {
    Socket* source = ends.source;
    if (!source->ssl) return Waited::READABLE;
    switch (source->ReadArrived()) {
    case SocketArrival::DATA:
        return Waited::READABLE;
    case SocketArrival::NOTHING_YET:
        return Waited::AGAIN;
    case SocketArrival::CLOSED:
        source->closed = true;
        return Waited::ENDED;
    case SocketArrival::FAILED:
        break;
    }
    log_source_lost(ends, kind, remaining);
    source->closed = true;
    return Waited::CUT;
}

// Waits for the source while watching the opposite socket: input there is
// taken into its read buffer (a client may send its next request while its
// response is relayed), its loss ends the wait.
Waited transfer_wait(const TransferEnds& ends, TransferKind kind, int idle_ms, int64_t remaining) {
    Socket* source = ends.source;
    if (deadline_set(ends) && deadline_left_ms(ends) == 0) {
        if (!ends.deadline_pause) log_deadline(ends, kind);
        return Waited::CUT;
    }
    if (source->rbuf_len > 0) return Waited::READABLE;
    if (!usable(source)) return Waited::ENDED;
    int wait = idle_ms;
    if (deadline_set(ends)) wait = idle_ms < 0 ? deadline_left_ms(ends) : std::min(idle_ms, deadline_left_ms(ends));
    Socket* watched = usable(ends.other) ? ends.other : nullptr;
    PollResult events = poll_two(source, POLLIN, watched, watched ? input_events(watched) : 0, wait);
    if (events.ready < 0 && events.error == EINTR) return Waited::AGAIN;
    if (events.ready < 0) {
        log_poll_failed(ends, kind, remaining, events.error);
        return Waited::CUT;
    }
    if (events.ready == 0) {
        // The deadline came first: the next wait logs it and cuts the body.
        if (deadline_set(ends) && deadline_left_ms(ends) == 0) return Waited::AGAIN;
        log_silent(ends, kind, idle_ms);
        return Waited::CUT;
    }
    if (events.first & POLLIN) return source_arrival(ends, kind, remaining);
    if (events.first & LOST) {
        log_source_lost(ends, kind, remaining);
        source->closed = true;
        return (events.first & (POLLERR | POLLNVAL)) ? Waited::CUT : Waited::ENDED;
    }
    if (watched && events.second) {
        if ((events.second & POLLIN) && arrived_or_not_yet(watched->ReadArrived())) return Waited::AGAIN;
        log_other_gone(ends, kind, events.second, remaining);
        watched->closed = true;
        return Waited::OTHER_GONE;
    }
    return Waited::AGAIN;
}

}  // namespace

PeerAnswer peer_answer_seen(const char* data, size_t length) {
    const char* end = data + length;
    const char* at = data;
    while (data && at < end) {
        const char* line_end = static_cast<const char*>(memchr(at, '\n', size_t(end - at)));
        if (!line_end) return PeerAnswer::NONE;  // the status line is still coming
        size_t line_length = size_t(line_end - at);
        if (line_length == 0 || (line_length == 1 && at[0] == '\r')) {
            at = line_end + 1;  // empty lines ahead of a status line are skipped, as the header reader does
            continue;
        }
        int status = status_of_line(at, line_length);
        if (status >= 200 && status <= 299) return PeerAnswer::EARLY_SUCCESS;
        if (status < 100 || status > 199 || status == 101) return PeerAnswer::FINAL;
        at = header_block_end(line_end, end);
        if (!at) return PeerAnswer::NONE;  // an interim answer still coming
    }
    return PeerAnswer::NONE;
}

int64_t transfer_send(Socket* socket, Filebuf* buf) {
    uint64_t size = buf ? buf->size : 0;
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

int64_t transfer_send_chunked(Socket* socket, Filebuf* buf) {
    uint64_t size = buf ? buf->size : 0;
    if (!socket || socket->closed) return -1;
    int64_t written = 0;
    for (uint64_t done = 0; done < size; done += unsigned(BLOCKSIZE)) {
        int piece = int(std::min<uint64_t>(size - done, unsigned(BLOCKSIZE)));
        ChunkSizeLine line = chunk_size_line(uint64_t(piece));
        socket->Write(line.text, int(line.length));
        int sent = socket->Write(buf->data + done, piece);
        // Write reports 0 for bytes it queued; only a failure stops us.
        if (sent < 0 || socket->closed) break;
        socket->Write(CHUNK_DATA_END, int(CHUNK_DATA_END_LENGTH));
        written += piece;
    }
    return written;
}

TransferResult transfer_send_chunked_to_answer(Socket* socket, Filebuf* buf, int timeout, Socket* watched) {
    uint64_t size = buf ? buf->size : 0;
    TransferResult result;
    int wait = wait_ms(timeout);
    for (uint64_t done = 0; done < size; done += unsigned(BLOCKSIZE)) {
        uint64_t piece = std::min<uint64_t>(size - done, unsigned(BLOCKSIZE));
        ChunkSizeLine line = chunk_size_line(piece);
        // Each part, framing too, goes only while the peer takes it and has
        // not answered: one that answered may never read the rest.
        TransferResult sent = send_to_answer(socket, line.text, line.length, wait, watched);
        if (sent.complete) {
            sent = send_to_answer(socket, buf->data + done, piece, wait, watched);
            result.bytes += sent.bytes;
        }
        if (sent.complete) sent = send_to_answer(socket, CHUNK_DATA_END, CHUNK_DATA_END_LENGTH, wait, watched);
        if (!sent.complete) {
            result.stopped = sent.stopped;
            result.end = sent.end;
            if (sent.stopped)
                putlog(LOG_NETWORK, "answered before the body was through: sending stopped with %zu bytes to go",
                       size_t(size - result.bytes));
            return result;
        }
    }
    result.complete = usable(socket);
    if (!result.complete) result.end = TransferEnd::OTHER_CLOSED;
    return result;
}

TransferResult transfer_write_to_answer(Socket* socket, const char* data, uint64_t size, int timeout) {
    return send_to_answer(socket, data, size, wait_ms(timeout));
}

TransferResult transfer_send_to_answer(Socket* socket, Filebuf* buf, int timeout, Socket* watched) {
    return send_to_answer(socket, buf ? buf->data : nullptr, buf ? buf->size : 0, wait_ms(timeout), watched);
}

namespace {

// transfer_read, holding at most `hold` bytes of the body in buf: a source
// that has more stops the read (stopped) rather than failing it.
TransferResult read_into(const TransferEnds& ends, Filebuf* buf, int64_t count, uint64_t hold) {
    Socket* reader = ends.source;
    auto started = Clock::now();
    TransferResult result;
    int64_t remaining = count < 0 ? -1 : count;
    bool too_large = false;
    int idle_ms = idle_wait_ms(ends, remaining);
    bool cut = false;  // an open-ended body stopped by silence or a failure
    RelayBlock block = relay_block();
    // Reading one byte past the hold tells a body that goes on from one
    // that ends there, without waiting for the source to say which.
    bool holding = hold < FILEBUF_CAPACITY;
    uint64_t hold_ends = holding ? hold + 1 : FILEBUF_CAPACITY;
    bool other_gone = false;

    while (reader && (remaining == -1 || remaining > 0)) {
        Waited waited = transfer_wait(ends, TransferKind::READ, idle_ms, remaining);
        if (waited == Waited::AGAIN) continue;
        if (waited == Waited::CUT || waited == Waited::OTHER_GONE) cut = true;
        other_gone = waited == Waited::OTHER_GONE;
        if (waited != Waited::READABLE) break;
        uint64_t room = !buf ? UINT64_MAX : buf->size < hold_ends ? hold_ends - buf->size : 0;
        int want = read_size(remaining, room);
        if (want == 0) {
            too_large = true;
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s: body from %s too large to hold", ends.client,
                   "net_filebuf_read", ends.source_name);
            break;
        }
        // Take what is buffered first, so the read never waits on the wire.
        if (reader->rbuf_len > 0) want = int(std::min<unsigned>(unsigned(want), reader->rbuf_len));
        int got = reader->Read(block.get(), want);
        if (got <= 0) {
            if (got < 0) cut = true;  // a reset or refused data, not a clean end
            reader->closed = true;
            if (remaining != -1)
                putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s: failed to read pending %zd bytes from %s", ends.client,
                       "net_filebuf_read", ssize_t(remaining), ends.source_name);
            break;
        }
        if (buf) buf->Add(block.get(), unsigned(got));
        result.bytes += unsigned(got);
        if (remaining != -1) remaining -= got;
        if (buf && holding && buf->size > hold) {
            result.stopped = true;
            break;
        }
    }

    long ms = elapsed_ms(started);
    result.complete = !too_large && !result.stopped && (remaining == 0 || (remaining == -1 && !cut));
    if (!result.complete && !result.stopped)
        result.end = other_gone ? TransferEnd::OTHER_CLOSED : TransferEnd::SOURCE_CUT;
    bool paused = ends.deadline_pause && deadline_set(ends) && deadline_left_ms(ends) == 0;
    if (result.complete || result.stopped || paused)
        putlog(LOG_DEBUG | LOG_NETWORK, "%s: %zu bytes in %ld ms [ %0.4f ] KBps%s", ends.source_name,
               size_t(result.bytes), ms, rate(result.bytes, ms), result.stopped ? ", the rest left unread" : " ");
    else
        putlog(LOG_ERROR | LOG_NETWORK, "%s: %zu bytes of pending %zd bytes in %ld ms [ %0.4f ] KBps ",
               ends.source_name, size_t(result.bytes), ssize_t(count), ms, rate(result.bytes, ms));
    return result;
}

}  // namespace

TransferResult transfer_read(const TransferEnds& ends, Filebuf* buf, int64_t count) {
    return read_into(ends, buf, count, FILEBUF_CAPACITY);
}

TransferResult transfer_read_upto(const TransferEnds& ends, Filebuf* buf, uint64_t hold) {
    return read_into(ends, buf, -1, hold);
}

unsigned transfer_holdback(const HEADER* response, bool to_client) {
    if (!to_client || !response) return unsigned(BLOCKSIZE);
    if (response->chunked) return 0;
    const char* type = response->content_type;
    if (type && (strcasestr(type, "audio/") || strcasestr(type, "video/"))) return 0;
    return unsigned(BLOCKSIZE);
}

namespace {

// The destination gave its final answer before the relay was through: the relay
// ends there, a stop it chose rather than a failure.
void relay_stopped_at_answer(const TransferEnds& ends, int64_t remaining, TransferResult& result) {
    result.stopped = true;
    result.end = stop_end(ends.other);
    putlog(LOG_NETWORK, "[IP:%s] %s %s before the body was through: relay stopped with %zd bytes to go", ends.client,
           ends.other_name, result.end == TransferEnd::ANSWERED ? "answered" : "closed", ssize_t(remaining));
}

}  // namespace

TransferResult transfer_relay(TransferEnds& ends, int64_t count, const RelayOptions& options) {
    Socket* source = ends.source;
    int64_t remaining = count < 0 ? -1 : count;
    // A relay that ends at the answer holds nothing back: every block is
    // offered as the destination takes it, so that the answer is seen.
    unsigned threshold = options.stop_at_answer ? 0 : options.holdback;
    int idle_ms = idle_wait_ms(ends, remaining);
    bool cut = false;  // an open-ended body stopped by silence or a failure
    if (source && remaining != 0) transfer_nodelay(source, threshold != 0);
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d %zd bytes from %s to %s", "net_transfer", __LINE__, ssize_t(remaining),
           ends.source_name, ends.other_name);

    auto started = Clock::now();
    TransferResult result;
    bool keep_blocking = options.wait_for_destination;
    RelayBlock block = relay_block();
    if (threshold > 0 && remaining > 0 && usable(ends.other))
        ends.other->WriteReserve(unsigned(std::min<int64_t>(remaining, threshold)));

    while (source && (remaining == -1 || remaining > 0)) {
        if (options.stop_at_answer && answered(ends.other)) {
            relay_stopped_at_answer(ends, remaining, result);
            cut = true;
            break;
        }
        Waited waited = transfer_wait(ends, TransferKind::RELAY, idle_ms, remaining);
        if (waited == Waited::AGAIN) continue;
        if (waited == Waited::OTHER_GONE && options.destination_lost && options.destination_lost()) {
            ends.other = nullptr;
            continue;
        }
        if (waited == Waited::CUT || waited == Waited::OTHER_GONE) cut = true;
        if (waited == Waited::OTHER_GONE) result.end = TransferEnd::OTHER_CLOSED;
        if (waited != Waited::READABLE) break;
        int want = read_size(remaining, UINT64_MAX);
        if (source->rbuf_len > 0) want = int(std::min<unsigned>(unsigned(want), source->rbuf_len));
        else source->Blocking(false);
        // A body the client's queue holds back is read straight into it.
        Socket* queued_to = threshold > 0 && usable(ends.other) ? ends.other : nullptr;
        char* into = queued_to ? queued_to->QueueSpace(unsigned(want)) : block.get();
        int got = source->Read(into, want);
        source->Blocking(true);
        if (got <= 0) {
            int error = net_get_error(source->fd, "net_transfer", __LINE__);
            if (got < 0 || error) cut = true;  // a reset or refused data, not a clean end
            source->closed = true;
            if (remaining != -1)
                putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s %s closed connection while reading from %s %zd bytes unread",
                       ends.client, strerror(error), ends.source_name, ends.other_name, ssize_t(remaining));
            break;
        }
        result.bytes += unsigned(got);
        if (remaining != -1) remaining -= got;
        Socket* d = ends.other;
        if (!usable(d)) continue;  // the source's callbacks have seen the bytes

        if (options.stop_at_answer) {
            // Never a blocking write: a destination that has answered may
            // read no more, and the relay would wait for it for good.
            TransferResult sent = send_to_answer(d, block.get(), unsigned(got), wait_ms(ends.timeout));
            if (sent.complete) continue;
            if (sent.stopped) relay_stopped_at_answer(ends, remaining, result);
            result.end = sent.end;
            cut = true;
            break;
        }
        bool more = remaining == -1 || remaining > 0;
        bool hold = threshold > 0 && more;
        if (!keep_blocking && !hold) d->Blocking(false);
        d->Freeze(hold);
        if (d == queued_to)
            d->QueueCommit(unsigned(got));
        else if (d->Write(block.get(), got) < 0 || d->closed) {
            putlog(LOG_ERROR | LOG_NETWORK, "write: %s net_transfer failed send to: %s", strerror(errno),
                   ends.other_name);
            result.end = TransferEnd::WRITE_FAILED;
            cut = true;
            break;
        }
        if (hold && d->wbuf_len < threshold) continue;
        d->Freeze(false);
        if (!keep_blocking) d->Blocking(false);
        d->Write(nullptr, -1);
        if (d->closed) {
            putlog(LOG_ERROR | LOG_NETWORK, "write: %s net_transfer failed send to: %s", strerror(errno),
                   ends.other_name);
            result.end = TransferEnd::WRITE_FAILED;
            cut = true;
            break;
        }
        // A peer that could not take everything is waited for from now on,
        // so a slow reader cannot make its queue grow without bound.
        if (d->wbuf_len > 0) keep_blocking = true;
        if (d->wbuf_len >= PENDING_INPUT_MAX) d->Flush();
    }

    if (Socket* d = ends.other) {
        d->Freeze(false);
        d->Blocking(true);
        d->Flush();
    }
    result.complete = !((remaining != -1 && remaining != 0) || (remaining == -1 && cut));
    if (result.complete) result.end = TransferEnd::NONE;
    else if (result.end == TransferEnd::NONE) result.end = TransferEnd::SOURCE_CUT;
    if (!result.complete && !result.stopped) putlog(LOG_ERROR | LOG_NETWORK, "[IP: %s] transfer failed", ends.client);
    long ms = elapsed_ms(started);
    putlog(LOG_DEBUG | LOG_NETWORK, "%s: %zu bytes in %ld ms [ %0.4f ] KBps ", ends.source_name,
           size_t(result.bytes), ms, rate(result.bytes, ms));
    return result;
}

namespace {

enum class Relay { GO_ON, STOP };

// One read from `from` and its write to `to` within a tunnel.
Relay tunnel_step(Socket* from, Socket* to, const char* to_name, int64_t& left, uint64_t& total, char* block) {
    if (from->rbuf_len == 0) {
        unsigned long waiting = 0;
        if (net_get_unread(from->fd, waiting) <= 0) {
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
    return Relay::GO_ON;
}

}  // namespace

int64_t transfer_tunnel(Socket* client, Socket* server, const char* client_name, const char* server_name,
                        int64_t count) {
    if (!client || !server) return 0;
    // Each read is written on at once, so holding small writes back gains
    // nothing; it only makes every small record of a TLS session wait for
    // the peer's delayed acknowledgement.
    transfer_nodelay(client, true);
    transfer_nodelay(server, true);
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
            if (tunnel_step(client, server, server_name, left, total, block.get()) == Relay::STOP) break;
        } else if (events.first & LOST) {
            putlog(LOG_NETWORK, "[IP: %s] active client socket lost while trying to make a connection", client_name);
            client->closed = true;
            break;
        }
        if (left == 0) break;
        if (server->rbuf_len > 0 || (events.second & POLLIN)) {
            if (tunnel_step(server, client, client_name, left, total, block.get()) == Relay::STOP) break;
        } else if (events.second & LOST) {
            putlog(LOG_NETWORK, "[IP: %s] active outgoing socket lost while trying to make a connection",
                   client_name);
            server->closed = true;
            break;
        }
    }
    client->Flush();
    server->Flush();
    return int64_t(total);
}
