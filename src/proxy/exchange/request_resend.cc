// How a request body goes out when an upstream proxy may ask for
// credentials: held within the bound and the budget, else relayed only
// until the proxy answers (a proxy that wants credentials answers before
// reading it, and may never read the rest).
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
