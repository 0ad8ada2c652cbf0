// The connection's view of a one-way transfer between its sockets: which is
// the source, how they are named and how long they may be silent, how a
// relay writes, and what a cut body means for the connection.
#ifndef QUORVANEL_CONNECTION_TRANSFER_ENDS_H
#define QUORVANEL_CONNECTION_TRANSFER_ENDS_H
#include "transfer.h"

struct CONNECTION_T;

// The connection's side of a one-way transfer: the side's socket as source,
// the other as its opposite, their names and the connection's waits; from
// the client, the pace its request body must keep.
TransferEnds connection_transfer_ends(CONNECTION_T* connection, int side);
// How a relay from the side writes: held back unless streamed, waiting for
// servers, and going on into the cache when a client leaves a shared object.
RelayOptions connection_relay_options(CONNECTION_T* connection, int side);
// A body was short or cut: the request failed and neither connection is
// reused.
void connection_transfer_failed(CONNECTION_T* connection);

#endif
