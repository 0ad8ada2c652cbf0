// Answers to authentication challenges from upstream: Basic and NTLM towards
// an upstream proxy's 407, and Basic with the URL's credentials towards an
// origin server's 401 for internal fetches.
#ifndef QUORVANEL_UPSTREAM_AUTH_H
#define QUORVANEL_UPSTREAM_AUTH_H

struct CONNECTION_T;

// Longest credentials value ("Basic ..." or "NTLM ...") we send.
constexpr unsigned UPSTREAM_CREDENTIALS_MAX = 4094;

// The connection that carried a request an upstream proxy refused with 407.
struct RefusedConnection {
    bool http_proxy = false;      // the request goes through an upstream HTTP proxy (FORWARD_HTTP)
    bool open = false;            // its socket is there and not known to be closed
    bool kept_alive = false;      // it may carry another request (server_keepalive not 0)
    bool body_announced = false;  // the refused request announced a body
};

enum class ResendConnection { SAME, NEW };

// The connection of the refused request held in `rheader`, as it stands.
RefusedConnection upstream_refused_connection(const CONNECTION_T* connection);

// Where the request goes again with credentials. A connection that may
// carry no other request gets a new one; so does a request with a body: a
// proxy that refused it may have left part of it unread whatever it says
// of keep-alive (squid reads no more than 64 KiB of a body it refuses, and
// takes nothing more on that connection), and the rest would be read as
// the next request. Only through an HTTP proxy: the CONNECT handshake of
// an upstream tunnel is answered inside the set-up, on its one connection.
ResendConnection upstream_resend_connection(const RefusedConnection& refused);

// Answers the upstream proxy's 407 held in `rheader` with the scheme of its
// (last) Proxy-Authenticate value: 1 when the request went out again with
// credentials, 0 when nothing could be offered. NTLM replaces `rheader` with
// the challenge response; callers must read it afresh afterwards. Where
// `where` (upstream_resend_connection, decided once for the 407 before
// anything changes the connection) says NEW, the answer goes on a new
// server connection (the old one closed, never pooled); when none can be
// made the result is 0, `server` is null and the client has had the error
// page. Without `where` it is decided here.
int proxy_authenticate(CONNECTION_T* connection, ResendConnection where);
int proxy_authenticate(CONNECTION_T* connection);
// Drops the 407's body and sends the request again (to the proxy), on the
// connection `where` says, with the forward credentials as Basic. 1, or 0
// when they are too long to send or no connection could take them.
int send_basic_response(CONNECTION_T* connection, ResendConnection where);
// The NTLM handshake with the upstream proxy, on the connection `where`
// says: type 1 message, challenge, type 3 message with the real request,
// all on one connection. 1 on success, else 0. The authenticated
// connection stays private to this client.
int send_ntlm_response(CONNECTION_T* connection, ResendConnection where);
// Sends the request again to the origin with the URL's user and password as
// Basic credentials. 1, or 0 when they are too long to send.
int authenicate_basic_response(CONNECTION_T* connection);

#endif
