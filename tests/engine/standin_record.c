/* Appending one line per call to the file IA_STANDIN_RECORD names. */
#include "standin_record.h"
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

void standin_record(const char* format, ...) {
    const char* path = getenv("IA_STANDIN_RECORD");
    if (!path || !*path) return;
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(line, sizeof line - 1, format, arguments);
    va_end(arguments);
    if (length < 0) return;
    if (length > (int)sizeof line - 2) length = (int)sizeof line - 2;
    line[length++] = '\n';
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    if (write(fd, line, (size_t)length) < 0) {
        /* A lost record line shows in the test that reads it. */
    }
    close(fd);
}
