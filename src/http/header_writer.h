// The header writer: turns a HEADER back into header text for an origin
// server, an upstream proxy or the client, always with a fresh first line
// and connection headers of our own; plus the pure helpers that prepare
// members before writing (Via and X-Cache tags, If-Modified-Since), the
// masking of credentials in logged copies and the builder of challenges.
#ifndef QUORVANEL_HEADER_WRITER_H
#define QUORVANEL_HEADER_WRITER_H
#include "header.h"
#include <cstdint>
#include <ctime>
#include <string>

// Destinations of a written header.
enum : int {
    SEND_ORIGIN = 0,  // a request to an origin server (or an ICAP request)
    SEND_PROXY = 1,   // a request to an upstream proxy (or one inside an ICAP message)
    SEND_CLIENT = 2,  // a response to the client (or one inside an ICAP message)
};

// Longest Via or X-Cache value we build.
constexpr unsigned HEADER_TAG_MAX = 1022;
// Longest challenge value.
constexpr unsigned HEADER_CHALLENGE_MAX = 8190;

// Puts one Cookie or Set-Cookie line of an HTTP header to the cookie filter:
// false drops the line; otherwise `value` is what to write.
using HeaderCookieCheck = bool (*)(void* owner, HEADER* header, const HTTP_HEADER& line, std::string& value);

// What the writer must know of the connection a header travels on.
struct HeaderWriteContext {
    // Credentials for an upstream proxy, written towards SEND_PROXY only.
    const char* proxy_authorization = nullptr;
    // Towards a server: false writes "Connection: close".
    bool server_keepalive = true;
    // Towards the client: false writes "close" in its connection line.
    bool client_keepalive = true;
    // The client's request was origin-form (it took us for the server): its
    // connection line is "Connection", otherwise "Proxy-Connection".
    bool client_origin_form = false;
    // Null writes every cookie line as received.
    HeaderCookieCheck cookie_check = nullptr;
    void* cookie_owner = nullptr;
};

// The header text for the destination.
std::string header_text_build(HEADER* header, const HeaderWriteContext& context, int destination);

// A copy of header text fit for the log: the values of Authorization and
// Proxy-Authorization lines (all but their scheme word) and a password in
// the request line's URL are masked.
std::string header_mask_credentials(const std::string& text);

// Via of the request: our tag for the listening address and port, behind
// any Via it already carries.
void header_via_add(HEADER* request, const char* interface_ip, int listen_port);
// X-Cache of the response: HIT or MISS with our tag, behind any X-Cache it
// already carries.
void header_xcache_add(HEADER* response, bool miss);

// The age a response arrived with: the first member of its first Age line,
// when that is a number of seconds (else, or without an Age line, 0), at
// most 2^31.
uint64_t header_age_received(const HEADER* response);

// Age of a response served from the cache: the age it arrived with
// (header_age_received) plus the seconds it spent here, as one value
// (RFC 9111 5.1) that replaces its received Age lines. Past 2^31 it stays
// 2^31.
void header_age_set(HEADER* response, uint64_t resident);

// A 401 (www) or 407 challenge with Content-Length 0 whose lines offer
// Negotiate and NTLM (when offer_negotiate) and Basic for the realm.
HEADER* auth_header(bool www, bool offer_negotiate, const char* realm);

// The version label in our Via and X-Cache values.
const char* header_version_label();

#endif
