// Whether the client that a request waits on a server for is still there,
// and whether the wait is given up once it is not: shared by the exchanges
// that wait on a slow peer for a client (FTP, ICAP, the request road).
#ifndef QUORVANEL_CLIENT_DEPARTURE_H
#define QUORVANEL_CLIENT_DEPARTURE_H
#include <string>

class Socket;
struct CONNECTION_T;

// The client's socket says it left: marked closed, or the client closed its
// end or its connection broke. Bytes it sent ahead (a pipelined request) do
// not count as leaving; neither a missing socket nor one without a
// descriptor says anything.
bool client_socket_left(const Socket* client);

// The client closed its end or its connection broke, as client_socket_left,
// but a missing socket or one without a descriptor counts as gone too.
bool client_hung_up(const Socket* client);

// Whether a client waits for the exchange at all: a prefetch, and a
// buffered download whose client was let go on purpose while the object is
// stored, carry the connection flags that keep it going without one.
bool client_waited_for(unsigned flags);

// Whether waiting on the server is given up: the client that asked hung up
// while nothing carries the exchange on without it (client_waited_for).
bool server_wait_abandoned(unsigned flags, bool client_hung_up);

// Takes the client as gone: its socket, if any, is marked closed, so that
// no page is written to it and no reconnect made for it, and its leaving is
// logged (request) as "<prefix>[IP:<client>] <text>". Logging it once is
// the caller's part.
void client_departure_mark(CONNECTION_T* connection, const std::string& prefix, const std::string& text);

#endif
