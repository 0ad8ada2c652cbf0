// Request bodies held in memory so that they can go a second time, within
// the one budget of such bodies (REQUEST_HOLD_BUDGET): the share a body
// takes, by the road or by the exchange, and the exchange's hold of a body
// the road left on the wire. A body the budget cannot take is relayed once.
#ifndef QUORVANEL_REQUEST_HOLD_H
#define QUORVANEL_REQUEST_HOLD_H
#include "body.h"
#include "hold_pace.h"
#include <cstdint>

struct CONNECTION_T;

// Takes the share of a body announced with `length` bytes before a byte of
// it is read: false, logged, when the budget, or the part of it that the
// client's address may hold, cannot give it all.
bool request_hold_reserve(CONNECTION_T* connection, uint64_t length);

enum class HoldTake {
    HELD,      // read whole into the body buffer
    RELAYED,   // too slow to keep, or gave way: share given back, the part read held, the rest relayed once
               // (CONN_DIRECT_POST)
    ANSWERED,  // cut short or broken: the client has been answered
};

// Reads a body with a length whose share is taken into the body buffer,
// after a "100 Continue" to a client waiting for one. Only the client is
// watched: the server side going away ends nothing, the body goes on a new
// connection once held. One that keeps coming slower than the minimum rate
// (after the grace, over each window), or whose share gave way to a new
// body, is not held any longer. Where and line name the caller in the
// debug line.
HoldTake request_hold_take(CONNECTION_T* connection, const char* where, int line);

// The hold of a chunked body as it is read, for a read that holds `held`
// bytes without a share and may hold up to `cap`: the share grows with the
// body's data as it arrives, as far as the budget allows (logged where it
// runs short), and the read keeps the pace of any held body. The read
// stops where the budget ends, where the pace is lost and where the share
// gives way to a new body.
class ChunkedHoldRead {
public:
    ChunkedHoldRead(CONNECTION_T* connection, uint64_t held, uint64_t cap);
    ChunkedHoldRead(const ChunkedHoldRead&) = delete;
    ChunkedHoldRead& operator=(const ChunkedHoldRead&) = delete;

    // For http_request_chunked_read_upto and _on; lives as long as this.
    const ChunkedHold& hold() const { return hold_; }
    // After a read that stopped: when its pace was lost or its share gave
    // way, the share goes back (logged) and the rest is relayed once. True
    // when it did.
    bool let_go();

private:
    CONNECTION_T* connection_;
    uint64_t held_;
    HoldPace pace_;
    HoldPaceVerdict verdict_ = HoldPaceVerdict::ON;
    uint64_t came_ = 0;
    ChunkedHold hold_;
};
// Holds a body the road left on the wire whole, before the request goes
// out: one with a length when the budget takes it, a chunked one joined to
// the part the road read, up to the bound of such bodies, the user's upload
// limit and the budget. A body not held stays on the wire to be relayed
// (CONN_DIRECT_POST). False when the client has been answered: a body cut
// short or broken, or one past the user's limit.
bool request_hold_rest(CONNECTION_T* connection);
// The user's upload limit; -1 (the default) is no limit at all.
uint64_t request_upload_limit(const CONNECTION_T* connection);
// Logs a body held only because an upstream proxy may ask for credentials.
void request_hold_forced_log();

#endif
