// A request body that may have to reach an upstream proxy twice: first
// without credentials, then with them after the proxy's 407. How the
// exchange sends such a body, decided from plain facts.
#ifndef QUORVANEL_REQUEST_RESEND_H
#define QUORVANEL_REQUEST_RESEND_H
#include <cstdint>

// The most of a request body held in memory so that it can go again,
// however small the upload buffer: room for form posts and ordinary
// uploads, and a bound on what each request of a client can cost.
constexpr uint64_t REQUEST_RESEND_MAX = uint64_t(4) << 20;
// The most that every body held to go again takes in all, whoever holds
// it (the road or the exchange): room for sixteen held bodies of the
// largest size at once, and hundreds of ordinary form posts, while the
// thread limit's worth of uploading clients costs no more than this.
constexpr uint64_t REQUEST_HOLD_BUDGET = uint64_t(64) << 20;
// The most of the budget that the requests of one client address hold
// together: one client's many connections leave the rest to other users.
constexpr uint64_t REQUEST_HOLD_ADDRESS_PART = REQUEST_HOLD_BUDGET / 4;
// A held body must keep coming: after the grace, each window of this many
// seconds must bring at least the minimum rate's worth of it, or its share
// goes back and it is relayed once (so a trickle cannot keep a share for
// good). Far below any real upload link, far above a squatter's trickle.
constexpr int REQUEST_HOLD_PACE_GRACE = 10;            // seconds
constexpr int REQUEST_HOLD_PACE_WINDOW = 10;           // seconds
constexpr uint64_t REQUEST_HOLD_PACE_MIN_RATE = 1024;  // bytes per second

// Once the grace is over, how often the read of a held body looks up from
// the wire between the windows' ends: to note how its body came since its
// hold began (the choice of who gives way measures it), and to let its
// share go soon once it gave way.
constexpr int REQUEST_HOLD_PACE_LOOK_MS = 1000;
// When the budget, or the part of it of a new body's address, cannot give
// that body its share, held bodies that came slower than this since their
// hold began (measured once their grace is over) give theirs back to it,
// slowest first, and go on relayed once. Eight times the minimum rate: the
// largest held body comes whole at it in under nine minutes, while bodies
// that only keep the minimum would hold the budget for over an hour.
constexpr uint64_t REQUEST_HOLD_GIVE_WAY_RATE = 8 * 1024;  // bytes per second

// Whether a held body that brought `bytes` in a window of `seconds` comes
// fast enough to stay held.
bool request_hold_pace_kept(uint64_t bytes, int seconds);
// When, in milliseconds into a hold, its read looks up first after `ms`:
// at the end of the grace, then every REQUEST_HOLD_PACE_LOOK_MS.
int64_t request_hold_look_after(int64_t ms);
// The end of the last window (after the grace, every
// REQUEST_HOLD_PACE_WINDOW seconds) that is over `ms` into a hold; 0
// before the first one ends.
int64_t request_hold_window_end(int64_t ms);

struct ResendInput {
    bool credentials_offered = false;  // a 407 from the upstream proxy would be answered with credentials
    bool relayed = false;              // the body is still on the wire, to be relayed as it arrives
    bool chunked = false;              // in chunked coding (only its start held)
    uint64_t length = 0;               // the announced length of a body that is not chunked
    uint64_t held = 0;                 // of a chunked body still on the wire, the data held already
    bool budget_short = false;         // the budget of held bodies could not hold this one
};

enum class ResendWay {
    SEND,             // as the road left it: a held body goes, any other is relayed
    HOLD,             // read whole first (a chunked body: its rest), so that it can go again
    RELAY_TO_ANSWER,  // relayed once: it cannot go again after the proxy's 407
};

ResendWay request_resend_way(const ResendInput& input);

#endif
