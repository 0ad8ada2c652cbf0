/* Preloaded into the daemon by the end-to-end tests: shifts the local time
 * that localtime_r gives by the seconds written in the file named by
 * QV_CLOCK_SHIFT_FILE, so that a test moves time windows without waiting. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long shift_seconds(void) {
    const char* path = getenv("QV_CLOCK_SHIFT_FILE");
    long seconds = 0;
    FILE* file = path ? fopen(path, "r") : NULL;
    if (!file) return 0;
    if (fscanf(file, "%ld", &seconds) != 1) seconds = 0;
    fclose(file);
    return seconds;
}

struct tm* localtime_r(const time_t* clock, struct tm* result) {
    static struct tm* (*real)(const time_t*, struct tm*);
    if (!real) real = (struct tm * (*)(const time_t*, struct tm*)) dlsym(RTLD_NEXT, "localtime_r");
    time_t shifted = *clock + shift_seconds();
    return real(&shifted, result);
}
