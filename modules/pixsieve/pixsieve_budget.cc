// The decode budget: shares taken in order of asking, within a bounded wait.
#include "pixsieve_budget.h"
#include <algorithm>

BudgetAnswer pixsieve_budget_answer(unsigned long long capacity, unsigned long long in_use, unsigned long long bytes,
                                    bool first_in_line) {
    if (bytes > capacity) return BudgetAnswer::REFUSE;
    if (first_in_line && in_use <= capacity - bytes) return BudgetAnswer::TAKE;
    return BudgetAnswer::WAIT;
}

bool DecodeBudget::take(unsigned long long bytes, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> guard(lock);
    if (pixsieve_budget_answer(capacity, used, bytes, line.empty()) == BudgetAnswer::REFUSE) return false;
    const unsigned long ticket = next_ticket++;
    line.push_back(ticket);
    const bool taken = changed.wait_for(guard, wait, [&] {
        return pixsieve_budget_answer(capacity, used, bytes, line.front() == ticket) == BudgetAnswer::TAKE;
    });
    line.erase(std::find(line.begin(), line.end(), ticket));
    if (taken) used += bytes;
    // The next in line may fit now, or be first in line.
    changed.notify_all();
    return taken;
}

void DecodeBudget::give_back(unsigned long long bytes) {
    {
        std::lock_guard<std::mutex> guard(lock);
        used -= bytes;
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
