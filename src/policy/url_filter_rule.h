// One URL-filter rule in memory and the pure decision over a request: which
// rule, if any, refuses it. The host's address is asked for through a
// callback, at most once, and only when a rule with address ranges gets
// that far. No locks, no sockets.
#ifndef QUORVANEL_URL_FILTER_RULE_H
#define QUORVANEL_URL_FILTER_RULE_H
#include "ranges.h"
#include "rule_pattern.h"
#include "stringlist.h"
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class Item;

// Positions of the fields of one allow or deny entry.
enum FilterField {
    FILTER_ENABLED,
    FILTER_COMMENT,
    FILTER_LDAP_PROFILES,
    FILTER_PROFILES,
    FILTER_HOST,
    FILTER_PATH,
    FILTER_IP_RANGES,
    FILTER_TEMPLATE
};

// Allow and deny rules differ where a condition cannot be decided: an allow
// rule must never let a request through on a condition it could not test.
enum class FilterKind { ALLOW, DENY };

struct Filter {
    const Item* item = nullptr;  // the entry it was built from; none for the default rule
    FilterKind kind = FilterKind::DENY;
    int32_t enabled = 1;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    RulePattern host;
    RulePattern path;
    IpRangeList ip_ranges;
    std::string template_name;

    Filter() = default;  // the default rule: enabled, no condition
    Filter(const Item& entry, FilterKind kind);
};

// What a rule may test of a request. The lists belong to the caller.
struct FilterFacts {
    const StringList* ldap_profiles = nullptr;
    const StringList* profiles = nullptr;
    const char* host = nullptr;
    const char* path = nullptr;
    bool offline = false;  // the "offline" command: no lookup is made
    // The host's first IPv4 address in dotted form, or nothing when it does
    // not resolve; called at most once per decision.
    std::function<std::optional<std::string>(const char* host)> resolve;
};

// The rule that refuses the request, the default rule (refusal by the
// policy alone), or null when the request may go on. Policy 0: a matching
// deny rule refuses unless an allow rule also matches; any other policy: an
// allow rule must match and no deny rule may.
const Filter* filter_decide(const std::vector<Filter>& allow, const std::vector<Filter>& deny, int policy,
                            const Filter& default_rule, const FilterFacts& facts);

#endif
