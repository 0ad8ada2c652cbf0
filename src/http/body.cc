// Request and response bodies: delimiting by chunked coding, Content-Length
// or connection close, and relaying, reading or dropping them.
// Chunk sizes come from the peer, so the framing is checked strictly: a body
// whose framing is broken ends the connection rather than leaving unread
// bytes to be taken for the next message.
#include "body.h"
#include "chunk_framing.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "socket.h"
#include <algorithm>
#include <chrono>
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

// One line within `seconds` (-1: no bound of its own), and never past the
// transfer's deadline.
int line_get(Socket* socket, char* line, int seconds, Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return socket->GetLine(line, CHUNK_LINE_SIZE, seconds);
    Clock::time_point due = deadline;
    if (seconds >= 0) due = std::min(due, Clock::now() + std::chrono::seconds(seconds));
    return socket->GetLineBy(line, CHUNK_LINE_SIZE, due);
}

// One framing line (chunk size, chunk end or trailer) into line; the status
// of the read.
BodyStatus framing_line(Socket* socket, ReadCallback* callback, char* line, int seconds,
                        Clock::time_point deadline) {
    if (!socket) return BODY_INCOMPLETE;
    if (callback) callback->Hide(true);
    socket->Blocking(true);
    int got = line_get(socket, line, seconds, deadline);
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
                           Clock::time_point deadline = Clock::time_point::max()) {
    char line[CHUNK_LINE_SIZE];
    size = -1;
    BodyStatus status = framing_line(socket, callback, line, timeout, deadline);
    if (status != BODY_COMPLETE) return status;
    size = chunk_size_parse(line);
    return size < 0 ? BODY_MALFORMED : BODY_COMPLETE;
}

BodyStatus chunk_end_read(const BodyMessage& message, ReadCallback* callback) {
    char line[CHUNK_LINE_SIZE];
    BodyStatus status = framing_line(message.ends.source, callback, line, message.ends.timeout, message.ends.deadline);
    if (status != BODY_COMPLETE) return status;
    return empty_line(line) ? BODY_COMPLETE : BODY_MALFORMED;
}

// `lines` counts the trailer lines read so far, across the waits of a read
// that pauses.
BodyStatus trailers_read(const BodyMessage& message, ReadCallback* callback, int& lines) {
    for (; lines <= CHUNK_TRAILERS_MAX; lines++) {
        char line[CHUNK_LINE_SIZE];
        BodyStatus status =
            framing_line(message.ends.source, callback, line, message.ends.timeout, message.ends.deadline);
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

// A chunk's data (or framing) that did not all move: a relay stopped at the
// answer, or cut. What ended it is kept with the message.
BodyStatus chunk_short(BodyMessage& message, const TransferResult& moved) {
    message.ended = moved.end;
    return moved.stopped ? BODY_STOPPED : BODY_INCOMPLETE;
}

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
    return sent.complete ? BODY_COMPLETE : chunk_short(message, sent);
}

// Moves size bytes of one chunk's data the way the mode says.
TransferResult chunk_data_move(BodyMessage& message, ChunkMode mode, Filebuf* out, uint64_t size) {
    if (mode == ChunkMode::RELAY) {
        ChunkSizeLine line = chunk_size_line(size);
        BodyStatus written = framing_write(message, line.text, line.length);
        if (written != BODY_COMPLETE) {
            TransferResult none;
            none.stopped = written == BODY_STOPPED;
            none.end = message.ended;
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
    if (status == BODY_COMPLETE && mode == ChunkMode::RELAY)
        status = framing_write(message, CHUNK_DATA_END, CHUNK_DATA_END_LENGTH);
    return status;
}

// A bound that is about to be crossed by `size` more bytes after `total`:
// the bound growth gives instead, never lower.
uint64_t bound_grown(uint64_t limit, uint64_t total, uint64_t size, const ChunkedGrowth* growth) {
    if (!growth || !*growth || size <= limit - total) return limit;
    uint64_t wanted = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    return std::max(limit, std::min((*growth)(wanted), FILEBUF_CAPACITY));
}

// A read that holds a chunked body up to a bound (READ_UPTO): the bound,
// what may grow it and the pace that may let the hold go. While it keeps a
// pace, the message's waits end at the pace's deadline.
class Holding {
public:
    Holding(BodyMessage& message, uint64_t limit, const ChunkedHold& hold, uint64_t held)
        : message_(message), hold_(hold), limit_(limit), deadline_(message.ends.deadline),
          deadline_pause_(message.ends.deadline_pause) {
        if (!hold_.pace) return;
        message_.ends.deadline_pause = true;
        pace_to(hold_.pace(held));
    }
    ~Holding() {
        message_.ends.deadline = deadline_;
        message_.ends.deadline_pause = deadline_pause_;
    }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

    // The room for more of a chunk's data, `left` bytes of it to come, after
    // `total`: up to the bound, grown a step at a time as far as the growth
    // gives (once it gave less than asked, it is not asked again). None once
    // the hold is let go.
    uint64_t room(uint64_t total, uint64_t left) {
        if (let_go_) return 0;
        if (!full_) {
            uint64_t step = std::min(left, CHUNKED_GROWTH_STEP);
            limit_ = bound_grown(limit_, total, step, &hold_.growth);
            full_ = limit_ - total < step;
        }
        return std::min(left, limit_ - total);
    }

    // A wait that came short: whether it was only the pace's pause, with the
    // source still there. Then the pace says whether the read goes on (its
    // next deadline) or lets the hold go; either way it is no failure.
    bool paused(uint64_t total) {
        if (!hold_.pace || let_go_ || !writable(message_.ends.source)) return false;
        if (message_.ends.deadline == deadline_ || Clock::now() < message_.ends.deadline) return false;
        pace_to(hold_.pace(total));
        return true;
    }

private:
    void pace_to(Clock::time_point next) {
        if (next == Clock::time_point::min()) {
            let_go_ = true;
            message_.ends.deadline = deadline_;
            return;
        }
        message_.ends.deadline = std::min(next, deadline_);
    }

    BodyMessage& message_;
    const ChunkedHold& hold_;
    uint64_t limit_;
    bool full_ = false;     // the growth gave less than asked: the bound stands
    bool let_go_ = false;   // the pace let the hold go
    Clock::time_point deadline_;  // the message's own
    bool deadline_pause_;
};

// One chunk's data, `left` bytes of it still to come, read into out by a
// holding read: as far as its room goes, across its pace's pauses. Where
// the room ends first the read stops inside the chunk (stop), the rest of
// it left on the wire.
BodyStatus chunk_data_hold(BodyMessage& message, Filebuf* out, uint64_t left, Holding& holding, uint64_t& total,
                           ChunkedStop* stop) {
    while (left > 0) {
        uint64_t part = holding.room(total, left);
        if (part == 0) {
            if (stop) {
                stop->stopped = true;
                stop->chunk_left = left;
            }
            return BODY_COMPLETE;
        }
        TransferResult moved = chunk_data_move(message, ChunkMode::READ_UPTO, out, part);
        total += moved.bytes;
        left -= moved.bytes;
        if (moved.bytes < part && !holding.paused(total)) return chunk_short(message, moved);
    }
    return BODY_COMPLETE;
}

// A framing line's read by a holding read: waited for across its pace's
// pauses (a hold let go meanwhile still reads the line, and stops at the
// next chunk's data).
template <typename Read>
BodyStatus framing_held(Holding* holding, const uint64_t& total, Read read) {
    for (;;) {
        BodyStatus status = read();
        if (status != BODY_INCOMPLETE || !holding || !holding->paused(total)) return status;
    }
}

// The chunk loop shared by relaying, reading and dropping. `total` counts
// the body data taken from the source. A relay's destination is looked at
// afresh for every write: the relay may have let it go. READ_UPTO holds
// what `holding` lets it; the other modes refuse a body past `limit`.
BodyStatus chunked_body(BodyMessage& message, ChunkMode mode, Filebuf* out, uint64_t limit, ReadCallback* callback,
                        uint64_t& total, ChunkedStop* stop = nullptr, Holding* holding = nullptr) {
    int trailer_lines = 0;
    for (;;) {
        int64_t size = 0;
        BodyStatus status = framing_held(holding, total, [&] {
            return chunk_size_read(message.ends.source, message.ends.ctimeout, callback, size, message.ends.deadline);
        });
        if (status != BODY_COMPLETE) return status;
        if (size == 0) {
            status = framing_held(holding, total, [&] { return trailers_read(message, callback, trailer_lines); });
            if (status != BODY_COMPLETE) return status;
            if (mode != ChunkMode::RELAY) return BODY_COMPLETE;
            status = framing_write(message, CHUNKED_BODY_END, CHUNKED_BODY_END_LENGTH);
            if (writable(message.ends.other)) message.ends.other->Flush();
            return status;
        }
        if (holding) {
            status = chunk_data_hold(message, out, uint64_t(size), *holding, total, stop);
            if (status != BODY_COMPLETE || (stop && stop->stopped)) return status;
        } else {
            if (uint64_t(size) > limit - total) return BODY_TOO_LARGE;
            TransferResult moved = chunk_data_move(message, mode, out, uint64_t(size));
            total += moved.bytes;
            if (moved.bytes < uint64_t(size)) return chunk_short(message, moved);
        }
        status = framing_held(holding, total, [&] { return chunk_tail(message, mode, callback); });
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

// What ended a body that is not complete: the transfer that fell short, or
// else its source (a framing line that did not come, or broke).
TransferEnd body_end(BodyStatus status, TransferEnd ended) {
    if (status == BODY_COMPLETE || status == BODY_TOO_LARGE) return TransferEnd::NONE;
    if (ended != TransferEnd::NONE) return ended;
    return status == BODY_STOPPED ? TransferEnd::ANSWERED : TransferEnd::SOURCE_CUT;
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
    return BodyResult{total, status, body_end(status, message.ended)};
}

BodyResult of_transfer(const TransferResult& moved) {
    if (moved.complete) return BodyResult{moved.bytes, BODY_COMPLETE};
    BodyStatus status = moved.stopped ? BODY_STOPPED : BODY_INCOMPLETE;
    return BodyResult{moved.bytes, status, body_end(status, moved.end)};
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
                                  const ChunkedHold& hold) {
    stop = ChunkedStop{};
    uint64_t total = 0;
    BodyStatus status;
    {
        ReadCallback callback(message);
        Holding holding(message, std::min(cap, FILEBUF_CAPACITY), hold, total);
        status = chunked_body(message, ChunkMode::READ_UPTO, out, 0, &callback, total, &stop, &holding);
    }
    return chunked_done(message, "http_chunked_read", status, total);
}

BodyResult body_chunked_read_on(BodyMessage& message, Filebuf* out, uint64_t held, uint64_t cap, ChunkedStop& stop,
                                const ChunkedHold& hold) {
    uint64_t left = stop.stopped ? stop.chunk_left : 0;
    stop = ChunkedStop{};
    uint64_t total = held;
    BodyStatus status = BODY_COMPLETE;
    {
        ReadCallback callback(message);
        Holding holding(message, std::max(held, std::min(cap, FILEBUF_CAPACITY)), hold, total);
        if (left > 0) {
            status = chunk_data_hold(message, out, left, holding, total, &stop);
            if (status == BODY_COMPLETE && !stop.stopped)
                status = framing_held(&holding, total,
                                      [&] { return chunk_tail(message, ChunkMode::READ_UPTO, &callback); });
        }
        if (status == BODY_COMPLETE && !stop.stopped)
            status = chunked_body(message, ChunkMode::READ_UPTO, out, 0, &callback, total, &stop, &holding);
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
        BodyStatus status = read.complete || read.stopped ? BODY_COMPLETE : BODY_INCOMPLETE;
        return BodyResult{read.bytes, status, body_end(status, read.end)};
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
    BodyStatus status = total < stop.chunk_left ? chunk_short(message, moved) : chunk_tail(message, mode, &callback);
    if (status == BODY_COMPLETE) status = chunked_body(message, mode, nullptr, limit, &callback, total);
    return chunked_done(message, "http_transfer", status, total);
}
