// The pace a request body held to go again must keep as it is read: after
// a grace, each window must bring the minimum rate's worth of it, and its
// share may have to give way to a new body meanwhile. The reads of held
// bodies, with a length or chunked, look up from the wire at the looks this
// keeps and ask it whether they go on.
#ifndef QUORVANEL_HOLD_PACE_H
#define QUORVANEL_HOLD_PACE_H
#include <chrono>
#include <cstdint>

class HoldShare;

enum class HoldPaceVerdict {
    ON,        // still held
    SLOW,      // a window brought less than the minimum rate
    GAVE_WAY,  // its share went to a new body
};

class HoldPace {
public:
    // The hold of a body whose share is `share` begins now; `client` names
    // the client in log lines.
    HoldPace(HoldShare& share, const char* client);
    HoldPace(const HoldPace&) = delete;
    HoldPace& operator=(const HoldPace&) = delete;

    // The next look.
    std::chrono::steady_clock::time_point deadline() const;
    // Looks at a body of which `came` bytes came since its hold began: at a
    // look that is due, notes them with the share and judges a window
    // that ended; before it, only whether the share gave way.
    HoldPaceVerdict look(uint64_t came);

private:
    HoldShare& share_;
    const char* client_;
    std::chrono::steady_clock::time_point start_;
    int64_t next_ms_;           // the next look, into the hold
    bool measured_ = false;     // the grace is over
    int64_t window_ms_ = 0;     // the window being judged began here
    uint64_t window_came_ = 0;  // with so much of the body come
};

#endif
