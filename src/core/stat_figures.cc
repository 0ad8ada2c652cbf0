// Process figures for the statistics: sizes read anew from /proc/self/statm
// each time they are shown, CPU time and faults copied from the global
// record under its mutex.
#include "stat_figures.h"
#include "compat.h"
#include "global.h"
#include "log.h"
#include "timeutil.h"
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

const char* const STATM_PATH = "/proc/self/statm";
std::mutex statm_source_lock;
std::string statm_source = STATM_PATH;  // guarded by statm_source_lock

// Returns a copy, so the lock is not held while the file is read and a concurrent statm_source_set
// cannot change the path in use.
std::string statm_path() {
    std::lock_guard<std::mutex> guard(statm_source_lock);
    return statm_source;
}

// A copy of the usage totals, taken under their mutex (the caller may hold a
// group mutex, which comes first in the lock order).
RUSAGE_TOTALS usage_copy() {
    RUSAGE_TOTALS* totals = rusage_totals();
    RUSAGE_TOTALS copy;
    // Held over all the fields, so that seconds and microseconds belong to the same moment. The
    // mutex member is not copied: the result serves for its figures alone.
    pthread_mutex_lock(&totals->mutex);
    copy.user_sec = totals->user_sec;
    copy.user_usec = totals->user_usec;
    copy.sys_sec = totals->sys_sec;
    copy.sys_usec = totals->sys_usec;
    copy.minor_faults = totals->minor_faults;
    copy.major_faults = totals->major_faults;
    pthread_mutex_unlock(&totals->mutex);
    return copy;
}

char* duration_text(int seconds, int microseconds) {
    struct timeval duration {};
    duration.tv_sec = seconds;
    duration.tv_usec = microseconds;
    return timeval_to_string(&duration);
}

// Reads the file once per figure, so two figures shown side by side may come from slightly
// different moments. A failed load gives 0.
unsigned statm_figure(size_t statm_t::*member) {
    statm_t figures;
    return statm_load(&figures) ? (unsigned)(figures.*member) : 0;
}

}  // namespace

void statm_source_set(const char* path) {
    std::lock_guard<std::mutex> guard(statm_source_lock);
    // Null restores the default path.
    statm_source = path ? path : STATM_PATH;
}

// On failure `figures` is left untouched, since it is assigned only after all seven fields have
// parsed.
bool statm_load(statm_t* figures) {
    long pagesize = sysconf(_SC_PAGESIZE);
    std::string source = statm_path();
    const char* path = source.c_str();
    FILE* file = s_fopen(path, "r");
    if (!file) {
        putlog(LOG_ERROR, "failed to open %s", path);
        return false;
    }
    char line[1024];
    bool read = fgets(line, sizeof line, file) != nullptr;
    fclose(file);
    if (!read) {
        putlog(LOG_ERROR, "failed to read from %s", path);
        return false;
    }
    size_t values[7];
    // A line with fewer than seven numbers fails too, but unlike the open and read failures it
    // logs nothing.
    if (sscanf(line, "%zu %zu %zu %zu %zu %zu %zu", &values[0], &values[1], &values[2], &values[3], &values[4],
               &values[5], &values[6]) != 7)
        return false;
    // The file counts pages and the callers get bytes: 250 pages of 4096 bytes become 1024000. The
    // 4096 is used only if sysconf gives no page size.
    size_t page = pagesize > 0 ? (size_t)pagesize : 4096;
    *figures = statm_t{values[0] * page, values[1] * page, values[2] * page, values[3] * page,
                       values[4] * page, values[5] * page, values[6] * page};
    return true;
}

unsigned stat_size() { return statm_figure(&statm_t::size); }
unsigned stat_resident() { return statm_figure(&statm_t::resident); }
unsigned stat_share() { return statm_figure(&statm_t::share); }

unsigned stat_minflt() { return (unsigned)usage_copy().minor_faults; }
unsigned stat_majflt() { return (unsigned)usage_copy().major_faults; }

char* stat_usertime() {
    // Both parts come from one copy. Read separately while the total moves from 1.999999 to
    // 2.000001 seconds, they could pair as 1.000001.
    RUSAGE_TOTALS usage = usage_copy();
    return duration_text(usage.user_sec, usage.user_usec);
}

char* stat_systime() {
    RUSAGE_TOTALS usage = usage_copy();
    return duration_text(usage.sys_sec, usage.sys_usec);
}
