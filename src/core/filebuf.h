// Filebuf: the growable byte buffer of every body, page and file, with gzip
// and raw-deflate content coding. Shared with plug-ins, so its layout is fixed.
#ifndef QUORVANEL_FILEBUF_H
#define QUORVANEL_FILEBUF_H
#include <cstdint>

struct CONNECTION_T;

// One line of a buffer split by Filebuf::to_stack; owned by the caller.
struct STACK_T {
    STACK_T* next;
    STACK_T* prev;
    char* text;
};

class Filebuf {
public:
    uint32_t size = 0;       // bytes in use
    uint32_t allocated = 0;  // bytes of storage held
    char* data = nullptr;    // not NUL-terminated
    char* extra = nullptr;   // owned side text (a template's Content-Type)

    Filebuf();
    ~Filebuf();
    Filebuf(const Filebuf&) = delete;
    Filebuf& operator=(const Filebuf&) = delete;

    void Add(const char* bytes, unsigned length);
    void Addf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Resize(int newsize);
    void Trim(int count);
    void Shorten();
    // Appends a whole file; bytes appended, -1 when it cannot be opened.
    int Read(const char* path);
    // Writes all bytes, retrying short writes; bytes written or -1.
    int Save(int fd);
    void Swap(Filebuf* other);
    Filebuf* Dup();
    STACK_T* to_stack();
    // 1 gzip, else raw deflate; 1 done, 0 failed with the buffer unchanged.
    int Compress(int gzip);
    int Uncompress(int gzip);
    // The connection's response coding: defined beside the policy that picks
    // the coding (conn/response_coding.cc); the buffer itself knows bytes only.
    int Encode(CONNECTION_T* connection);
    int Decode(CONNECTION_T* connection);
};

// Largest decoded body Uncompress produces; a larger one fails the decode,
// so a small hostile body cannot exhaust memory.
extern uint32_t UNCOMPRESS_LIMIT;

void zlib_error(int code);

// Content coding by name, with its log lines. filebuf_encode compresses the
// body with the coding named "gzip" or "deflate" (any case); 1 when done, 0
// for a failure or any other name. filebuf_decode undoes the coding that a
// Content-Encoding value names ("gzip" or "deflate" anywhere in it, any
// case); 1 when the body was decoded.
int filebuf_encode(Filebuf* body, const char* coding);
int filebuf_decode(Filebuf* body, const char* content_encoding);

// Outcomes of a bounded decode. A body that stops at its bound is left as
// it was: still coded, as it came.
enum FilebufDecode : int {
    FILEBUF_DECODE_FAILED = 0,
    FILEBUF_DECODED = 1,
    FILEBUF_DECODE_TOO_LARGE = 2,  // the decoded body would pass the bound
};
// Uncompress (gzip 1, else raw deflate) with the decoded size bounded by
// limit, and never beyond UNCOMPRESS_LIMIT.
int filebuf_uncompress(Filebuf* body, int gzip, uint64_t limit);
// filebuf_decode with the same bound.
int filebuf_decode_upto(Filebuf* body, const char* content_encoding, uint64_t limit);

#endif
