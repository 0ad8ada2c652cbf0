// The global record, made once by the start-up and kept for the process's life.
#include "global.h"

GLOBAL_T* global = nullptr;

GLOBAL_T* global_create() {
    if (!global) global = new GLOBAL_T();
    return global;
}

RUSAGE_TOTALS* rusage_totals() {
    static RUSAGE_TOTALS before_start;  // workers that end before the record exists
    return global ? global : &before_start;
}
