/*
 * Calls a function repeatedly with 5 ms pauses, testing the bound after each failure, so 12 ms
 * allows four attempts.
 */
#include "poll_within.h"
#include <ctime>

namespace {
constexpr long POLL_STEP_MS = 5;
}

bool poll_within(long bound_ms, const std::function<bool()>& attempt) {
    for (long waited = 0;; waited += POLL_STEP_MS) {
        if (attempt()) return true;
        if (waited >= bound_ms) return false;
        struct timespec pause = {0, POLL_STEP_MS * 1000000L};
        nanosleep(&pause, nullptr);
    }
}
