// A held body's looks and windows, timed from the start of its hold; the
// rate and the schedule are request_resend's decisions.
#include "hold_pace.h"
#include "hold_share.h"
#include "log.h"
#include "request_resend.h"
#include <cinttypes>

using Clock = std::chrono::steady_clock;

HoldPace::HoldPace(HoldShare& share, const char* client)
    : share_(share), client_(client), start_(Clock::now()), next_ms_(request_hold_look_after(0)) {}

Clock::time_point HoldPace::deadline() const { return start_ + std::chrono::milliseconds(next_ms_); }

HoldPaceVerdict HoldPace::look(uint64_t came) {
    if (share_.given_way()) return HoldPaceVerdict::GAVE_WAY;
    int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    if (elapsed < next_ms_) return HoldPaceVerdict::ON;
    // A look that came late still judges the windows it passed, as one.
    next_ms_ = request_hold_look_after(elapsed);
    share_.pace_note(came, elapsed);
    int64_t window_end = request_hold_window_end(elapsed);
    bool first = !measured_;
    if (first) {
        measured_ = true;
        window_ms_ = window_end > 0 ? window_end : request_hold_look_after(0);
        window_came_ = came;
    }
    if (first || window_end > window_ms_)
        putlog(LOG_DEBUG | LOG_REQUEST,
               "[IP:%s] held request body came at %" PRIu64 " bytes a second since its hold began (%" PRIu64
               " bytes in %" PRId64 " ms)",
               client_, elapsed > 0 ? came * 1000 / uint64_t(elapsed) : 0, came, elapsed);
    if (window_end <= window_ms_) return HoldPaceVerdict::ON;
    int seconds = int((window_end - window_ms_) / 1000);
    bool kept = request_hold_pace_kept(came - window_came_, seconds);
    window_ms_ = window_end;
    window_came_ = came;
    return kept ? HoldPaceVerdict::ON : HoldPaceVerdict::SLOW;
}
