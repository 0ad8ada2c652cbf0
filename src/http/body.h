// HTTP message bodies: how a request or response body is delimited (chunked
// coding, Content-Length or the end of the connection) and the four ways it
// is moved: relayed, read whole, read and dropped, or sent from a buffer.
#ifndef QUORVANEL_BODY_H
#define QUORVANEL_BODY_H
#include "transfer.h"
#include <cstdint>

class Filebuf;
struct CONNECTION_T;

// Outcome of reading a body whole.
enum BodyStatus : int {
    BODY_COMPLETE = 0,    // the whole body arrived
    BODY_TOO_LARGE = 1,   // it would exceed the caller's bound; the rest is unread
    BODY_MALFORMED = 2,   // broken chunk framing
    BODY_INCOMPLETE = 3,  // the peer closed, failed or went quiet too early
};

// Longest chunk-size line we keep (63 characters and the NUL); extensions
// beyond it are ignored, digits running into the cut are refused.
constexpr int CHUNK_LINE_SIZE = 64;
// Trailer lines after the last chunk that we read and drop at most.
constexpr int CHUNK_TRAILERS_MAX = 64;

// Writes the buffer to the client; nothing (0) for a request that wants no
// body (HEAD). Result as net_filebuf_send.
int64_t http_send_body(CONNECTION_T* connection, Filebuf* body);
// Relays the side's body (SIDE_CLIENT: the request, SIDE_SERVER: the
// response) to the other side; chunked bodies go out re-chunked without
// extensions and trailers. Result: body bytes read from the source.
int64_t http_transfer(CONNECTION_T* connection, int side);
// Reads the side's body whole, de-chunked, into a new buffer owned by the
// caller; never null. A chunked request body is bounded by the connection's
// upload limit. Anything short or broken sets CONN_TRANSFER_FAILED.
Filebuf* http_transfer_filebuf(CONNECTION_T* connection, int side);
// Reads and drops the side's body.
void http_transfer_discard(CONNECTION_T* connection, int side);
// Reads a chunked body from the side, de-chunked, appending it to out, and
// refuses (BODY_TOO_LARGE, before reading the chunk) a body whose data would
// exceed limit bytes. Trailers are read and dropped. Anything but
// BODY_COMPLETE sets CONN_TRANSFER_FAILED and ends keep-alive, since the
// stream can no longer be trusted. Reading the request clears HDR_HAS_BODY.
BodyStatus http_chunked_read(CONNECTION_T* connection, int side, Filebuf* out, uint64_t limit);
// Reads one chunk-size line from the side's socket: the size, or -1 when the
// line is missing or not a valid size.
int64_t next_chunksize(CONNECTION_T* connection, int side);
// The size a chunk-size line (as read, through its line end) announces, or
// -1: no hexadecimal digits, a sign, an overflowing value, junk after the
// digits other than blanks and a ";" extension, or no line end.
int64_t chunk_size_parse(const char* line);

// Read callback of the server socket for response bodies: feeds the HTML
// stream and the cache object, counts bytes_in and enforces the download
// allowance. 0 to go on, -1 to stop the read.
int protocol_http_read_callback(void* connection, unsigned len, const char* data);

#endif
