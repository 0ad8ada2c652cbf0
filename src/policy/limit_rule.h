// One limit rule in memory with its usage counters, and the pure decisions
// over it: whether it applies, what a request may still move under all the
// applying rules, how a finished request counts, and when counters restart.
#ifndef QUORVANEL_LIMIT_RULE_H
#define QUORVANEL_LIMIT_RULE_H
#include "limitgroup.h"
#include "stringlist.h"
#include "timeutil.h"
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class FieldVector;

// Positions of the fields of one "limit" entry.
enum LimitField {
    LIMIT_ENABLED,
    LIMIT_COMMENT,
    LIMIT_LDAP_PROFILES,
    LIMIT_PROFILES,
    LIMIT_ACTION,
    LIMIT_TEMPLATE,
    LIMIT_MONTH,
    LIMIT_DAY_OF_MONTH,
    LIMIT_WEEKDAY,
    LIMIT_HOUR,
    LIMIT_MINUTE,
    LIMIT_DOWNLOAD_QUOTA,
    LIMIT_UPLOAD_QUOTA,
    LIMIT_MAX_REQUESTS,
    LIMIT_TRANSFER_RATE,
    LIMIT_RECURRING,
    LIMIT_FLAGS
};

// The action index that makes the rule's window a blocked period.
constexpr int LIMIT_ACTION_BLOCK = 1;

// Bits of the rule's options.
enum LimitFlag : uint32_t {
    LIMIT_COUNT_CACHED = 0x1,  // replies from the cache count and are limited
    LIMIT_NEVER_COUNT = 0x2,
    LIMIT_SHARED_RATE = 0x4,  // one limiter for every connection of the rule
};

// A counted reference to a shared limiter: copies hold their own.
class LimitGroupHold {
public:
    LimitGroupHold() = default;
    // Takes over the creator's reference.
    explicit LimitGroupHold(LimitGroup* created) : group(created) {}
    LimitGroupHold(const LimitGroupHold& other) : group(limitgroup_hold(other.group)) {}
    LimitGroupHold& operator=(const LimitGroupHold& other);
    ~LimitGroupHold() { limitgroup_release(group); }
    LimitGroup* get() const { return group; }

private:
    LimitGroup* group = nullptr;
};

struct LimitCounters {
    uint64_t downloaded = 0;
    uint64_t uploaded = 0;
    uint64_t requests = 0;
};

struct Limit {
    int32_t enabled = 0;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    int32_t action = 0;
    std::string template_name;
    tm_partial start{};  // the low ends of the active time parts; the year never set
    tm_partial end{};    // the high ends
    uint64_t download_quota = 0;
    uint64_t upload_quota = 0;
    uint32_t max_requests = 0;
    uint64_t transfer_rate = 0;
    int32_t recurring = 0;
    uint32_t flags = 0;
    LimitCounters counters;      // guarded by the section lock
    LimitGroupHold shared_rate;  // with LIMIT_SHARED_RATE and a rate only

    Limit() = default;
    // From the fields of one "limit" entry; counters start at zero.
    explicit Limit(const FieldVector& fields);
};

// What a rule tests of a request at one instant.
struct LimitFacts {
    const StringList* ldap_profiles = nullptr;
    const StringList* profiles = nullptr;
    struct tm now {};  // local time
};

bool limit_window_current(const Limit& rule, const struct tm& now);
bool limit_applies(const Limit& rule, const LimitFacts& facts);

// Bytes a quota leaves after what was used; 0 once used up.
uint64_t limit_remaining(uint64_t quota, uint64_t used);
// A configured rate as the limiters take it: larger values saturate.
unsigned limit_rate(uint64_t configured);

enum class LimitRefusal { NONE, TIME, MAX_REQUESTS };

// The outcome of a check over every rule, before anything is applied to the
// connection. Unlimited allowances are UINT64_MAX.
struct LimitDecision {
    bool applied = false;  // some rule applied
    LimitRefusal refusal = LimitRefusal::NONE;
    size_t refusing_rule = 0;
    uint64_t download_allowance = UINT64_MAX;
    uint64_t download_quota = 0;  // of the rule that set the allowance
    bool download_set = false;
    uint64_t upload_allowance = UINT64_MAX;
    uint64_t upload_quota = 0;
    bool upload_set = false;
    bool limit_cached = false;
    unsigned rate = 0;  // 0: no rate
    size_t rate_rule = 0;
};

// Walks every rule in order; the first block ends the walk.
LimitDecision limit_decide(const std::vector<Limit>& rules, const LimitFacts& facts);

// What a finished request moved.
struct LimitUsage {
    uint64_t bytes_in = 0;
    uint64_t request_length = 0;
    bool from_cache = false;  // it had a cache object it did not store
};

// Adds the request to an applying rule's counters.
void limit_count(Limit& rule, const LimitUsage& usage);
// Whether limit_count would change any of the rule's counters for this use
// (a rule without quotas and request limit counts nothing).
bool limit_counts(const Limit& rule, const LimitUsage& usage);

// Zeroes the counters of an enabled rule whose window has ended; true when
// it did.
bool limit_reset_if_over(Limit& rule, const struct tm& now);

#endif
