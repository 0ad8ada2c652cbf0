// Client side of the SOCKS4 and SOCKS5 handshakes, run on a server socket
// already connected to the SOCKS server.
#ifndef QUORVANEL_SOCKS_H
#define QUORVANEL_SOCKS_H

struct CONNECTION_T;

// Ask the SOCKS server for a tunnel to the request's host and port. 1 on
// success, else a failure code of net_connect.h: SOCKS4 gives -3 when the
// host does not resolve, -4 when the server refuses the user id, -2 when the
// request is rejected or the reply is short, -1 for an unknown reply code;
// SOCKS5 gives -2 for every failure.
int proxy_socks4(CONNECTION_T* connection);
int proxy_socks5(CONNECTION_T* connection);

#endif
