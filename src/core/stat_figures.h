// Process figures that the global statistics show: sizes read from
// /proc/self/statm, and CPU time and page faults kept in the global record.
#ifndef QUORVANEL_STAT_FIGURES_H
#define QUORVANEL_STAT_FIGURES_H
#include <cstddef>

// The sizes of /proc/self/statm, in its order; bytes once loaded.
struct statm_t {
    size_t size;
    size_t resident;
    size_t share;
    size_t text;
    size_t lib;
    size_t data;
    size_t dt;
};

// Loads the current process sizes; false when they cannot be read.
bool statm_load(statm_t* figures);
// For tests: reads the sizes from another file; nullptr restores /proc/self/statm.
void statm_source_set(const char* path);

// Whole, resident and shared size in bytes; 0 when unreadable.
unsigned stat_size();
unsigned stat_resident();
unsigned stat_share();
// Page faults accumulated in the global record.
unsigned stat_minflt();
unsigned stat_majflt();
// Accumulated CPU time as a new heap text "hh:mm:ss.hh", freed by the caller.
char* stat_usertime();
char* stat_systime();

#endif
