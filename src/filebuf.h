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
    int Read(const char* path);
    int Save(int fd);
    void Swap(Filebuf* other);
    Filebuf* Dup();
    STACK_T* to_stack();
    int Compress(int gzip);
    int Uncompress(int gzip);
    int Encode(CONNECTION_T* connection);
    int Decode(CONNECTION_T* connection);
};

void zlib_error(int code);

#endif
