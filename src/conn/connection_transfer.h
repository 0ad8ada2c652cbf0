// Transfers over a connection's two sockets: the connection picks the
// sockets, names and waits, and records what a short or cut body means for
// it (the request failed, no keep-alive on either side).
#ifndef QUORVANEL_CONNECTION_TRANSFER_H
#define QUORVANEL_CONNECTION_TRANSFER_H
#include "transfer.h"
#include <cstdint>
#include <string>

class Filebuf;
struct CONNECTION_T;

// What the exchange does with a response body read from the server; it sits
// above this layer, so it registers these at start-up.
struct ResponseHooks {
    // Put on the server socket while a response body is read; called with
    // the connection for every block of body data (-1 stops the read).
    int (*reader)(void* connection, unsigned len, const char* data) = nullptr;
    // The client left during a relayed response: true when the body goes on
    // into a cache object that another reader holds.
    bool (*keeps_storing)(CONNECTION_T* connection) = nullptr;
};
void connection_response_hooks_set(const ResponseHooks& hooks);
const ResponseHooks& connection_response_hooks();

// Writes the whole buffer to the server (side 1) or the client (any other
// side) and flushes it. Result: the buffer's size once everything is sent,
// -1 when the socket failed. A detached client counts as sent.
int64_t net_filebuf_send(Filebuf* buf, CONNECTION_T* connection, int side);
// Puts the bytes in the socket's queue without sending them: they leave with
// the socket's next write, in the same send when that write is small, or at
// its next flush. Result as net_filebuf_send.
int64_t net_text_queue(const std::string& text, CONNECTION_T* connection, int side);
// The same in chunked form, chunks of at most BLOCKSIZE bytes, without the
// closing zero-size chunk. Result: data bytes written.
int64_t net_filebuf_send_chunked_p(Filebuf* buf, CONNECTION_T* connection, int side);
// Writes the buffer to the server only until the server's final answer
// (transfer_send_to_answer), waiting at most the connection's timeout for
// it to take more, and only while the client it goes for is there; what was
// not sent stays unsent.
TransferResult net_filebuf_send_to_answer(Filebuf* buf, CONNECTION_T* connection);
// The same in chunked form, as net_filebuf_send_chunked_p writes it.
TransferResult net_filebuf_send_chunked_to_answer(Filebuf* buf, CONNECTION_T* connection);
// Reads count bytes (-1: until the peer closes) from the server (side 1) or
// the client (side 0) into buf (null: read and drop). A known count that is
// not met marks the request CONN_TRANSFER_FAILED and forbids keep-alive.
// Result: bytes read.
int64_t net_filebuf_read(Filebuf* buf, CONNECTION_T* connection, int side, int64_t count);
// Reads from the server (side 1) or the client (side 0) into buf until the
// peer closes, as net_filebuf_read with count -1 does, but holds no more
// than `hold` bytes: a body that goes on past them stops a byte past them
// (*stopped set), its rest unread. Result: bytes read.
int64_t net_filebuf_read_upto(Filebuf* buf, CONNECTION_T* connection, int side, uint64_t hold, bool* stopped);
// Relays count bytes (-1: until the source closes or is silent for the read
// timeout) from the server to the client (direction 1) or the other way
// (direction 0). Result: bytes read from the source.
int64_t net_transfer(CONNECTION_T* connection, int direction, int64_t count);
// Relays both ways until either side closes, or until count bytes in total
// (count -1: no limit). Result: bytes relayed.
int64_t net_proxy(CONNECTION_T* connection, int64_t count);

#endif
