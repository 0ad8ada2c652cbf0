// The memory that the image decodes running at once may hold, shared by the
// whole process: the engine's pixel buffers and GD's decoded images take
// their share before they allocate it, waiting for a bounded time, and give
// it back when freed. A share that fits is not held behind a larger one that
// does not, and the larger one still gets its turn.
#ifndef PIXSIEVE_BUDGET_H
#define PIXSIEVE_BUDGET_H
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

// Room for the largest image decoded at all (PIXSIEVE_MAX_PIXELS of a
// 16-bit PNG with alpha, about 200 MB); images of one or two megapixels take
// 10 to 30 MB each, so many of those decode side by side.
constexpr unsigned long long PIXSIEVE_DECODE_BUDGET = 256ULL * 1024 * 1024;
// How long a decode waits for its share; past it the image is taken as one
// that cannot be decoded. Each client has a worker of its own, so the wait
// holds back only the client whose image it is.
constexpr std::chrono::seconds PIXSIEVE_DECODE_WAIT{30};
// How often a waiting decode looks whether its client is still there.
constexpr std::chrono::milliseconds PIXSIEVE_DECODE_LOOK{200};

enum class BudgetAnswer { TAKE, WAIT, REFUSE };

// The budget as the waiting shares see it.
struct BudgetRoom {
    unsigned long long capacity = 0;
    unsigned long long in_use = 0;
    // Of in_use, what the shares that passed the head of the line hold.
    unsigned long long passed = 0;
};

// Whether the share at `position` of the line (the waiting shares' bytes,
// oldest first) is taken now, waits, or can never fit. The line is weighed
// from its head, each share taken counting for the ones behind it. The head
// is taken when it fits. A share behind a head that does not fit passes it
// when it fits beside what is in use and what has passed the head, itself
// included, leaves the head its room: the head then fits as soon as the
// shares that held the room when it came to the head have been given back,
// however many smaller ones pass it meanwhile.
BudgetAnswer pixsieve_budget_answer(const BudgetRoom& room, const std::vector<unsigned long long>& line,
                                    size_t position);

// How a wait for a share ended.
enum class BudgetTake { TAKEN, REFUSED, WAIT_RAN_OUT, ABANDONED };

// A share asked for: how its wait ended, and what giving it back takes.
struct BudgetHold {
    static constexpr unsigned long NO_TURN = ~0UL;
    BudgetTake end = BudgetTake::REFUSED;
    unsigned long long bytes = 0;
    // The turn of the head of the line that this share passed, NO_TURN when
    // it passed none.
    unsigned long passed_turn = NO_TURN;
    explicit operator bool() const { return end == BudgetTake::TAKEN; }
};

class DecodeBudget {
public:
    explicit DecodeBudget(unsigned long long capacity) : capacity(capacity) {}
    DecodeBudget(const DecodeBudget&) = delete;
    DecodeBudget& operator=(const DecodeBudget&) = delete;

    // Takes a share as pixsieve_budget_answer says, waiting at most `wait`.
    // While it waits, `abandoned` (when given) is asked every
    // PIXSIEVE_DECODE_LOOK, outside the lock, whether the share is still
    // wanted; once it says no, the share leaves the line. A share that can
    // never fit is refused at once.
    BudgetHold take(unsigned long long bytes, std::chrono::milliseconds wait,
                    const std::function<bool()>& abandoned = nullptr);
    // Gives back a share that was taken.
    void give_back(const BudgetHold& hold);
    unsigned long long in_use() const;
    // Takers waiting for their share.
    size_t waiting() const;

private:
    struct Waiter {
        unsigned long turn;
        unsigned long long bytes;
    };

    const unsigned long long capacity;
    mutable std::mutex lock;
    std::condition_variable changed;
    unsigned long long used = 0;    // guarded by lock
    unsigned long long passed = 0;  // of used, what passed the present head; guarded by lock
    std::deque<Waiter> line;        // the waiting takers, oldest first; guarded by lock
    unsigned long next_turn = 0;    // guarded by lock

    // The caller holds the lock.
    BudgetAnswer answer_for(unsigned long turn) const;
    void line_leave(unsigned long turn);
};

// A share held for one decode, given back when it ends.
class DecodeShare {
public:
    DecodeShare(DecodeBudget& budget, unsigned long long bytes, std::chrono::milliseconds wait,
                const std::function<bool()>& abandoned = nullptr)
        : budget(budget), hold(budget.take(bytes, wait, abandoned)) {}
    ~DecodeShare() {
        if (hold) budget.give_back(hold);
    }
    DecodeShare(const DecodeShare&) = delete;
    DecodeShare& operator=(const DecodeShare&) = delete;
    explicit operator bool() const { return bool(hold); }
    BudgetTake end() const { return hold.end; }

private:
    DecodeBudget& budget;
    const BudgetHold hold;
};

#endif
