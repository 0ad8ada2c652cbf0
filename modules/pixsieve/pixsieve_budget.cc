// The decode budget: a share that fits is taken, passing larger ones that
// wait only within the room the head of the line leaves, and a wait ends when
// its time runs out or its share is no longer wanted.
#include "pixsieve_budget.h"
#include <algorithm>

namespace {

bool budget_fits(unsigned long long capacity, unsigned long long in_use, unsigned long long bytes) {
    return bytes <= capacity && in_use <= capacity - bytes;
}

}  // namespace

BudgetAnswer pixsieve_budget_answer(const BudgetRoom& room, const std::vector<unsigned long long>& line,
                                    size_t position) {
    if (position >= line.size() || line[position] > room.capacity) return BudgetAnswer::REFUSE;
    unsigned long long in_use = room.in_use, passed = room.passed;
    size_t head = 0;
    for (size_t k = 0;; k++) {
        const unsigned long long bytes = line[k];
        bool taken = false;
        if (bytes > room.capacity) {
            // Never waits, as it can never fit; the one behind it leads.
            if (k == head) head = k + 1;
        } else if (k == head) {
            taken = budget_fits(room.capacity, in_use, bytes);
            if (taken) {
                // The next one leads, and all that is held came before it.
                head = k + 1;
                passed = 0;
            }
        } else {
            // What has passed the head, this one with it, within the room
            // that the head leaves.
            const unsigned long long head_leaves = room.capacity - line[head];
            taken = budget_fits(room.capacity, in_use, bytes) && budget_fits(head_leaves, passed, bytes);
            if (taken) passed += bytes;
        }
        if (taken) in_use += bytes;
        if (k == position) return taken ? BudgetAnswer::TAKE : BudgetAnswer::WAIT;
    }
}

BudgetAnswer DecodeBudget::answer_for(unsigned long turn) const {
    std::vector<unsigned long long> shares;
    size_t position = 0;
    for (const Waiter& waiter : line) {
        if (waiter.turn == turn) position = shares.size();
        shares.push_back(waiter.bytes);
    }
    return pixsieve_budget_answer(BudgetRoom{capacity, used, passed}, shares, position);
}

void DecodeBudget::line_leave(unsigned long turn) {
    const bool led = line.front().turn == turn;
    line.erase(std::find_if(line.begin(), line.end(), [&](const Waiter& waiter) { return waiter.turn == turn; }));
    // What passed the old head came before the new one.
    if (led) passed = 0;
}

BudgetHold DecodeBudget::take(unsigned long long bytes, std::chrono::milliseconds wait,
                              const std::function<bool()>& abandoned) {
    using Clock = std::chrono::steady_clock;
    BudgetHold hold;
    hold.bytes = bytes;
    if (bytes > capacity) return hold;
    const Clock::time_point deadline = Clock::now() + wait;
    Clock::time_point next_look = Clock::now();
    std::unique_lock<std::mutex> guard(lock);
    const unsigned long turn = next_turn++;
    line.push_back({turn, bytes});
    for (;;) {
        if (answer_for(turn) == BudgetAnswer::TAKE) {
            hold.end = BudgetTake::TAKEN;
            break;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            hold.end = BudgetTake::WAIT_RAN_OUT;
            break;
        }
        if (abandoned && now >= next_look) {
            // Looking at a client may take a system call: not under the lock
            // that every other decode waits on. The answer is weighed again
            // after it, so no change made meanwhile is missed.
            guard.unlock();
            const bool gone = abandoned();
            guard.lock();
            if (gone) {
                hold.end = BudgetTake::ABANDONED;
                break;
            }
            next_look = Clock::now() + PIXSIEVE_DECODE_LOOK;
            continue;
        }
        changed.wait_until(guard, abandoned ? std::min(deadline, next_look) : deadline);
    }
    if (hold) {
        used += bytes;
        if (line.front().turn != turn) {
            hold.passed_turn = line.front().turn;
            passed += bytes;
        }
    }
    line_leave(turn);
    // Those behind may fit now, or lead.
    changed.notify_all();
    return hold;
}

void DecodeBudget::give_back(const BudgetHold& hold) {
    if (!hold) return;
    {
        std::lock_guard<std::mutex> guard(lock);
        used -= hold.bytes;
        // Only what passed the present head counts against its room.
        if (hold.passed_turn != BudgetHold::NO_TURN && !line.empty() && line.front().turn == hold.passed_turn)
            passed -= std::min(passed, hold.bytes);
    }
    changed.notify_all();
}

unsigned long long DecodeBudget::in_use() const {
    std::lock_guard<std::mutex> guard(lock);
    return used;
}

size_t DecodeBudget::waiting() const {
    std::lock_guard<std::mutex> guard(lock);
    return line.size();
}
