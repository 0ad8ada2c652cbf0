// The header writer: turns a HEADER back into header text for an origin
// server, an upstream proxy or the client, always with a fresh first line
// and connection headers of our own; plus the helpers that prepare members
// before writing (Via, X-Cache, If-Modified-Since), the exposure of header
// lines as request variables, and the builder of authentication challenges.
#ifndef QUORVANEL_HEADER_WRITER_H
#define QUORVANEL_HEADER_WRITER_H
#include "header.h"
#include "transfer.h"
#include <ctime>
#include <string>

class Filebuf;
struct CONNECTION_T;
struct CACHEMAP;

// Destinations of a written header.
enum : int {
    SEND_ORIGIN = 0,  // a request to an origin server (or an ICAP request)
    SEND_PROXY = 1,   // a request to an upstream proxy (or one inside an ICAP message)
    SEND_CLIENT = 2,  // a response to the client (or one inside an ICAP message)
};

// Longest Via or X-Cache value we build.
constexpr unsigned HEADER_TAG_MAX = 1022;
// Longest header name in a request variable.
constexpr unsigned HEADER_VARIABLE_NAME_MAX = 1023;
// Longest challenge value.
constexpr unsigned HEADER_CHALLENGE_MAX = 8190;

// Appends the header text for the destination to out.
void header_send_filebuf(Filebuf* out, HEADER* header, CONNECTION_T* connection, int destination);
// Writes the header text to one side (SIDE_CLIENT or SIDE_SERVER); nothing
// to a detached client. Credentials are masked in the logged copy.
void header_send(HEADER* header, CONNECTION_T* connection, int side, int destination);
// What header_send would write, logged as it logs it, for a caller that
// sends it together with what follows; false when nothing is to be sent
// (no header, or a detached client).
bool header_send_text(HEADER* header, CONNECTION_T* connection, int side, int destination, std::string& text);

// A copy of header text fit for the log: the values of Authorization and
// Proxy-Authorization lines (all but their scheme word) and a password in
// the request line's URL are masked.
std::string header_mask_credentials(const std::string& text);

// Via of the request: our own tag, behind any Via it already carries.
void via_header_update(CONNECTION_T* connection);
// X-Cache of the response (rheader): HIT (miss 0) or MISS with our tag,
// behind any X-Cache it already carries.
void xcache_header_update(CONNECTION_T* connection, int miss);
// Adds, by the general rule of the connection, X-Forwarded-For (the client's
// address, replacing a received value) and our Via to the request before it
// goes to a server or upstream proxy.
void forward_headers_update(CONNECTION_T* connection);
// If-Modified-Since of the request: the given time as an HTTP date in UTC.
// The cache's revalidation passes the stored time of its object.
void conditional_header_time(HEADER* request, time_t stored);
// The same with the stored time of a cached object, read under the cache lock.
void conditional_header(HEADER* request, CACHEMAP* object);

// Sets the request variable "<prefix>[<name in lower case>]" to each line's
// value, in order, so later lines of a name win.
void header_variables(CONNECTION_T* connection, std::string prefix, HTTP_HEADER_LIST& lines);

// A 401 (www) or 407 challenge with Content-Length 0 whose lines offer
// Negotiate and NTLM (when offer_negotiate) and Basic for the realm.
HEADER* auth_header(bool www, bool offer_negotiate, const char* realm);

// The version label in our Via and X-Cache values.
const char* header_version_label();

#endif
