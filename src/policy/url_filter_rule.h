// One URL-filter rule in memory and the pure decision over a request: which
// rule, if any, refuses it. The host's address is asked for through a
// callback, at most once, and only when a rule with address ranges gets
// that far. No locks, no sockets.
#ifndef QUORVANEL_URL_FILTER_RULE_H
#define QUORVANEL_URL_FILTER_RULE_H
#include "ranges.h"
#include "match_pattern.h"
#include "stringlist.h"
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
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
    MatchPattern host;
    MatchPattern path;
    IpRangeList ip_ranges;
    std::string template_name;

    Filter() = default;  // the default rule: enabled, no condition
    Filter(const Item& entry, FilterKind kind);
};

// A list of rules in order with an index that picks, for a request, the
// few rules that can match it: a rule whose host (else path) pattern
// requires a plain word is filed under the rarest four letters of that
// word, and only
// rules filed under four letters of the request's host (or path) are
// tested, with the rules that have no such word. Built once per load.
class FilterRules {
public:
    FilterRules() = default;
    explicit FilterRules(std::vector<Filter> rules);

    const std::vector<Filter>& rules() const { return rules_; }
    bool empty() const { return rules_.empty(); }

    // Positions of the rules that may match, in rule order.
    std::vector<uint32_t> candidates(const char* host, const char* path, const char* decoded_path) const;

private:
    using GramIndex = std::unordered_map<uint32_t, std::vector<uint32_t>>;
    std::vector<Filter> rules_;
    GramIndex by_host_;             // rules filed by a word of their host pattern
    GramIndex by_path_;             // by a word of their path pattern
    std::vector<uint32_t> always_;  // rules with no such word, tested for every request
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
const Filter* filter_decide(const FilterRules& allow, const FilterRules& deny, int policy, const Filter& default_rule,
                            const FilterFacts& facts);

#endif
