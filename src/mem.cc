// Allocation wrappers used by every unit of the daemon.
#include "mem.h"
#include "fatal.h"
#include "log.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>

// calloc zero-fills the block, and xstrndup depends on that for its terminator. A failed
// allocation is logged and returned as NULL, so callers still have to check.
void* xmalloc(unsigned size) {
    if (size == 0) FATAL_ASSERT_MSG("xmalloc");
    void* p = calloc(1, size);
    if (!p) putlog(LOG_ERROR, "[system: malloc:%d:%s], in %s, unable to allocate memory", errno, strerror(errno), "xmalloc");
    return p;
}

// Bytes gained by growing are not zeroed, unlike a block from xmalloc. On failure the old block
// stays valid and still belongs to the caller.
void* xrealloc(void* block, unsigned size) {
    if (size == 0) FATAL_ASSERT_MSG("xrealloc");
    if (!block) return xmalloc(size);
    void* p = realloc(block, size);
    if (!p) putlog(LOG_ERROR, "[system: realloc:%d:%s], in %s, unable to allocate memory", errno, strerror(errno), "xrealloc");
    return p;
}

char* xstrdup(const char* text) {
    if (!text) return nullptr;
    return xstrndup(text, (unsigned)strlen(text));
}

// NULL text gives an empty string here, where xstrdup gives NULL.
char* xstrndup(const char* text, unsigned n) {
    size_t len = text ? strnlen(text, n) : 0;
    char* p = static_cast<char*>(xmalloc((unsigned)len + 1));
    if (p && len) memcpy(p, text, len);
    return p;
}

void out_of_memory() {
    putlog(LOG_ADVICE, "Out of memory: %s:%d in function %s", "src/mem", __LINE__, "out_of_memory");
    abort();
}
