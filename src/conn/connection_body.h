// The bodies of a connection's request (side 0, from the client) and
// response (side 1, from the server): relayed to the other side, read whole,
// dropped or sent, with what that means for the connection (the request
// failed, its body has been read, the exchange's reader on the server).
#ifndef QUORVANEL_CONNECTION_BODY_H
#define QUORVANEL_CONNECTION_BODY_H
#include "body.h"
#include <cstdint>

class Filebuf;
struct CONNECTION_T;

// Writes the buffer to the client; nothing (0) for a request that wants no
// body (HEAD). Result as net_filebuf_send.
int64_t http_send_body(CONNECTION_T* connection, Filebuf* body);
// Relays the side's body (SIDE_CLIENT: the request, SIDE_SERVER: the
// response) to the other side; chunked bodies go out re-chunked without
// extensions and trailers. Result: body bytes read from the source.
int64_t http_transfer(CONNECTION_T* connection, int side);
// Relays the request body to the server as http_transfer does, until the
// server's final answer: then the relay ends, the rest of the body unread
// (BODY_STOPPED). Interim answers and an early 2xx let it go on. However
// it ends, that is decided for both connections as every request body's
// sending is (request_sending_outcome): one that ends short leaves the
// client's rest to the lingering close. Result: body bytes read, the
// status and what ended it.
BodyResult http_request_relay(CONNECTION_T* connection);
// Relays the rest of a request body with a length of which `held` bytes
// were read already (and went first), as http_request_relay relays.
BodyResult http_request_relay_rest(CONNECTION_T* connection, uint64_t held);
// Reads the side's body whole, de-chunked, into a new buffer owned by the
// caller; never null. A chunked request body is bounded by the connection's
// upload limit. Anything short or broken sets CONN_TRANSFER_FAILED.
Filebuf* http_transfer_filebuf(CONNECTION_T* connection, int side);
// Reads the server's response body whole like http_transfer_filebuf, except
// that a body without an announced length stops once it passes cap bytes
// (stop.stopped; a chunked one at cap, one that ends with the connection a
// byte past it), its rest unread and waiting for http_response_relay_rest.
Filebuf* http_transfer_filebuf_upto(CONNECTION_T* connection, uint64_t cap, ChunkedStop& stop);
// Relays the rest of a response stopped by http_transfer_filebuf_upto to
// the client (into nothing once it is gone): a chunked one re-chunked, or
// its data alone when plain; one that ends with the connection up to the
// close. Result: the rest's data bytes.
int64_t http_response_relay_rest(CONNECTION_T* connection, const ChunkedStop& stop, bool plain);
// Reads the start of the request's chunked body, de-chunked, into out: the
// whole body when its data stays within cap bytes (or the hold's growth
// gives past them, and its pace keeps it); else that many bytes, with the rest left on the wire
// (stop.stopped, the request keeps HDR_HAS_BODY and the connection's
// upload_chunk_left) for http_request_chunked_relay_rest or
// http_request_chunked_read_on.
BodyStatus http_request_chunked_read_upto(CONNECTION_T* connection, Filebuf* out, uint64_t cap, ChunkedStop& stop,
                                          const ChunkedHold& hold = {});
// Reads on, into the connection's body, a request body whose start
// http_request_chunked_read_upto left there: the whole of it when its data
// stays within cap bytes in all (or the hold's growth gives past them, and
// its pace keeps it), else up to there, stopped again as that function
// stops (stop.stopped). Only the client is watched: the server's going
// away does not end the read.
BodyStatus http_request_chunked_read_on(CONNECTION_T* connection, uint64_t cap, ChunkedStop& stop,
                                        const ChunkedHold& hold = {});
// Relays the rest of a request body stopped by
// http_request_chunked_read_upto to the server, re-chunked; data beyond
// limit bytes is refused (BODY_TOO_LARGE) before the chunk that crosses it;
// it stops at the server's final answer as http_request_relay does, its
// framing too. Result: the rest's data bytes and the status.
BodyResult http_request_chunked_relay_rest(CONNECTION_T* connection, uint64_t limit);
// Reads and drops the side's body. A request body whose start was read and
// whose rest waits mid-chunk is given up instead: the connection ends.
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

#endif
