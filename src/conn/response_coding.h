// Content coding of a response body for one connection: which coding the
// client gets, undoing the server's coding, and the Content-Encoding that
// goes with the body. The bytes are coded by Filebuf.
#ifndef QUORVANEL_RESPONSE_CODING_H
#define QUORVANEL_RESPONSE_CODING_H
#include <cstdint>

struct CONNECTION_T;
class Filebuf;

// The coding a client's Accept-Encoding value allows: "gzip" when it names
// gzip anywhere (any case, quality values not read), else "deflate" when it
// names deflate, else NULL.
const char* response_coding_choose(const char* accept_encoding);

// Compresses the body for the client when the general section's rule asks
// for it (compressout 1) and the client accepts a coding, unless the proxy
// itself asked the server for a coding; the response header then names the
// coding. 1 when the body was compressed.
int response_coding_encode(CONNECTION_T* connection, Filebuf* body);

// The largest body a decode may produce: the largest body held whole
// (buffer_limit, download_buffer_limit of the rule's download buffer and the
// "process" URL command), and never past the fixed bound of every decode
// (UNCOMPRESS_LIMIT).
uint64_t response_coding_decode_cap(uint64_t buffer_limit);

// Undoes the coding the response header's Content-Encoding names, within
// the connection's decode cap, leaving the header to the caller: a
// FilebufDecode outcome. A body that would decode past the cap is left
// coded, as received.
int response_coding_decode_bounded(CONNECTION_T* connection, Filebuf* body);
// The same, 1 when the body was decoded, else 0.
int response_coding_decode(CONNECTION_T* connection, Filebuf* body);

#endif
