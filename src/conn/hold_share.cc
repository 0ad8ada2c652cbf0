// The budget of held request bodies: one count for the whole process and
// one per client address holding any, taken and given back under a lock.
#include "hold_share.h"
#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace {

std::atomic<uint64_t> budget_used{0};
std::mutex address_lock;
std::unordered_map<std::string, uint64_t> address_used;  // only addresses holding bytes

uint64_t address_bytes(const std::string& address) {
    auto found = address_used.find(address);
    return found == address_used.end() ? 0 : found->second;
}

}  // namespace

uint64_t hold_budget_grant(uint64_t used, uint64_t wanted, uint64_t budget) {
    uint64_t left = used < budget ? budget - used : 0;
    return wanted < left ? wanted : left;
}

uint64_t hold_share_grant(const HoldUse& use, uint64_t wanted) {
    uint64_t granted = hold_budget_grant(use.used, wanted, use.budget);
    return hold_budget_grant(use.address_used, granted, use.address_part);
}

uint64_t hold_budget_used() { return budget_used.load(std::memory_order_relaxed); }

uint64_t hold_address_used(const std::string& address) {
    std::lock_guard<std::mutex> guard(address_lock);
    return address_bytes(address);
}

void HoldShare::bind(const std::string& address, uint64_t address_part) {
    if (bytes_ > 0) return;
    address_ = address;
    address_part_ = address.empty() ? UINT64_MAX : address_part;
}

uint64_t HoldShare::grow(uint64_t total, uint64_t budget, bool whole) {
    if (total <= bytes_) return bytes_;
    uint64_t wanted = total - bytes_;
    std::lock_guard<std::mutex> guard(address_lock);
    HoldUse use;
    use.used = budget_used.load(std::memory_order_relaxed);
    use.budget = budget;
    use.address_used = address_.empty() ? 0 : address_bytes(address_);
    use.address_part = address_part_;
    uint64_t granted = hold_share_grant(use, wanted);
    if (granted == 0 || (whole && granted < wanted)) {
        refused_ = true;
        return bytes_;
    }
    budget_used.fetch_add(granted, std::memory_order_relaxed);
    if (!address_.empty()) address_used[address_] += granted;
    bytes_ += granted;
    if (granted < wanted) refused_ = true;
    return bytes_;
}

bool HoldShare::take(uint64_t total, uint64_t budget) { return grow(total, budget, true) >= total; }

uint64_t HoldShare::take_upto(uint64_t total, uint64_t budget) { return grow(total, budget, false); }

void HoldShare::release() {
    if (bytes_ > 0) {
        std::lock_guard<std::mutex> guard(address_lock);
        budget_used.fetch_sub(bytes_, std::memory_order_relaxed);
        if (!address_.empty()) {
            auto found = address_used.find(address_);
            if (found != address_used.end() && (found->second -= std::min(found->second, bytes_)) == 0)
                address_used.erase(found);
        }
    }
    bytes_ = 0;
    refused_ = false;
}

void HoldShare::give_back() {
    release();
    refused_ = true;
}
