// The fatal-assertion path: an internal inconsistency or an allocation that
// must not fail logs where it happened and ends the process through the
// orderly exit, with status 1.
#ifndef QUORVANEL_FATAL_H
#define QUORVANEL_FATAL_H

// unit: "src/<name>" of the source file; alloc_size: bytes of a failed
// allocation, 0 when none.
[[noreturn]] void fatal_assertion(const char* unit, int line, const char* function, unsigned alloc_size);
// "src/<name>" from a compiler __FILE__ path.
const char* fatal_unit_name(const char* path, char* out, unsigned size);

#define FATAL_HERE(fn, size)                                                       \
    do {                                                                           \
        char fatal_unit_[256];                                                     \
        fatal_assertion(fatal_unit_name(__FILE__, fatal_unit_, sizeof fatal_unit_), \
                        __LINE__, (fn), (size));                                   \
    } while (0)
// Stops the process when an invariant of our own does not hold.
#define FATAL_ASSERT(cond, fn) do { if (!(cond)) FATAL_HERE((fn), 0); } while (0)
#define FATAL_ASSERT_MSG(fn) FATAL_HERE((fn), 0)
#define FATAL_ALLOC(fn, size) FATAL_HERE((fn), (size))

#endif
