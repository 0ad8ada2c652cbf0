// The budget of held request bodies: one counter for the whole process,
// taken and given back without a lock.
#include "hold_share.h"
#include <atomic>

namespace {

std::atomic<uint64_t> budget_used{0};

}  // namespace

uint64_t hold_budget_grant(uint64_t used, uint64_t wanted, uint64_t budget) {
    uint64_t left = used < budget ? budget - used : 0;
    return wanted < left ? wanted : left;
}

uint64_t hold_budget_used() { return budget_used.load(std::memory_order_relaxed); }

uint64_t HoldShare::grow(uint64_t total, uint64_t budget, bool whole) {
    if (total <= bytes_) return bytes_;
    uint64_t wanted = total - bytes_;
    uint64_t used = budget_used.load(std::memory_order_relaxed);
    uint64_t granted;
    do {
        granted = hold_budget_grant(used, wanted, budget);
        if (granted == 0 || (whole && granted < wanted)) {
            refused_ = true;
            return bytes_;
        }
    } while (!budget_used.compare_exchange_weak(used, used + granted, std::memory_order_relaxed));
    bytes_ += granted;
    if (granted < wanted) refused_ = true;
    return bytes_;
}

bool HoldShare::take(uint64_t total, uint64_t budget) { return grow(total, budget, true) >= total; }

uint64_t HoldShare::take_upto(uint64_t total, uint64_t budget) { return grow(total, budget, false); }

void HoldShare::release() {
    if (bytes_ > 0) budget_used.fetch_sub(bytes_, std::memory_order_relaxed);
    bytes_ = 0;
    refused_ = false;
}
