// The budget of held request bodies: one count for the whole process and
// one per client address holding any, taken and given back under a lock,
// beside the shares that hold bytes now, so that a new body's take can
// have the slowest of them give way.
#include "hold_share.h"
#include "log.h"
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <mutex>
#include <unordered_map>

namespace {

std::atomic<uint64_t> budget_used{0};
// Guards address_used, holding_shares and every share's fields.
std::mutex address_lock;
std::unordered_map<std::string, uint64_t> address_used;  // only addresses holding bytes
std::vector<HoldShare*> holding_shares;                  // the shares holding bytes

uint64_t address_bytes(const std::string& address) {
    auto found = address_used.find(address);
    return found == address_used.end() ? 0 : found->second;
}

uint64_t times(uint64_t a, uint64_t b) { return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b; }

// What more than `limit` the `used` and `wanted` bytes make together.
uint64_t over(uint64_t used, uint64_t wanted, uint64_t limit) {
    if (limit == UINT64_MAX) return 0;
    uint64_t sum = wanted > UINT64_MAX - used ? UINT64_MAX : used + wanted;
    return sum > limit ? sum - limit : 0;
}

// A slower than b: its bytes over its time below b's.
bool slower(const HolderFacts& a, const HolderFacts& b) {
    return times(a.came, uint64_t(b.measured_ms)) < times(b.came, uint64_t(a.measured_ms));
}

// A share given way, as its log line tells of it.
struct GaveWay {
    std::string address;
    uint64_t bytes;
    uint64_t rate;  // bytes a second
};

}  // namespace

// The shares' side of a take that makes others give way, under the lock.
struct HoldShareRoom {
    static HolderFacts facts(const HoldShare& share, const std::string& asking) {
        HolderFacts facts;
        facts.bytes = share.bytes_;
        facts.same_address = !asking.empty() && share.address_ == asking;
        facts.came = share.came_;
        facts.measured_ms = share.measured_ms_;
        return facts;
    }

    // Ends the share of another request: its bytes go back to the budget.
    static void end(HoldShare& share) {
        budget_used.fetch_sub(share.bytes_, std::memory_order_relaxed);
        if (!share.address_.empty()) {
            auto found = address_used.find(share.address_);
            if (found != address_used.end() && (found->second -= std::min(found->second, share.bytes_)) == 0)
                address_used.erase(found);
        }
        holding_shares.erase(std::remove(holding_shares.begin(), holding_shares.end(), &share), holding_shares.end());
        share.bytes_ = 0;
    }

    // Has the holders slower than `rate` that hold_give_way picks give
    // their shares back to make room for `wanted` more bytes of `taker`.
    static std::vector<GaveWay> make_room(const HoldShare& taker, const HoldUse& use, uint64_t wanted, uint64_t rate) {
        std::vector<HoldShare*> others;
        std::vector<HolderFacts> facts;
        for (HoldShare* share : holding_shares) {
            if (share == &taker) continue;
            others.push_back(share);
            facts.push_back(HoldShareRoom::facts(*share, taker.address_));
        }
        std::vector<GaveWay> gave;
        for (size_t chosen : hold_give_way(use, wanted, facts, rate)) {
            HoldShare& share = *others[chosen];
            const HolderFacts& fact = facts[chosen];
            gave.push_back({share.address_, share.bytes_,
                            fact.measured_ms > 0 ? times(fact.came, 1000) / uint64_t(fact.measured_ms) : 0});
            end(share);
            share.refused_ = true;
            share.given_way_ = true;
        }
        return gave;
    }
};

bool hold_slower_than(const HolderFacts& holder, uint64_t rate) {
    return holder.measured_ms > 0 && times(holder.came, 1000) < times(rate, uint64_t(holder.measured_ms));
}

std::vector<size_t> hold_give_way(const HoldUse& use, uint64_t wanted, const std::vector<HolderFacts>& holders,
                                  uint64_t rate) {
    uint64_t part_short = over(use.address_used, wanted, use.address_part);
    uint64_t budget_short = over(use.used, wanted, use.budget);
    if (part_short == 0 && budget_short == 0) return {};
    std::vector<size_t> slow;
    for (size_t i = 0; i < holders.size(); i++)
        if (holders[i].bytes > 0 && hold_slower_than(holders[i], rate)) slow.push_back(i);
    std::stable_sort(slow.begin(), slow.end(), [&](size_t a, size_t b) { return slower(holders[a], holders[b]); });
    std::vector<size_t> chosen;
    std::vector<bool> taken(holders.size(), false);
    uint64_t part_freed = 0, budget_freed = 0;
    auto choose = [&](size_t i) {
        chosen.push_back(i);
        taken[i] = true;
        budget_freed += holders[i].bytes;
        if (holders[i].same_address) part_freed += holders[i].bytes;
    };
    for (size_t i : slow)
        if (part_freed < part_short && holders[i].same_address) choose(i);
    if (part_freed < part_short) return {};
    for (size_t i : slow)
        if (budget_freed < budget_short && !taken[i]) choose(i);
    if (budget_freed < budget_short) return {};
    return chosen;
}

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
    std::lock_guard<std::mutex> guard(address_lock);
    if (bytes_ > 0) return;
    address_ = address;
    address_part_ = address.empty() ? UINT64_MAX : address_part;
}

uint64_t HoldShare::grow(uint64_t total, uint64_t budget, bool whole, uint64_t give_way_rate) {
    std::vector<GaveWay> gave;
    uint64_t bytes;
    {
        std::lock_guard<std::mutex> guard(address_lock);
        if (total <= bytes_) return bytes_;
        uint64_t wanted = total - bytes_;
        HoldUse use;
        use.used = budget_used.load(std::memory_order_relaxed);
        use.budget = budget;
        use.address_used = address_.empty() ? 0 : address_bytes(address_);
        use.address_part = address_part_;
        uint64_t granted = hold_share_grant(use, wanted);
        // Only a new body has others give way: a body held already grows
        // into what is left.
        if (granted < wanted && bytes_ == 0 && give_way_rate > 0) {
            gave = HoldShareRoom::make_room(*this, use, wanted, give_way_rate);
            if (!gave.empty()) {
                use.used = budget_used.load(std::memory_order_relaxed);
                use.address_used = address_.empty() ? 0 : address_bytes(address_);
                granted = hold_share_grant(use, wanted);
            }
        }
        if (granted == 0 || (whole && granted < wanted)) {
            refused_ = true;
        } else {
            if (bytes_ == 0) holding_shares.push_back(this);
            budget_used.fetch_add(granted, std::memory_order_relaxed);
            if (!address_.empty()) address_used[address_] += granted;
            bytes_ += granted;
            if (granted < wanted) refused_ = true;
        }
        bytes = bytes_;
    }
    for (const GaveWay& one : gave)
        putlog(LOG_WARNING | LOG_REQUEST,
               "[IP:%s] held request body of %" PRIu64 " bytes, %" PRIu64
               " bytes a second since its hold began, gives way to a new one from %s",
               one.address.empty() ? "-" : one.address.c_str(), one.bytes, one.rate,
               address_.empty() ? "-" : address_.c_str());
    return bytes;
}

bool HoldShare::take(uint64_t total, uint64_t budget, uint64_t give_way_rate) {
    return grow(total, budget, true, give_way_rate) >= total;
}

uint64_t HoldShare::take_upto(uint64_t total, uint64_t budget, uint64_t give_way_rate) {
    return grow(total, budget, false, give_way_rate);
}

void HoldShare::release() {
    std::lock_guard<std::mutex> guard(address_lock);
    if (bytes_ > 0) HoldShareRoom::end(*this);
    refused_ = false;
    given_way_ = false;
    came_ = 0;
    measured_ms_ = 0;
}

void HoldShare::give_back() {
    release();
    std::lock_guard<std::mutex> guard(address_lock);
    refused_ = true;
}

void HoldShare::pace_note(uint64_t came, int64_t measured_ms) {
    std::lock_guard<std::mutex> guard(address_lock);
    came_ = came;
    measured_ms_ = measured_ms;
}

uint64_t HoldShare::bytes() const {
    std::lock_guard<std::mutex> guard(address_lock);
    return bytes_;
}

bool HoldShare::refused() const {
    std::lock_guard<std::mutex> guard(address_lock);
    return refused_;
}

bool HoldShare::given_way() const {
    std::lock_guard<std::mutex> guard(address_lock);
    return given_way_;
}
