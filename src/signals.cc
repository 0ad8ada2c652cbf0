// Signals and the orderly exit.
#include "fatal.h"
#include "log.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Names the source unit of a failed assertion and ends the process with status 1 after logging it.
// The name starts at "src/", else at "modules/", and loses its extension: /b/src/signals.cc gives
// src/signals.
const char* fatal_unit_name(const char* path, char* out, unsigned size) {
    const char* p = strstr(path, "src/");
    if (!p) p = strstr(path, "modules/");
    if (!p) p = path;
    snprintf(out, size, "%s", p);
    char* dot = strrchr(out, '.');
    if (dot) *dot = 0;
    return out;
}

void fatal_assertion(const char* unit, int line, const char* function, unsigned alloc_size) {
    putlog(LOG_ADVICE, "System Unstable: Please Restart");
    putlog(LOG_ADVICE, "ASSERTION: %s:%d in function %s", unit, line, function);
    // Zero means no allocation was involved.
    if (alloc_size) putlog(LOG_ADVICE, "Failed to allocate %u bytes of memory", alloc_size);
    printf("\nSystem Unstable: Please Restart\n");
    fflush(stdout);
    exit(1);
}
