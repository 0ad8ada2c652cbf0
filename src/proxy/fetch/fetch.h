// The proxy's own HTTP client: one URL fetched whole into memory over the
// server-side machinery (connection set-up, header writer, body reader and
// server pool), for the configuration loader and services that speak HTTP.
#ifndef QUORVANEL_FETCH_H
#define QUORVANEL_FETCH_H
#include "header.h"
#include <cstdint>

class Filebuf;
struct URL;

// A fetched response; owned by the caller, released with httpresponse_free.
struct HTTPRESPONSE {
    HEADER* header;  // the parsed response header
    Filebuf* body;   // the whole body, de-chunked
};

// Longest body a fetch takes in, counted as it arrives, all chunks of a
// chunked body together: a peer cannot make us buffer without end.
constexpr uint64_t HTTP_FETCH_BODY_MAX = 32u << 20;
// Longest wait for the response header, as for any server.
constexpr int HTTP_FETCH_HEADER_WAIT = 60;

// How long one fetch may take as a whole and how much it may read.
struct FetchBounds {
    int deadline = 0;  // seconds for connect, header and body together; 0: only the waits bound it
    uint64_t body_max = HTTP_FETCH_BODY_MAX;
};

// Fetches the URL (which stays the caller's) with a copy of `headers`, or a
// User-Agent line alone when null. Null when no server connection could be
// made, no response header parsed, or the body came short, broken or over
// its bound. The status is not judged: a 404 comes back like a 200.
HTTPRESPONSE* http_fetch(URL* url, const HTTP_HEADER_LIST* headers);
HTTPRESPONSE* http_fetch_bounded(URL* url, const HTTP_HEADER_LIST* headers, const FetchBounds& bounds);
// A GET in absolute form for the URL, with its user and password as the
// request's URL credentials: what the proxy's own requests start from.
HEADER* fetch_get_request(const URL* url);
// Null is accepted.
void httpresponse_free(HTTPRESPONSE* response);

#endif
