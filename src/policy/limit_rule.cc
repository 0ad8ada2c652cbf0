// Limit rules: building one from its entry, whether it applies, the walk that
// decides a request's allowances and rate, counting and restarting counters.
#include "limit_rule.h"
#include "field.h"
#include "profile_find.h"
#include <climits>

// Decides what the limit rules allow a request and keeps the usage that those decisions rest on.
// limit_decide filters the rules through limit_applies and compares their quotas with their
// counters, limit_count adds what a finished request moved, and limit_reset_if_over clears the
// counters once the window is over. Nothing here takes a lock, so callers must guard the counters.
LimitGroupHold& LimitGroupHold::operator=(const LimitGroupHold& other) {
    // Hold the new one before giving the old one back: they may be the same.
    LimitGroup* held = limitgroup_hold(other.group);
    limitgroup_release(group);
    group = held;
    return *this;
}

namespace {

// Both ends share one active flag, and an inactive part is zeroed. An active hour part from 8 to
// 17 gives start {1, 8} and end {1, 17}; an inactive one gives {0, 0} twice.
void window_part(const Field& field, tm_field& start, tm_field& end) {
    int32_t active = field.active ? 1 : 0;
    start = {active, active ? field.int_value : 0};
    end = {active, active ? field.int_value2 : 0};
}

bool counters_zero(const LimitCounters& counters) {
    return counters.downloaded == 0 && counters.uploaded == 0 && counters.requests == 0;
}

}  // namespace

Limit::Limit(const FieldVector& f)
    : enabled(f[LIMIT_ENABLED].int_value),
      comment(f[LIMIT_COMMENT].text),
      ldap_profiles(f[LIMIT_LDAP_PROFILES].string_list),
      profiles(f[LIMIT_PROFILES].string_list),
      action(f[LIMIT_ACTION].int_value),
      template_name(f[LIMIT_TEMPLATE].text),
      download_quota(f[LIMIT_DOWNLOAD_QUOTA].long_value),
      upload_quota(f[LIMIT_UPLOAD_QUOTA].long_value),
      max_requests(f[LIMIT_MAX_REQUESTS].uint_value),
      transfer_rate(f[LIMIT_TRANSFER_RATE].long_value),
      recurring(f[LIMIT_RECURRING].int_value),
      flags(uint32_t(f[LIMIT_FLAGS].int_value)) {
    window_part(f[LIMIT_MONTH], start.month, end.month);
    window_part(f[LIMIT_DAY_OF_MONTH], start.mday, end.mday);
    window_part(f[LIMIT_WEEKDAY], start.wday, end.wday);
    window_part(f[LIMIT_HOUR], start.hour, end.hour);
    window_part(f[LIMIT_MINUTE], start.minute, end.minute);
    // The temporary owns the creator's reference; assignment takes a second and the temporary's
    // destructor drops the first, which leaves one. Copies of the rule share this limiter.
    if ((flags & LIMIT_SHARED_RATE) && transfer_rate != 0)
        shared_rate = LimitGroupHold(new LimitGroup(limit_rate(transfer_rate)));
}

bool limit_window_current(const Limit& rule, const struct tm& now) {
    return rule.recurring ? in_alltimerange(&now, &rule.start, &rule.end)
                          : in_absolutetimerange(&now, &rule.start, &rule.end);
}

// Missing lists are matched as empty ones, not skipped. A rule outside its window does not apply,
// so limit_decide neither refuses nor limits by it.
bool limit_applies(const Limit& rule, const LimitFacts& facts) {
    static const StringList none;
    const StringList& ldap_held = facts.ldap_profiles ? *facts.ldap_profiles : none;
    const StringList& held = facts.profiles ? *facts.profiles : none;
    return rule.enabled && profile_find(ldap_held, rule.ldap_profiles) && profile_find(held, rule.profiles) &&
           limit_window_current(rule, facts.now);
}

// The comparison prevents unsigned wraparound: a quota of 100 with 130 used leaves 0, not a huge
// number.
uint64_t limit_remaining(uint64_t quota, uint64_t used) { return used >= quota ? 0 : quota - used; }

// A plain cast to a 32-bit unsigned would turn 4294967296 into 0, which limit_decide reads as no
// rate.
unsigned limit_rate(uint64_t configured) { return configured > UINT_MAX ? UINT_MAX : unsigned(configured); }

LimitDecision limit_decide(const std::vector<Limit>& rules, const LimitFacts& facts) {
    LimitDecision decision;
    for (size_t k = 0; k < rules.size(); k++) {
        const Limit& rule = rules[k];
        if (!limit_applies(rule, facts)) continue;
        decision.applied = true;
        // With max_requests 3, counts of 0 to 2 pass and 3 is refused. A blocking action takes
        // precedence, so it is reported as TIME even when the count is used up too.
        if (rule.action == LIMIT_ACTION_BLOCK ||
            (rule.max_requests != 0 && rule.counters.requests >= rule.max_requests)) {
            decision.refusal = rule.action == LIMIT_ACTION_BLOCK ? LimitRefusal::TIME : LimitRefusal::MAX_REQUESTS;
            decision.refusing_rule = k;
            // Allowances from earlier rules may already be filled in here, so callers must look at
            // refusal first.
            return decision;
        }
        // The smallest remaining allowance of all applying rules wins.
        if (rule.download_quota != 0) {
            uint64_t remaining = limit_remaining(rule.download_quota, rule.counters.downloaded);
            // A quota of 1000 with 400 used leaves 600 and beats one of 800 with 100 used, which
            // leaves 700. On a tie the earlier rule stays.
            if (remaining < decision.download_allowance) {
                decision.download_allowance = remaining;
                decision.download_quota = rule.download_quota;
                decision.download_set = true;
            }
        }
        if (rule.upload_quota != 0) {
            uint64_t remaining = limit_remaining(rule.upload_quota, rule.counters.uploaded);
            if (remaining < decision.upload_allowance) {
                decision.upload_allowance = remaining;
                decision.upload_quota = rule.upload_quota;
                decision.upload_set = true;
            }
        }
        if (rule.flags & LIMIT_COUNT_CACHED) decision.limit_cached = true;
        unsigned rate = limit_rate(rule.transfer_rate);
        // Zero means no rate, so it must not win as the smallest. rate_rule records the winner,
        // whose shared limiter the caller may need.
        if (rate != 0 && (decision.rate == 0 || rate < decision.rate)) {
            decision.rate = rate;
            decision.rate_rule = k;
        }
    }
    return decision;
}

namespace {

bool counts_download(const Limit& rule, const LimitUsage& usage) {
    return rule.download_quota != 0 && (!usage.from_cache || (rule.flags & LIMIT_COUNT_CACHED));
}

}  // namespace

// Must keep the same conditions as limit_count, because callers use it to skip the counting
// altogether.
bool limit_counts(const Limit& rule, const LimitUsage& usage) {
    if (rule.flags & LIMIT_NEVER_COUNT) return false;
    return counts_download(rule, usage) || rule.upload_quota != 0 || rule.max_requests != 0;
}

void limit_count(Limit& rule, const LimitUsage& usage) {
    // With this flag the counters stay at zero, so each request gets the full quota and
    // max_requests never refuses.
    if (rule.flags & LIMIT_NEVER_COUNT) return;
    if (counts_download(rule, usage)) rule.counters.downloaded += usage.bytes_in;
    if (rule.upload_quota != 0) rule.counters.uploaded += usage.request_length;
    if (rule.max_requests != 0) rule.counters.requests++;
}

bool limit_reset_if_over(Limit& rule, const struct tm& now) {
    // Counters already at zero return false, so an ended window is reported once and not on every
    // call. A disabled rule keeps its counters.
    if (!rule.enabled || counters_zero(rule.counters) || limit_window_current(rule, now)) return false;
    rule.counters = LimitCounters{};
    return true;
}
