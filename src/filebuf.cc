// Filebuf (placeholder with the basic operations).
#include "filebuf.h"
#include "fatal.h"
#include "mem.h"
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

Filebuf::Filebuf() = default;

Filebuf::~Filebuf() {
    free(data);
    free(extra);
}

void Filebuf::Resize(int newsize) {
    unsigned n = (unsigned)newsize;
    // Storage stays put while the new size fits and leaves at most 65536 bytes spare, so small
    // changes skip the realloc.
    if (data && n <= allocated && allocated <= n + 65536u) { size = n; return; }
    if (n == 0) { size = 0; return; }
    // Rounds up to a multiple of 65536: 70000 bytes get 131072.
    unsigned want = (n + 65535u) & ~65535u;
    char* p = static_cast<char*>(xrealloc(data, want));
    if (!p) FATAL_ALLOC("Resize", want);
    data = p;
    allocated = want;
    size = n;
}

void Filebuf::Add(const char* bytes, unsigned length) {
    // Resize overwrites size, so the append offset is taken first.
    unsigned old = size;
    Resize((int)(old + length));
    if (length) memcpy(data + old, bytes, length);
}

void Filebuf::Addf(const char* format, ...) {
    // Formatted text beyond 16383 bytes is cut off.
    char work[16384] = {0};
    va_list ap;
    va_start(ap, format);
    vsnprintf(work, sizeof work, format, ap);
    va_end(ap);
    Add(work, (unsigned)strlen(work));
}
