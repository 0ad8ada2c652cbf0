// Data transfer between the two sockets of a connection: sending a prepared
// buffer (plain or chunked), collecting a body into a buffer, relaying a body
// from one side to the other, and the two-way tunnel of CONNECT.
#ifndef QUORVANEL_TRANSFER_H
#define QUORVANEL_TRANSFER_H
#include <cstdint>

#include "header.h"  // SIDE_CLIENT, SIDE_SERVER

class Filebuf;
struct CONNECTION_T;


// Most bytes a Filebuf can hold; a body read whole never grows beyond it.
constexpr uint64_t FILEBUF_CAPACITY = 0xFFFF0000u;
// Bytes a peer may pile up unread in its socket's read buffer while we are
// busy with the other side; beyond this it is not read until we catch up.
constexpr unsigned PENDING_INPUT_MAX = 262144;

// Writes the whole buffer to the server (side 1) or the client (any other
// side) and flushes it. Result: the buffer's size once everything is sent,
// -1 when the socket failed. A detached client counts as sent.
int64_t net_filebuf_send(Filebuf* buf, CONNECTION_T* connection, int side);
// The same in chunked form, chunks of at most BLOCKSIZE bytes, without the
// closing zero-size chunk. Result: data bytes written.
int64_t net_filebuf_send_chunked_p(Filebuf* buf, CONNECTION_T* connection, int side);
// Reads count bytes (-1: until the peer closes) from the server (side 1) or
// the client (side 0) into buf (null: read and drop). A known count that is
// not met marks the request CONN_TRANSFER_FAILED and forbids keep-alive.
// Result: bytes read.
int64_t net_filebuf_read(Filebuf* buf, CONNECTION_T* connection, int side, int64_t count);
// Relays count bytes (-1: until the source closes or is silent for a
// second) from the server to the client (direction 1) or the other way
// (direction 0). Result: bytes read from the source.
int64_t net_transfer(CONNECTION_T* connection, int direction, int64_t count);
// Relays both ways until either side closes, or until count bytes in total
// (count -1: no limit). Result: bytes relayed.
int64_t net_proxy(CONNECTION_T* connection, int64_t count);

#endif
