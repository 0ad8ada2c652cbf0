// The connection worker loop: the body of every worker thread. It serves the
// requests of one client connection after another, finishes each request,
// keeps the connection for its next request or parks it in the client pool,
// and waits, idle, for the thread table to hand it another connection.
#ifndef QUORVANEL_WORKER_H
#define QUORVANEL_WORKER_H

struct CONNECTION_T;

// Thread body (declared with the thread table, which starts it); never
// returns: the thread ends once its idle wait runs out.
void process_entry(CONNECTION_T* connection);

// Everything that follows one request: the access-log lines, the request's
// cache object, server connection and other per-request members. The
// connection's own members (socket, addresses, identity, timeouts) stay.
void worker_request_finish(CONNECTION_T* connection);
// Two parts of that for records without a client (prefetch fetches): the
// cache object closed, or invalidated after a failed transfer; the server
// socket back to the pool when it may be reused, else closed.
void worker_cache_release(CONNECTION_T* connection);
void worker_server_release(CONNECTION_T* connection);

// Milliseconds a worker in `slot` waits for a keep-alive client's next
// request before parking the connection: low slots wait almost `base`
// seconds, the last ones almost nothing, and a larger overload factor
// shortens the high slots more. Counted in milliseconds, so that a base of a
// second or two still gives the low slots their wait.
int worker_quick_wait(int slot, int maxthreads, int base, int overload);

#endif
