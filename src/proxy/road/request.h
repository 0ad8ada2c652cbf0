// The request driver: carries one request of a client connection from its
// first header byte until a handler has answered it.
#ifndef QUORVANEL_REQUEST_H
#define QUORVANEL_REQUEST_H

struct CONNECTION_T;

// Serves one request. The result carries no meaning; the worker loop reads
// what the request left in the connection record (keepalive, flags, cachemap,
// server, log_entry).
int handle_request(CONNECTION_T* connection);

// The header and body steps again, for a request that replaced the one
// being served inside the auth stage (the last leg of an NTLM or Negotiate
// exchange): rewrite stage on its raw text, second parse, URL commands and
// limits, request body. 0 the request goes on; 1 a step answered or ended it.
int request_steps_again(CONNECTION_T* connection);

#endif
