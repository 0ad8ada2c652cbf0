// The performance log. Minimal: counters are kept; writing rows and rotating
// the file come with the statistics subsystem.
#include "performance_log.h"
#include <unistd.h>

PerformanceLog* performance_log = nullptr;

PerformanceLog::PerformanceLog() = default;

void PerformanceLog::set_connections_handled(uint64_t n) {
    uint64_t held = connections_handled.load();
    while (n > held && !connections_handled.compare_exchange_weak(held, n)) {
    }
}

void* performance_check(void*) {
    for (;;) sleep(2);
    return nullptr;
}

// Nothing is written yet, so there is no file to move.
void performance_log_rotate() {}
