// HTTP message bodies: how a request or response body is delimited (chunked
// coding, Content-Length or the end of the connection) and the ways it is
// moved between two sockets: relayed, read whole or read and dropped.
#ifndef QUORVANEL_BODY_H
#define QUORVANEL_BODY_H
#include "socket.h"  // SocketCallBackFn
#include "transfer.h"
#include <chrono>
#include <cstdint>
#include <functional>

class Filebuf;

// Outcome of moving a body.
enum BodyStatus : int {
    BODY_COMPLETE = 0,    // the whole body arrived
    BODY_TOO_LARGE = 1,   // it would exceed the caller's bound; the rest is unread
    BODY_MALFORMED = 2,   // broken chunk framing
    BODY_INCOMPLETE = 3,  // the peer closed, failed or went quiet too early
    // A relay that was to stop at the destination's answer did: no failure,
    // but the rest of the body is unread and the destination has a part.
    BODY_STOPPED = 4,
};

// Longest chunk-size line we keep (63 characters and the NUL); extensions
// beyond it are ignored, digits running into the cut are refused.
constexpr int CHUNK_LINE_SIZE = 64;
// Trailer lines after the last chunk that we read and drop at most.
constexpr int CHUNK_TRAILERS_MAX = 64;

// One message's body as it is to be moved: its sockets and waits (the
// source's timeout also bounds chunk ends and trailers, its ctimeout the
// chunk-size lines, the ends' deadline every wait), its header and what
// watches the data.
struct BodyMessage {
    TransferEnds ends;
    const HEADER* header = nullptr;  // null: no body
    bool response = false;           // a request without length or chunking has no body
    // Put on the source socket while the body is read (fn null: none); it
    // sees chunk data only, never the framing lines. Discarding puts none.
    SocketCallBackFn reader = nullptr;
    void* reader_context = nullptr;
    RelayOptions relay;  // for relaying only
    // Filled in by the body functions: what ended the transfer of the
    // body's data or framing that fell short.
    TransferEnd ended = TransferEnd::NONE;
};

// What moving a body achieved.
struct BodyResult {
    uint64_t bytes = 0;  // body data taken from the source
    BodyStatus status = BODY_COMPLETE;
    // What ended a body that is not complete: the source (a framing line
    // that did not come or broke among them), or the destination.
    TransferEnd end = TransferEnd::NONE;
};

// Whether a response can carry a body at all (RFC 9112, 6.3): none answers
// a HEAD, nor has status 1xx, 204 or 304, whatever its lines announce.
bool response_body_possible(const char* request_method, int status);

// Relays the body to ends.other; chunked bodies go out re-chunked without
// extensions and trailers.
BodyResult body_relay(BodyMessage& message);
// Reads the body whole, de-chunked, appending it to out. A chunked body
// whose data would exceed chunked_limit bytes is refused (BODY_TOO_LARGE)
// before its chunk is read.
BodyResult body_read(BodyMessage& message, Filebuf* out, uint64_t chunked_limit);
// Reads and drops the body.
BodyResult body_discard(BodyMessage& message);
// Reads a chunked body, de-chunked, appending it to out, refusing (before
// reading the chunk) data beyond limit bytes. Trailers are read and dropped.
BodyResult body_chunked_read(BodyMessage& message, Filebuf* out, uint64_t limit);
// Where a read that stops at its cap left the body: for a chunked one, the
// data of the chunk it stopped in that is still unread (the rest of the
// body follows).
struct ChunkedStop {
    bool stopped = false;     // the cap was reached before the body's end
    uint64_t chunk_left = 0;  // unread data of the current chunk, > 0 when stopped in chunks
    // It stopped in a chunked body (else one that ends with the connection):
    // a chunked read stops only inside a chunk, short of its end.
    bool chunked() const { return chunk_left > 0; }
};
// How far a read that holds a chunked body may go past its bound: asked,
// before more of a chunk's data is read, with the body data it would hold
// after it, it answers the new bound (a bound below the old one changes
// nothing, one short of what was asked ends the read there). Empty: the
// bound stands.
using ChunkedGrowth = std::function<uint64_t(uint64_t wanted)>;
// The most of a chunk's data a growth is asked for at a time: what a read
// holds then follows the data that came, not the size a chunk-size line
// announces before any of it.
constexpr uint64_t CHUNKED_GROWTH_STEP = 65536;
// How a read that holds a chunked body keeps its pace: asked as the read
// begins, and again whenever one of its waits reaches the deadline it last
// answered with the source still there, with the body data held by then.
// It answers the next deadline (max: none); time_point::min() lets the
// hold go: the read stops in the chunk's data it is reading, or at the
// next chunk's data when it was waiting for a framing line (stop.stopped,
// the rest left on the wire). Empty: no pauses.
using ChunkedPace = std::function<std::chrono::steady_clock::time_point(uint64_t held)>;
// What holds a chunked body as it is read beside the bound.
struct ChunkedHold {
    ChunkedGrowth growth;
    ChunkedPace pace;
};
// Reads a chunked body, de-chunked, into out until its data reaches cap
// bytes (or the hold's growth gives past it, or its pace lets it go), and
// stops there (stop.stopped, status BODY_COMPLETE) instead of refusing it;
// the rest is left for body_chunked_relay_rest.
BodyResult body_chunked_read_upto(BodyMessage& message, Filebuf* out, uint64_t cap, ChunkedStop& stop,
                                  const ChunkedHold& hold = {});
// Reads on where body_chunked_read_upto stopped, appending to out, which
// holds `held` bytes of the body's data already: the rest of the chunk it
// stopped in, then chunk after chunk, until the body ends or its data
// reaches cap bytes (or the hold's growth gives past it, or its pace lets
// it go), where it stops again (stop is where it stopped, or cleared at
// the end). Result bytes: the data read here.
BodyResult body_chunked_read_on(BodyMessage& message, Filebuf* out, uint64_t held, uint64_t cap, ChunkedStop& stop,
                                const ChunkedHold& hold = {});
// Reads the body whole like body_read, holding at most cap bytes of a body
// whose length is not announced: a chunked one stops as
// body_chunked_read_upto does, one that ends with the connection once it
// has gone past cap (stop.stopped, status BODY_COMPLETE, one byte more
// read), the rest left for body_relay_rest. A body of known length is read
// whole: it was judged by its length before.
BodyResult body_read_upto(BodyMessage& message, Filebuf* out, uint64_t cap, ChunkedStop& stop);
// Relays the rest of a body after body_read_upto stopped: a chunked one as
// body_chunked_relay_rest does, one that ends with the connection up to its
// close, whatever the header says by now. Result bytes: the rest's data.
BodyResult body_relay_rest(BodyMessage& message, const ChunkedStop& stop, bool plain);
// Relays the rest of a chunked body after body_chunked_read_upto stopped:
// re-chunked, or the data alone when plain (the receiver finds the end by
// the close). A rest whose data would exceed limit bytes is refused
// (BODY_TOO_LARGE) before the chunk that crosses it is relayed. Result
// bytes: the rest's data.
BodyResult body_chunked_relay_rest(BodyMessage& message, const ChunkedStop& stop, bool plain,
                                   uint64_t limit = UINT64_MAX);
// Reads one chunk-size line from the socket within timeout seconds: the
// size, or -1 when the line is missing or not a valid size.
int64_t chunk_size_next(Socket* socket, int timeout);
// The size a chunk-size line (as read, through its line end) announces, or
// -1: no hexadecimal digits, a sign, an overflowing value, junk after the
// digits other than blanks and a ";" extension, or no line end.
int64_t chunk_size_parse(const char* line);

#endif
