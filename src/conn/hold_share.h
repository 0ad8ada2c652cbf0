// The one process-wide budget of request bodies held in memory so that they
// can be sent a second time, and a request's share of it. Each request's
// hold is bounded on its own; the budget bounds them all together, however
// many clients upload at once, and a part of it bounds what the requests of
// one client address hold together, so that no one client takes it all.
#ifndef QUORVANEL_HOLD_SHARE_H
#define QUORVANEL_HOLD_SHARE_H
#include <cstdint>
#include <string>
#include <vector>

// The most of `wanted` more bytes a budget of `budget` bytes gives when
// `used` of it are taken: all of them, what is left, or nothing.
uint64_t hold_budget_grant(uint64_t used, uint64_t wanted, uint64_t budget);

// What the budget and the taking address's part of it hold already, and
// what they may hold.
struct HoldUse {
    uint64_t used = 0;          // by every share
    uint64_t budget = 0;        // for every share together
    uint64_t address_used = 0;  // by the shares of the taking address
    uint64_t address_part = UINT64_MAX;
};

// The most of `wanted` more bytes a share may take: what both the budget
// and its address's part have left, all of it or less.
uint64_t hold_share_grant(const HoldUse& use, uint64_t wanted);

// One held body as the choice of who gives way to a new one sees it.
struct HolderFacts {
    uint64_t bytes = 0;         // its share
    bool same_address = false;  // held for the address of the body that asks
    uint64_t came = 0;          // body bytes that came since its hold began
    int64_t measured_ms = 0;    // the time they took; 0 while not measured yet (within its grace)
};

// Whether a holder came slower than `rate` bytes a second since its hold
// began; one not measured yet did not.
bool hold_slower_than(const HolderFacts& holder, uint64_t rate);

// Which holders give their shares back so that a new body's `wanted` bytes
// fit `use` (the budget, and the part of it of the address that asks): of
// those slower than `rate`, slowest first, the asking address's own until
// its part has room (no other address's give way for it), then any until
// the budget has room. Empty when none need give way, or when even all
// that may would not make room: then none does.
std::vector<size_t> hold_give_way(const HoldUse& use, uint64_t wanted, const std::vector<HolderFacts>& holders,
                                  uint64_t rate);

// The bytes every request's share takes of the budget now.
uint64_t hold_budget_used();
// The bytes the shares of one client address take now.
uint64_t hold_address_used(const std::string& address);

// One request's share of the budget. Released when it goes (and by
// release()), so that no exit path of a request keeps its bytes taken.
class HoldShare {
public:
    HoldShare() = default;
    ~HoldShare() { release(); }
    HoldShare(const HoldShare&) = delete;
    HoldShare& operator=(const HoldShare&) = delete;

    // The client address the share counts for, and the most that address
    // may hold in all; a share without one is bounded by the budget alone.
    // Takes effect while the share holds nothing.
    void bind(const std::string& address, uint64_t address_part);
    // Grows the share to `total` bytes in all, whole or not at all: true
    // when it holds them now. A share that holds nothing yet (a new body's)
    // may have the holders slower than `give_way_rate` bytes a second (0:
    // none) give way to it (hold_give_way).
    bool take(uint64_t total, uint64_t budget, uint64_t give_way_rate = 0);
    // Grows the share towards `total` bytes as far as the budget allows,
    // with the same give way: the share's bytes after it.
    uint64_t take_upto(uint64_t total, uint64_t budget, uint64_t give_way_rate = 0);
    // Gives every byte back, and forgets a refusal.
    void release();
    // Gives every byte back and takes no more for this request: its body
    // goes on without being held.
    void give_back();
    // Notes how its body came since its hold began (`came` bytes in
    // `measured_ms`), for the choice of who gives way.
    void pace_note(uint64_t came, int64_t measured_ms);

    uint64_t bytes() const;
    // A take since the last release found the budget short (or the share
    // was given back, or gave way).
    bool refused() const;
    // Its bytes went to a new body (given back by another request's take):
    // its body goes on without being held.
    bool given_way() const;

private:
    uint64_t grow(uint64_t total, uint64_t budget, bool whole, uint64_t give_way_rate);

    // Guarded by the budget's lock: another request's take may end the share.
    uint64_t bytes_ = 0;
    bool refused_ = false;
    bool given_way_ = false;
    uint64_t came_ = 0;
    int64_t measured_ms_ = 0;
    std::string address_;
    uint64_t address_part_ = UINT64_MAX;

    friend struct HoldShareRoom;
};

#endif
