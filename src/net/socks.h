// Client side of the SOCKS4 and SOCKS5 handshakes, run on a socket already
// connected to the SOCKS server, for a destination given as plain values.
#ifndef QUORVANEL_SOCKS_H
#define QUORVANEL_SOCKS_H

class Socket;

// Ask the SOCKS server for a tunnel to host:port. `wait` bounds each read of
// a reply in seconds (-1: no bound). 1 on success, else a failure code of
// net_connect.h: SOCKS4 gives -3 when the host does not resolve here, -4
// when the server refuses the user id, -2 when the request is rejected or
// the reply is short, -1 for an unknown reply code or no socket; SOCKS5
// gives -2 for every failure, also when the server wants a password and
// user or password is null.
int socks4_handshake(Socket* server, const char* host, unsigned port, const char* user_id, int wait);
int socks5_handshake(Socket* server, const char* host, unsigned port, const char* user, const char* password,
                     int wait);

#endif
