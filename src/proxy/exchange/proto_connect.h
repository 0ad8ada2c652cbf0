// CONNECT tunnels (a raw two-way relay between the client and the server
// socket) and the connect-back test of an upstream HTTP proxy.
#ifndef QUORVANEL_PROTO_CONNECT_H
#define QUORVANEL_PROTO_CONNECT_H

struct CONNECTION_T;

// Serves one CONNECT request to its end over the existing server socket
// (for FORWARD_HTTP it leads to the upstream proxy, which is asked for the
// tunnel first). Neither connection is reused afterwards. Always 0.
int protocol_connect(CONNECTION_T* connection);

// Sends the request through the upstream HTTP proxy (the server socket) to a
// listener of our own on the address the proxy sees us on, and leaves in
// `rheader` the request header the proxy delivered there (null when none
// came within the connect timeout). The request's host, port and path are
// changed, and the server connection is not reused.
void proxy_test(CONNECTION_T* connection);

#endif
