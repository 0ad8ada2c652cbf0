// What the proxy itself puts into the messages it relays (Via and
// X-Forwarded-For by the general rule, X-Cache, the conditions of a
// revalidation) and the header lines it exposes as request variables.
#ifndef QUORVANEL_PROXY_HEADERS_H
#define QUORVANEL_PROXY_HEADERS_H
#include "header.h"
#include <string>

struct CONNECTION_T;
struct CACHEMAP;

// Longest header name in a request variable.
constexpr unsigned HEADER_VARIABLE_NAME_MAX = 1023;

// Via of the request: our own tag, behind any Via it already carries.
void via_header_update(CONNECTION_T* connection);
// X-Cache of the response (rheader): HIT (miss 0) or MISS with our tag,
// behind any X-Cache it already carries.
void xcache_header_update(CONNECTION_T* connection, int miss);
// Adds, by the general rule of the connection, X-Forwarded-For (the client's
// address, replacing a received value) and our Via to the request before it
// goes to a server or upstream proxy.
void forward_headers_update(CONNECTION_T* connection);
// The conditions of a request that revalidates a cached object: its stored
// Last-Modified (else its stored time) and its ETag, read under the cache
// lock; they replace the client's own If-None-Match.
void conditional_header(HEADER* request, CACHEMAP* object);

// Sets the request variable "<prefix>[<name in lower case>]" to each line's
// value, in order, so later lines of a name win. The prefix is a short word
// of ours (CLIENT, SERVER): past 64 characters it is cut.
void header_variables(CONNECTION_T* connection, std::string prefix, HTTP_HEADER_LIST& lines);

#endif
