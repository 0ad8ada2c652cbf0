/*
 * Returns the unused part of a thread's stack to the system. The bounds are looked up once per
 * thread, the page range is computed by plain arithmetic on them, and madvise then drops those
 * pages while the mapping itself stays usable.
 */
#include "stack_release.h"
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The calling thread's stack, looked up once per thread.
struct StackBounds {
    bool looked_up = false;
    bool known = false;
    uintptr_t low = 0;
    uintptr_t high = 0;
};

thread_local StackBounds own_stack;

bool stack_bounds(uintptr_t* low, uintptr_t* high) {
    StackBounds& bounds = own_stack;
    if (!bounds.looked_up) {
        // Set before the lookup, so a failed one is remembered as unknown and not repeated.
        bounds.looked_up = true;
        pthread_attr_t attr;
        // On Linux the thread id equals the process id only in the main thread.
        bool main_thread = syscall(SYS_gettid) == getpid();
        if (!main_thread && pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* address = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &address, &size) == 0 && address && size > 0) {
                bounds.low = reinterpret_cast<uintptr_t>(address);
                bounds.high = bounds.low + size;
                bounds.known = true;
            }
            pthread_attr_destroy(&attr);
        }
    }
    *low = bounds.low;
    *high = bounds.high;
    return bounds.known;
}

}  // namespace

StackRange stack_unused_range(uintptr_t low, uintptr_t high, uintptr_t frame, size_t page, size_t kept) {
    StackRange range;
    // The last test also keeps frame - kept from falling below low.
    if (page == 0 || frame < low || frame >= high || frame - low <= kept) return range;
    // Rounds inwards to whole pages: low 0x10000, frame 0x1a100, page and kept 0x1000 give 0x10000
    // to 0x19000, nine pages.
    uintptr_t begin = (low + page - 1) / page * page;
    uintptr_t end = (frame - kept) / page * page;
    if (end > begin) {
        range.begin = begin;
        range.end = end;
    }
    return range;
}

// Not inlined, so that its frame lies below the caller's and the pages it
// keeps hold this call and the system call's.
__attribute__((noinline)) bool stack_unused_release() {
    uintptr_t low = 0, high = 0;
    if (!stack_bounds(&low, &high)) return false;
    long page = sysconf(_SC_PAGESIZE);
    uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    StackRange range = stack_unused_range(low, high, frame, page > 0 ? size_t(page) : 4096, STACK_KEPT_BELOW);
    if (range.end > range.begin) madvise(reinterpret_cast<void*>(range.begin), range.end - range.begin, MADV_DONTNEED);
    // True says the bounds were known, even if the range was empty.
    return true;
}
