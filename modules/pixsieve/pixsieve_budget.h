// The memory that the image decodes running at once may hold, shared by the
// whole process: the engine's pixel buffers and GD's decoded images take
// their share before they allocate it, waiting their turn for a bounded time,
// and give it back when freed.
#ifndef PIXSIEVE_BUDGET_H
#define PIXSIEVE_BUDGET_H
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

// Room for the largest image decoded at all (PIXSIEVE_MAX_PIXELS of a
// 16-bit PNG with alpha, about 200 MB); images of one or two megapixels take
// 10 to 30 MB each, so many of those decode side by side.
constexpr unsigned long long PIXSIEVE_DECODE_BUDGET = 256ULL * 1024 * 1024;
// How long a decode waits for its share; past it the image is taken as one
// that cannot be decoded. Each client has a worker of its own, so the wait
// holds back only the client whose image it is.
constexpr std::chrono::seconds PIXSIEVE_DECODE_WAIT{30};

enum class BudgetAnswer { TAKE, WAIT, REFUSE };

// A share of `bytes` is taken when it is the first in line and fits beside
// what is in use, waits otherwise, and is refused when it can never fit.
BudgetAnswer pixsieve_budget_answer(unsigned long long capacity, unsigned long long in_use, unsigned long long bytes,
                                    bool first_in_line);

class DecodeBudget {
public:
    explicit DecodeBudget(unsigned long long capacity) : capacity(capacity) {}
    DecodeBudget(const DecodeBudget&) = delete;
    DecodeBudget& operator=(const DecodeBudget&) = delete;

    // Takes a share in order of asking, waiting at most `wait`; false when
    // it can never fit or the wait ran out.
    bool take(unsigned long long bytes, std::chrono::milliseconds wait);
    void give_back(unsigned long long bytes);
    unsigned long long in_use() const;
    // Takers waiting for their share.
    size_t waiting() const;

private:
    const unsigned long long capacity;
    mutable std::mutex lock;
    std::condition_variable changed;
    unsigned long long used = 0;     // guarded by lock
    std::deque<unsigned long> line;  // tickets of the waiting takers, oldest first; guarded by lock
    unsigned long next_ticket = 0;   // guarded by lock
};

// A share held for one decode, given back when it ends.
class DecodeShare {
public:
    DecodeShare(DecodeBudget& budget, unsigned long long bytes, std::chrono::milliseconds wait)
        : budget(budget), bytes(bytes), held(budget.take(bytes, wait)) {}
    ~DecodeShare() {
        if (held) budget.give_back(bytes);
    }
    DecodeShare(const DecodeShare&) = delete;
    DecodeShare& operator=(const DecodeShare&) = delete;
    explicit operator bool() const { return held; }

private:
    DecodeBudget& budget;
    const unsigned long long bytes;
    const bool held;
};

#endif
