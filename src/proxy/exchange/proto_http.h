// The HTTP exchange: one request carried to its server (or answered from a
// cached object) and the response delivered to the client, with the
// keep-alive decisions for both connections and the interim answer to
// "Expect: 100-continue".
#ifndef QUORVANEL_PROTO_HTTP_H
#define QUORVANEL_PROTO_HTTP_H

struct CONNECTION_T;

// Most interim (1xx) answers one request may get before its final one; a
// server that sends more is treated as one whose response does not parse.
constexpr int EXCHANGE_INTERIM_MAX = 32;
// Seconds a request with "Expect: 100-continue" waits for the server's 100
// before its body goes anyway: as long as curl waits, and short enough
// that a server which never sends one (HTTP/1.0) costs the upload little.
constexpr int EXPECT_CONTINUE_WAIT = 1;

// 1 when the exchange ended with an answer to the client (the response, a
// block or diagnostic page); -1 when no usable response header came.
int protocol_http(CONNECTION_T* connection);
// True when the server answered the request's Expect with 100. A final
// status given instead is put back in front of the server's unread data,
// so that it is read as the response.
bool handle_expect_and_continue(CONNECTION_T* connection);
// Sets the connection's keepalive from the request (keepalive.h); after a
// failed transfer clears keepalive and server_keepalive.
void keepalive_check_client(CONNECTION_T* connection);
// Sets server_keepalive from the response; may clear keepalive. The new
// server_keepalive.
int keepalive_check_server(CONNECTION_T* connection);
// 0 for statuses after which a server connection is not reused, else 1.
int resp_code_check(int status);
// True when the client may receive a gzip or deflate body.
bool accepts_encoded_content(CONNECTION_T* connection);

#endif
