// The request driver: carries one request of a client connection from its
// first header byte until a handler has answered it.
#ifndef QUORVANEL_REQUEST_H
#define QUORVANEL_REQUEST_H

struct CONNECTION_T;

// Serves one request. The result carries no meaning; the worker loop reads
// what the request left in the connection record (keepalive, flags, cachemap,
// server, log_entry).
int handle_request(CONNECTION_T* connection);

#endif
