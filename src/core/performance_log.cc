// The performance log: atomic counters and gauges in memory, its idle
// service thread and its (empty) rotation step.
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

// No file is written, so there is none to move.
void performance_log_rotate() {}
