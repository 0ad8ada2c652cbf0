// How a request body goes out when an upstream proxy may ask for
// credentials: held within the bound and the budget, else relayed only
// until the proxy answers (a proxy that wants credentials answers before
// reading it, and may never read the rest); and the pace a request body
// must keep.
#include "request_resend.h"

ResendWay request_resend_way(const ResendInput& input) {
    if (!input.credentials_offered || !input.relayed) return ResendWay::SEND;
    if (input.budget_short) return ResendWay::RELAY_TO_ANSWER;
    uint64_t size = input.chunked ? input.held : input.length;
    // A chunked body's size shows only as it is read: one whose part held
    // is short of the bound may still end within it.
    bool within = input.chunked ? size < REQUEST_RESEND_MAX : size <= REQUEST_RESEND_MAX;
    return within ? ResendWay::HOLD : ResendWay::RELAY_TO_ANSWER;
}

bool request_hold_pace_kept(uint64_t bytes, int seconds) {
    return seconds <= 0 || bytes >= REQUEST_HOLD_PACE_MIN_RATE * uint64_t(seconds);
}

namespace {

constexpr int64_t GRACE_MS = int64_t(REQUEST_HOLD_PACE_GRACE) * 1000;
constexpr int64_t WINDOW_MS = int64_t(REQUEST_HOLD_PACE_WINDOW) * 1000;

}  // namespace

int64_t request_hold_look_after(int64_t ms) {
    if (ms < GRACE_MS) return GRACE_MS;
    return GRACE_MS + ((ms - GRACE_MS) / REQUEST_HOLD_PACE_LOOK_MS + 1) * REQUEST_HOLD_PACE_LOOK_MS;
}

int64_t request_hold_window_end(int64_t ms) {
    if (ms < GRACE_MS + WINDOW_MS) return 0;
    return GRACE_MS + (ms - GRACE_MS) / WINDOW_MS * WINDOW_MS;
}

TransferPace::Clock::duration request_pace_judge(TransferPace& pace) {
    using Duration = TransferPace::Clock::duration;
    const Duration grace = std::chrono::seconds(REQUEST_HOLD_PACE_GRACE);
    const Duration window = std::chrono::seconds(REQUEST_HOLD_PACE_WINDOW);
    if (!pace.measuring) {
        if (pace.waited < grace) return grace - pace.waited;
        pace.measuring = true;
    } else {
        Duration into = pace.waited - pace.window_start;
        if (into < window) return window - into;
        uint64_t brought = pace.bytes > pace.window_bytes ? pace.bytes - pace.window_bytes : 0;
        if (!request_hold_pace_kept(brought, REQUEST_HOLD_PACE_WINDOW)) {
            // The next window starts here, for a caller that goes on anyway.
            pace.window_start = pace.waited;
            pace.window_bytes = pace.bytes;
            return Duration::zero();
        }
    }
    pace.window_start = pace.waited;
    pace.window_bytes = pace.bytes;
    return window;
}
