// Repeated log lines held back: the decision over one key's state, and
// log_repeated, which keeps the state per key and writes through putlog.
#include "log_throttle.h"
#include "log.h"
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex repeats_lock;
std::map<std::string, LogRepeat> repeats;  // guarded by repeats_lock

}  // namespace

LogRepeatStep log_repeat_step(const LogRepeat& state, time_t now, time_t interval) {
    bool due = !state.written || now < state.last || now - state.last >= interval;
    if (!due) {
        LogRepeat next = state;
        next.held_back++;
        return {false, 0, next};
    }
    LogRepeat next;
    next.written = true;
    next.last = now;
    return {true, state.held_back, next};
}

void log_repeated(const char* key, time_t interval, int level, const char* format, ...) {
    LogRepeatStep step;
    {
        // putlog runs after the lock is let go: nothing logs while holding it.
        std::lock_guard<std::mutex> guard(repeats_lock);
        LogRepeat& state = repeats[key];
        step = log_repeat_step(state, time(nullptr), interval);
        state = step.next;
    }
    if (!step.write) return;
    char message[LOG_LINE_MAX + 1];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    if (step.repeated == 0) putlog(level, "%s", message);
    else putlog(level, "%s (repeated %u times)", message, step.repeated);
}

void log_repeats_forget() {
    std::lock_guard<std::mutex> guard(repeats_lock);
    repeats.clear();
}
