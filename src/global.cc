// The global record, made once by the start-up and kept for the process's life.
#include "global.h"

GLOBAL_T* global = nullptr;

GLOBAL_T* global_create() {
    if (!global) global = new GLOBAL_T();
    return global;
}
