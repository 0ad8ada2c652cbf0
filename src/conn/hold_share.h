// The one process-wide budget of request bodies held in memory so that they
// can be sent a second time, and a request's share of it. Each request's
// hold is bounded on its own; the budget bounds them all together, however
// many clients upload at once.
#ifndef QUORVANEL_HOLD_SHARE_H
#define QUORVANEL_HOLD_SHARE_H
#include <cstdint>

// The most of `wanted` more bytes a budget of `budget` bytes gives when
// `used` of it are taken: all of them, what is left, or nothing.
uint64_t hold_budget_grant(uint64_t used, uint64_t wanted, uint64_t budget);

// The bytes every request's share takes of the budget now.
uint64_t hold_budget_used();

// One request's share of the budget. Released when it goes (and by
// release()), so that no exit path of a request keeps its bytes taken.
class HoldShare {
public:
    HoldShare() = default;
    ~HoldShare() { release(); }
    HoldShare(const HoldShare&) = delete;
    HoldShare& operator=(const HoldShare&) = delete;

    // Grows the share to `total` bytes in all, whole or not at all: true
    // when it holds them now.
    bool take(uint64_t total, uint64_t budget);
    // Grows the share towards `total` bytes as far as the budget allows:
    // the share's bytes after it.
    uint64_t take_upto(uint64_t total, uint64_t budget);
    // Gives every byte back, and forgets a refusal.
    void release();

    uint64_t bytes() const { return bytes_; }
    // A take since the last release found the budget short.
    bool refused() const { return refused_; }

private:
    uint64_t grow(uint64_t total, uint64_t budget, bool whole);

    uint64_t bytes_ = 0;
    bool refused_ = false;
};

#endif
