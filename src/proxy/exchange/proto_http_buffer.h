// Response buffering: whether a body is streamed or read whole first, the
// processing of a whole body, the deadline after which a client waiting for
// a buffered body is sent a status page and detached, and the download
// allowance that refuses a response announced too long.
#ifndef QUORVANEL_PROTO_HTTP_BUFFER_H
#define QUORVANEL_PROTO_HTTP_BUFFER_H
#include <cstdint>
#include <ctime>

struct CONNECTION_T;
class Filebuf;

// True when the response body must be read whole before it is sent; never
// for one announced past the largest body held whole
// (download_buffer_limit_of). Clears CONN_PROCESS once no processor wants
// the body.
bool buffer_check(CONNECTION_T* connection);
// Whether the rest of a capped chunked body goes to the client de-chunked
// (a client before HTTP/1.1 cannot read chunks) rather than re-chunked.
bool buffer_rest_plain(int client_http_version);
// Stages respcheck and respmod over a whole body; false when respcheck
// blocked it (the blocking processor has answered the client).
bool process_response(CONNECTION_T* connection, Filebuf* body);
// Whether the rule gives a client waiting for a buffered body a deadline
// (a buffer wait), past which it is detached and the download finishes
// into the cache.
bool buffer_detaches(CONNECTION_T* connection);
// Starts the buffer deadline from the rule's buffer wait; the wait in
// seconds (0: no deadline).
time_t buffertimeout_set(CONNECTION_T* connection);
// Detaches a client whose buffered, cache-stored download has passed its
// deadline: it gets the "downloading" page and the body goes on into the
// cache. Called for every block of response data.
void buffertimeout_check(CONNECTION_T* connection);
// True when the response may be delivered; false when its announced length
// exceeds the download allowance and the client has been answered.
bool transfer_limit_check(CONNECTION_T* connection);

#endif
