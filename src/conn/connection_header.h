// Header blocks over a connection's two sockets: reading the next block of
// one side, and writing a HEADER to one side with the keep-alive and
// credential choices the connection has made.
#ifndef QUORVANEL_CONNECTION_HEADER_H
#define QUORVANEL_CONNECTION_HEADER_H
#include "header.h"
#include "header_writer.h"
#include <string>

class Filebuf;
struct CONNECTION_T;

// Reads the next header block of one side of a connection within `timeout`
// seconds, and records on the connection a peer that went away: a client
// that hung up ends keep-alive, a vanished server is dropped. The heap text,
// or null when nothing arrived.
char* header_get(CONNECTION_T* connection, int side, int timeout);
// The same read, saying also how it ended, for a caller that must tell a
// refused block from a peer that went away or stayed silent.
HeaderReadResult header_get_result(CONNECTION_T* connection, int side, int timeout);

// Appends the header text for the destination to out.
void header_send_filebuf(Filebuf* out, HEADER* header, CONNECTION_T* connection, int destination);
// Writes the header text to one side (SIDE_CLIENT or SIDE_SERVER); nothing
// to a detached client. Credentials are masked in the logged copy.
void header_send(HEADER* header, CONNECTION_T* connection, int side, int destination);
// What header_send would write, logged as it logs it, for a caller that
// sends it together with what follows; false when nothing is to be sent
// (no header, or a detached client).
bool header_send_text(HEADER* header, CONNECTION_T* connection, int side, int destination, std::string& text);
// header_send for a header whose body follows at once: the text waits in the
// socket's queue and leaves with the body's first bytes (net_text_queue).
void header_queue(HEADER* header, CONNECTION_T* connection, int side, int destination);

// The cookie filter's decision on one cookie line: direction 0 for a
// Set-Cookie line of a response, 1 for a Cookie line of a request; false
// removes the line. The filter registers itself when it is created; until
// then every cookie line passes.
using ConnectionCookieFilter = bool (*)(int direction, CONNECTION_T* connection, const std::string& value);
void connection_cookie_filter_set(ConnectionCookieFilter filter);

#endif
