// The parsed-URL record and the small URL toolkit: parse, build, compare,
// URL encoding, path clean-up, scheme ports, FTP address notation and the
// breadcrumb links above a directory listing.
#ifndef QUORVANEL_URL_H
#define QUORVANEL_URL_H
#include <netinet/in.h>
#include <string>

// Owned by whoever url_parse handed it to; released with url_free.
struct URL {
    char* user;      // NULL when the URL carries no credentials
    char* password;  // NULL when the URL carries no credentials
    char* scheme;    // lower case
    char* host;      // lower case, bytes outside 0x21..0x7f removed
    char* path;      // from the first "/" on, query kept, fragment dropped; "/" by default
    int port;        // as written, else the scheme's default (protocol_port)
};

// Parses untrusted text; NULL when it is not an accepted URL. Never reads
// past the terminating NUL, whatever the text holds.
URL* url_parse(const char* text);
// "scheme://host:port/path", the port always written; at most 1023 characters.
char* url_create(const URL* url);
void url_free(URL* url);
// True when both name the same resource; credentials count only when both
// sides carry them.
bool urlcmp(const URL* a, const URL* b);

// URL-encodes at most the first n characters (all-ones for the whole text).
char* url_encode(const char* text, unsigned n);
// Decodes "+" and "%xx" escapes, reading at most n characters.
char* url_decode(const char* text, unsigned n);
// The same bytes whole: an escape that decodes to 0 stays in the result,
// where url_decode's text would end.
std::string url_decode_bytes(const char* text, unsigned n);
// Removes, in place, every byte of 0x20 or below and of 0x80 or above; 0.
int url_strip(char* text);
// The first 2047 characters of a path, fragment cut, passed through url_strip.
char* url_path_fix(const char* path);
// 80 for "http", 21 for "ftp" (any case), else 0.
int protocol_port(const char* scheme);
// HTML links to each directory level of a path.
char* path_to_url(const char* path);

// "h1,h2,h3,h4,p1,p2" of an IPv4 address and port.
char* ftpport_create(const struct sockaddr_in* address);
// The address of six comma-separated numbers; NULL unless there are exactly
// six, each within 0..255. Trailing text after a number is ignored, so the
// text behind the "(" of a PASV reply can be handed over as it is.
struct sockaddr_in* ftpport_parse(const char* text);

#endif
