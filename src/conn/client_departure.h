// Whether the client that a request waits on a server for is still there,
// and whether the wait is given up once it is not: shared by the exchanges
// that wait on a slow peer for a client (FTP, ICAP).
#ifndef QUORVANEL_CLIENT_DEPARTURE_H
#define QUORVANEL_CLIENT_DEPARTURE_H

class Socket;

// The client closed its end or its connection broke (null or marked closed
// counts as gone). Bytes it sent ahead (a pipelined request) do not count
// as leaving.
bool client_hung_up(const Socket* client);

// Whether waiting on the server is given up: the client that asked hung up
// while nothing carries the exchange on without it. A prefetch, and a
// buffered download whose client was let go on purpose while the object is
// stored, carry the connection flags that keep it going.
bool server_wait_abandoned(unsigned flags, bool client_hung_up);

#endif
