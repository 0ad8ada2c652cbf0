// Activity log (placeholder writer until rotation and the buffer exist).
#include "log.h"
#include <cstdarg>
#include <cstdio>

void putlog(int level, const char* format, ...) {
    char line[8192];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (!(level & LOG_DEBUG)) fprintf(stderr, "%s\n", line);
}
