// Allocation wrappers used by every unit of the daemon: zero-filled blocks,
// failures logged and returned as NULL, a request for 0 bytes a fatal fault.
#include "mem.h"
#include "fatal.h"
#include "log.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <unistd.h>

namespace {

// The block of xmalloc; `clear` false for callers that write every byte.
void* block_new(unsigned size, bool clear) {
    if (size == 0) FATAL_ASSERT_MSG("xmalloc");
    void* p = clear ? calloc(1, size) : malloc(size);
    if (!p) {
        int e = errno;
        putlog(LOG_ERROR, "[system: malloc:%d:%s], in %s, unable to allocate memory", e, strerror(e), "xmalloc");
    }
    return p;
}

}  // namespace

void* xmalloc(unsigned size) { return block_new(size, true); }

void* xrealloc(void* block, unsigned size) {
    if (size == 0) FATAL_ASSERT_MSG("xrealloc");
    if (!block) return xmalloc(size);
    void* p = realloc(block, size);
    if (!p) {
        // realloc leaves the old block alone on failure; the caller still owns it.
        int e = errno;
        putlog(LOG_ERROR, "[system: realloc:%d:%s], in %s, unable to reallocate %u memory", e, strerror(e),
               "xrealloc", size);
    }
    return p;
}

char* xstrdup(const char* text) {
    if (!text) return nullptr;
    return xstrndup(text, (unsigned)strlen(text));
}

char* xstrndup(const char* text, unsigned n) {
    size_t len = text ? strnlen(text, n) : 0;
    // Every byte is written here, so the block is not cleared first.
    char* p = static_cast<char*>(block_new((unsigned)len + 1, false));
    if (!p) return p;
    if (len) memcpy(p, text, len);
    p[len] = 0;
    return p;
}

void out_of_memory() {
    putlog(LOG_ERROR, "Out of memory: %s:%d in function %s", "src/mem", __LINE__, "out_of_memory");
    abort();
}

namespace {

// Allocator limits, set before any thread starts. Without them glibc gives
// every worker thread an arena of its own (up to eight per core) and, after
// the first large block is freed, stops returning arena memory at all: a
// burst of big transfers then leaves hundreds of megabytes resident. Here
// there are as many arenas as cores, blocks of a mebibyte and more are
// mapped on their own and handed back when freed, and an arena gives back
// free memory above 4 MiB at its top; less than that would hand back and
// fault in again the relay buffers of every large response.
bool memory_limits_set() {
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    mallopt(M_ARENA_MAX, cores > 0 ? (int)cores : 8);
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
    return true;
}

const bool memory_limits = memory_limits_set();

}  // namespace

void memory_return(void*) { malloc_trim(0); }
