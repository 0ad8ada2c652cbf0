// Server connection set-up: the server socket of a request, taken from the
// server pool or made anew (direct, to an upstream HTTP proxy, through SOCKS
// or an upstream CONNECT tunnel, with TLS when asked), and the reading of a
// response header that reconnects once a pooled connection proves dead.
#ifndef QUORVANEL_PROTOCOL_H
#define QUORVANEL_PROTOCOL_H

struct CONNECTION_T;

// Gives the connection its `server` socket. Result: the descriptor (0 or
// more), or -1 bad arguments, -2 connection failed (also every failed SOCKS,
// CONNECT or TLS handshake), -3 name not resolved.
int protocol_start(CONNECTION_T* connection);
// Drops the current server socket, flushes what is queued for the client and
// starts again; result as protocol_start.
int protocol_reconnect(CONNECTION_T* connection);
// The client's answer when no server connection could be made (`result` as
// protocol_start gives it): the failed-connection page, its status and the
// record's TCP_CONNECTION_FAILED.
void protocol_connect_failed(CONNECTION_T* connection, int result);
// The response header text from the server (heap, the caller frees it). A
// reused connection closed before any byte of an answer is replaced and a
// safe request (and its buffered body) sent again (fetch_resend_allowed);
// anything else gets the client the error page with the failure's status.
// Null after the client has been answered with an error page, or when the
// client can no longer be served.
char* header_get_reconnect(CONNECTION_T* connection, int timeout);
// Asks the upstream proxy (already connected) for a tunnel to the request's
// host and port, answering one 407. 1 when the tunnel stands, else -2.
int proxy_connect(CONNECTION_T* connection);
// The SOCKS handshakes (socks.h) on the connection's server socket for the
// request's host and port, each reply read bounded by the connection's
// timeout. SOCKS4 sends the run-as user name as its user id; SOCKS5 offers
// the forward user and password. Results as socks4_handshake and
// socks5_handshake; without a server socket or a request, -1 (SOCKS4) or -2.
int proxy_socks4(CONNECTION_T* connection);
int proxy_socks5(CONNECTION_T* connection);

// The pool key of the request's server connection: the upstream HTTP proxy
// for FORWARD_HTTP (the request's host when none is named), else the
// request's host and port. Both the set-up and the hand-back use it.
void protocol_pool_target(const CONNECTION_T* connection, const char** host, int* port);

#endif
