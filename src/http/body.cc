// Request and response bodies: delimiting by chunked coding, Content-Length
// or connection close, and relaying, reading or dropping them.
// Chunk sizes come from the peer, so the framing is checked strictly: a body
// whose framing is broken ends the connection rather than leaving unread
// bytes to be taken for the next message.
#include "body.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "socket.h"
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// How a body is delimited.
enum class Framing { CHUNKED, LENGTH, CLOSE, NONE };

Framing body_framing(const BodyMessage& message) {
    const HEADER* header = message.header;
    if (!header) return Framing::NONE;
    if (header->chunked) return Framing::CHUNKED;
    if (header->hdr_flags & HDR_HAS_LENGTH) return Framing::LENGTH;
    // A request without either has no body; reading "until close" would
    // swallow the client's next request.
    return message.response ? Framing::CLOSE : Framing::NONE;
}

int64_t announced_length(const BodyMessage& message) {
    return int64_t(std::min<uint64_t>(message.header->content_length, INT64_MAX));
}

// Puts the message's reader on its source socket for the length of one
// transfer and hides framing lines from it.
class ReadCallback {
public:
    explicit ReadCallback(const BodyMessage& message) {
        if (!message.reader || !message.ends.source) return;
        socket_ = message.ends.source;
        id_ = socket_->CallBackAdd(message.reader, message.reader_context, SOCKET_EVENT_READ);
    }
    ~ReadCallback() {
        if (id_ >= 0) socket_->CallBackRemove(id_);
    }
    ReadCallback(const ReadCallback&) = delete;
    ReadCallback& operator=(const ReadCallback&) = delete;
    void Hide(bool hidden) {
        if (id_ >= 0) socket_->CallBackMaskSet(id_, hidden ? 0 : SOCKET_EVENT_READ);
    }

private:
    Socket* socket_ = nullptr;
    int id_ = -1;
};

using Clock = std::chrono::steady_clock;

// One line by `due` (max: no bound).
int line_by(Socket* socket, char* line, Clock::time_point due) {
    if (due == Clock::time_point::max()) return socket->GetLine(line, CHUNK_LINE_SIZE, -1);
    return socket->GetLineBy(line, CHUNK_LINE_SIZE, due);
}

// One line within `seconds` (-1: no bound of its own), and never past the
// transfer's deadline. A paced source's wait is cut where its pace is due
// and judged there: one that fell below it gets no more lines (0).
int line_get(Socket* socket, char* line, int seconds, Clock::time_point deadline, TransferPace* pace) {
    Clock::time_point due = deadline;
    if (seconds >= 0) due = std::min(due, Clock::now() + std::chrono::seconds(seconds));
    for (;;) {
        int paced = transfer_pace_wait_ms(pace, socket);
        if (paced == 0) return 0;
        Clock::time_point waiting = Clock::now();
        Clock::time_point until = paced > 0 ? std::min(due, waiting + std::chrono::milliseconds(paced)) : due;
        int got = line_by(socket, line, until);
        transfer_pace_waited(pace, waiting);
        // Cut where the pace is due, short of the line's own bound.
        if (got == 0 && until < due && Clock::now() >= until) continue;
        return got;
    }
}

// One framing line (chunk size, chunk end or trailer) into line; the status
// of the read.
BodyStatus framing_line(Socket* socket, ReadCallback* callback, char* line, int seconds, Clock::time_point deadline,
                        TransferPace* pace) {
    if (!socket) return BODY_INCOMPLETE;
    if (callback) callback->Hide(true);
    socket->Blocking(true);
    int got = line_get(socket, line, seconds, deadline, pace);
    if (callback) callback->Hide(false);
    if (got <= 0) {
        line[0] = '\0';
        return BODY_INCOMPLETE;
    }
    return BODY_COMPLETE;
}

bool empty_line(const char* line) {
    return strcmp(line, "\r\n") == 0 || strcmp(line, "\n") == 0;
}

BodyStatus chunk_size_read(Socket* socket, int timeout, ReadCallback* callback, int64_t& size,
                           Clock::time_point deadline = Clock::time_point::max(), TransferPace* pace = nullptr) {
    char line[CHUNK_LINE_SIZE];
    size = -1;
    BodyStatus status = framing_line(socket, callback, line, timeout, deadline, pace);
    if (status != BODY_COMPLETE) return status;
    size = chunk_size_parse(line);
    return size < 0 ? BODY_MALFORMED : BODY_COMPLETE;
}

BodyStatus chunk_end_read(const BodyMessage& message, ReadCallback* callback) {
    char line[CHUNK_LINE_SIZE];
    const TransferEnds& ends = message.ends;
    BodyStatus status = framing_line(ends.source, callback, line, ends.timeout, ends.deadline, ends.pace);
    if (status != BODY_COMPLETE) return status;
    return empty_line(line) ? BODY_COMPLETE : BODY_MALFORMED;
}

BodyStatus trailers_read(const BodyMessage& message, ReadCallback* callback) {
    for (int i = 0; i <= CHUNK_TRAILERS_MAX; i++) {
        char line[CHUNK_LINE_SIZE];
        const TransferEnds& ends = message.ends;
        BodyStatus status = framing_line(ends.source, callback, line, ends.timeout, ends.deadline, ends.pace);
        if (status != BODY_COMPLETE) return status;
        if (empty_line(line)) return BODY_COMPLETE;
    }
    return BODY_MALFORMED;
}

bool writable(const Socket* socket) {
    return socket && !socket->closed;
}

// RELAY re-chunks towards the other socket, RELAY_PLAIN sends the data
// alone (for a client that cannot read chunks), READ_UPTO reads up to the
// limit and stops there instead of refusing.
enum class ChunkMode { RELAY, RELAY_PLAIN, READ, READ_UPTO, DISCARD };

bool relaying(ChunkMode mode) {
    return mode == ChunkMode::RELAY || mode == ChunkMode::RELAY_PLAIN;
}

// A chunk's data that did not all move: a relay stopped at the answer, or cut.
BodyStatus chunk_short(const TransferResult& moved) { return moved.stopped ? BODY_STOPPED : BODY_INCOMPLETE; }

// Framing written towards the relay's destination (none when it is gone).
// A relay that stops at the answer writes it as it writes the data: no
// write of it waits for room that a destination which answered may never
// make.
BodyStatus framing_write(BodyMessage& message, const char* text, size_t length) {
    Socket* other = message.ends.other;
    if (!writable(other)) return BODY_COMPLETE;
    if (!message.relay.stop_at_answer) {
        other->Write(text, int(length));
        return BODY_COMPLETE;
    }
    TransferResult sent = transfer_write_to_answer(other, text, length, message.ends.timeout);
    return sent.complete ? BODY_COMPLETE : chunk_short(sent);
}

// Moves size bytes of one chunk's data the way the mode says.
TransferResult chunk_data_move(BodyMessage& message, ChunkMode mode, Filebuf* out, uint64_t size) {
    if (mode == ChunkMode::RELAY) {
        char line[32];
        int length = snprintf(line, sizeof line, "%" PRIx64 "\r\n", size);
        BodyStatus written = framing_write(message, line, size_t(length));
        if (written != BODY_COMPLETE) {
            TransferResult none;
            none.stopped = written == BODY_STOPPED;
            return none;
        }
    }
    if (relaying(mode)) return transfer_relay(message.ends, int64_t(size), message.relay);
    bool keep = mode == ChunkMode::READ || mode == ChunkMode::READ_UPTO;
    return transfer_read(message.ends, keep ? out : nullptr, int64_t(size));
}

// The line that ends a chunk's data, passed on when re-chunking.
BodyStatus chunk_tail(BodyMessage& message, ChunkMode mode, ReadCallback* callback) {
    BodyStatus status = chunk_end_read(message, callback);
    if (status == BODY_COMPLETE && mode == ChunkMode::RELAY) status = framing_write(message, "\r\n", 2);
    return status;
}

// READ_UPTO at a chunk that crosses the limit: the part up to the limit is
// read and the rest of the chunk is left for the relay that follows.
BodyStatus chunk_stop(BodyMessage& message, Filebuf* out, uint64_t part, uint64_t size, uint64_t& total,
                      ChunkedStop* stop) {
    TransferResult moved = chunk_data_move(message, ChunkMode::READ_UPTO, out, part);
    total += moved.bytes;
    if (moved.bytes < part) return chunk_short(moved);
    if (stop) {
        stop->stopped = true;
        stop->chunk_left = size - part;
    }
    return BODY_COMPLETE;
}

// A bound that is about to be crossed by `size` more bytes after `total`:
// the bound growth gives instead, never lower.
uint64_t bound_grown(uint64_t limit, uint64_t total, uint64_t size, const ChunkedGrowth* growth) {
    if (!growth || !*growth || size <= limit - total) return limit;
    uint64_t wanted = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    return std::max(limit, std::min((*growth)(wanted), FILEBUF_CAPACITY));
}

// The chunk loop shared by relaying, reading and dropping. `total` counts
// the body data taken from the source. A relay's destination is looked at
// afresh for every write: the relay may have let it go.
BodyStatus chunked_body(BodyMessage& message, ChunkMode mode, Filebuf* out, uint64_t limit, ReadCallback* callback,
                        uint64_t& total, ChunkedStop* stop = nullptr, const ChunkedGrowth* growth = nullptr) {
    for (;;) {
        int64_t size = 0;
        const TransferEnds& ends = message.ends;
        BodyStatus status = chunk_size_read(ends.source, ends.ctimeout, callback, size, ends.deadline, ends.pace);
        if (status != BODY_COMPLETE) return status;
        if (size == 0) {
            status = trailers_read(message, callback);
            if (status != BODY_COMPLETE) return status;
            if (mode != ChunkMode::RELAY) return BODY_COMPLETE;
            status = framing_write(message, "0\r\n\r\n", 5);
            if (writable(message.ends.other)) message.ends.other->Flush();
            return status;
        }
        limit = bound_grown(limit, total, uint64_t(size), growth);
        if (uint64_t(size) > limit - total) {
            if (mode != ChunkMode::READ_UPTO) return BODY_TOO_LARGE;
            return chunk_stop(message, out, limit - total, uint64_t(size), total, stop);
        }
        TransferResult moved = chunk_data_move(message, mode, out, uint64_t(size));
        total += moved.bytes;
        if (moved.bytes < uint64_t(size)) return chunk_short(moved);
        status = chunk_tail(message, mode, callback);
        if (status != BODY_COMPLETE) return status;
    }
}

const char* status_text(BodyStatus status) {
    switch (status) {
    case BODY_COMPLETE: return "complete";
    case BODY_TOO_LARGE: return "too large";
    case BODY_MALFORMED: return "malformed chunk framing";
    case BODY_STOPPED: return "stopped at the answer";
    default: return "incomplete";
    }
}

// Logs the end of a chunked transfer.
BodyResult chunked_done(const BodyMessage& message, const char* function, BodyStatus status, uint64_t total) {
    if (status == BODY_COMPLETE)
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d done %zu bytes chunked data transfer", function, __LINE__,
               size_t(total));
    else
        putlog(status == BODY_STOPPED ? LOG_NETWORK : LOG_ERROR | LOG_NETWORK,
               "[IP:%s] %s: chunked body %s after %zu bytes", message.ends.client, function, status_text(status),
               size_t(total));
    return BodyResult{total, status};
}

BodyResult of_transfer(const TransferResult& moved) {
    if (moved.complete) return BodyResult{moved.bytes, BODY_COMPLETE};
    return BodyResult{moved.bytes, chunk_short(moved)};
}

}  // namespace

int64_t chunk_size_parse(const char* line) {
    if (!line) return -1;
    const char* p = line;
    int64_t value = 0;
    int digits = 0;
    for (;; p++, digits++) {
        int digit;
        if (*p >= '0' && *p <= '9') digit = *p - '0';
        else if (*p >= 'a' && *p <= 'f') digit = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F') digit = *p - 'A' + 10;
        else break;
        if (value > (INT64_MAX - digit) / 16) return -1;
        value = value * 16 + digit;
    }
    if (digits == 0) return -1;
    while (*p == ' ' || *p == '\t') p++;
    if (*p == ';') return value;  // an extension, ignored
    if (*p == '\r') p++;
    return (p[0] == '\n' && p[1] == '\0') ? value : -1;
}

int64_t chunk_size_next(Socket* socket, int timeout) {
    int64_t size = -1;
    chunk_size_read(socket, timeout, nullptr, size);
    return size;
}

BodyResult body_chunked_read(BodyMessage& message, Filebuf* out, uint64_t limit) {
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d starting chunked data transfer", "http_chunked_read", __LINE__);
    uint64_t total = 0;
    BodyStatus status;
    {
        ReadCallback callback(message);
        status = chunked_body(message, ChunkMode::READ, out, std::min(limit, FILEBUF_CAPACITY), &callback, total);
    }
    return chunked_done(message, "http_chunked_read", status, total);
}

bool response_body_possible(const char* request_method, int status) {
    if (request_method && strcasecmp(request_method, "HEAD") == 0) return false;
    return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

BodyResult body_relay(BodyMessage& message) {
    ReadCallback callback(message);
    switch (body_framing(message)) {
    case Framing::CHUNKED: {
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d starting chunked data transfer", "http_transfer", __LINE__);
        uint64_t total = 0;
        BodyStatus status = chunked_body(message, ChunkMode::RELAY, nullptr, UINT64_MAX, &callback, total);
        return chunked_done(message, "http_transfer", status, total);
    }
    case Framing::LENGTH:
        return of_transfer(transfer_relay(message.ends, announced_length(message), message.relay));
    case Framing::CLOSE:
        return of_transfer(transfer_relay(message.ends, -1, message.relay));
    case Framing::NONE:
        break;
    }
    return BodyResult{};
}

BodyResult body_read(BodyMessage& message, Filebuf* out, uint64_t chunked_limit) {
    switch (body_framing(message)) {
    case Framing::CHUNKED:
        return body_chunked_read(message, out, chunked_limit);
    case Framing::LENGTH: {
        ReadCallback callback(message);
        return of_transfer(transfer_read(message.ends, out, announced_length(message)));
    }
    case Framing::CLOSE: {
        ReadCallback callback(message);
        return of_transfer(transfer_read(message.ends, out, -1));
    }
    case Framing::NONE:
        break;
    }
    return BodyResult{};
}

BodyResult body_discard(BodyMessage& message) {
    switch (body_framing(message)) {
    case Framing::CHUNKED: {
        uint64_t total = 0;
        BodyStatus status = chunked_body(message, ChunkMode::DISCARD, nullptr, UINT64_MAX, nullptr, total);
        return chunked_done(message, "http_transfer_discard", status, total);
    }
    case Framing::LENGTH:
        return of_transfer(transfer_read(message.ends, nullptr, announced_length(message)));
    case Framing::CLOSE:
        return of_transfer(transfer_read(message.ends, nullptr, -1));
    case Framing::NONE:
        break;
    }
    return BodyResult{};
}

BodyResult body_chunked_read_upto(BodyMessage& message, Filebuf* out, uint64_t cap, ChunkedStop& stop,
                                  const ChunkedGrowth& growth) {
    stop = ChunkedStop{};
    uint64_t total = 0;
    BodyStatus status;
    {
        ReadCallback callback(message);
        status = chunked_body(message, ChunkMode::READ_UPTO, out, std::min(cap, FILEBUF_CAPACITY), &callback,
                              total, &stop, &growth);
    }
    return chunked_done(message, "http_chunked_read", status, total);
}

BodyResult body_chunked_read_on(BodyMessage& message, Filebuf* out, uint64_t held, uint64_t cap, ChunkedStop& stop,
                                const ChunkedGrowth& growth) {
    uint64_t left = stop.stopped ? stop.chunk_left : 0;
    stop = ChunkedStop{};
    uint64_t limit = std::max(held, std::min(cap, FILEBUF_CAPACITY));
    uint64_t total = held;
    BodyStatus status = BODY_COMPLETE;
    {
        ReadCallback callback(message);
        limit = bound_grown(limit, total, left, &growth);
        if (left > limit - total) {
            status = chunk_stop(message, out, limit - total, left, total, &stop);
        } else if (left > 0) {
            TransferResult moved = chunk_data_move(message, ChunkMode::READ_UPTO, out, left);
            total += moved.bytes;
            status = moved.bytes < left ? chunk_short(moved) : chunk_tail(message, ChunkMode::READ_UPTO, &callback);
        }
        if (status == BODY_COMPLETE && !stop.stopped)
            status = chunked_body(message, ChunkMode::READ_UPTO, out, limit, &callback, total, &stop, &growth);
    }
    return chunked_done(message, "http_chunked_read", status, total - held);
}

BodyResult body_read_upto(BodyMessage& message, Filebuf* out, uint64_t cap, ChunkedStop& stop) {
    stop = ChunkedStop{};
    switch (body_framing(message)) {
    case Framing::CHUNKED:
        return body_chunked_read_upto(message, out, cap, stop);
    case Framing::CLOSE: {
        ReadCallback callback(message);
        TransferResult read = transfer_read_upto(message.ends, out, cap);
        stop.stopped = read.stopped;
        return BodyResult{read.bytes, read.complete || read.stopped ? BODY_COMPLETE : BODY_INCOMPLETE};
    }
    case Framing::LENGTH:
    case Framing::NONE:
        break;
    }
    return body_read(message, out, FILEBUF_CAPACITY);
}

BodyResult body_relay_rest(BodyMessage& message, const ChunkedStop& stop, bool plain) {
    if (!stop.stopped) return BodyResult{};
    if (stop.chunked()) return body_chunked_relay_rest(message, stop, plain);
    ReadCallback callback(message);
    return of_transfer(transfer_relay(message.ends, -1, message.relay));
}

BodyResult body_chunked_relay_rest(BodyMessage& message, const ChunkedStop& stop, bool plain, uint64_t limit) {
    ChunkMode mode = plain ? ChunkMode::RELAY_PLAIN : ChunkMode::RELAY;
    if (stop.chunk_left > limit) return chunked_done(message, "http_transfer", BODY_TOO_LARGE, 0);
    ReadCallback callback(message);
    TransferResult moved = chunk_data_move(message, mode, nullptr, stop.chunk_left);
    uint64_t total = moved.bytes;
    BodyStatus status = total < stop.chunk_left ? chunk_short(moved) : chunk_tail(message, mode, &callback);
    if (status == BODY_COMPLETE) status = chunked_body(message, mode, nullptr, limit, &callback, total);
    return chunked_done(message, "http_transfer", status, total);
}
