// URL-filter rules: building one from its entry, matching it against a
// request, and the walk of the two lists that the policy orders.
#include "url_filter_rule.h"
#include "config_error.h"
#include "field.h"
#include "mem.h"
#include "profile_find.h"
#include "subsection.h"
#include "url.h"
#include <cstdlib>
#include <cstring>

Filter::Filter(const Item& entry, FilterKind kind)
    : item(&entry),
      kind(kind),
      enabled(entry.fields[FILTER_ENABLED].int_value),
      comment(entry.fields[FILTER_COMMENT].text),
      ldap_profiles(entry.fields[FILTER_LDAP_PROFILES].string_list),
      profiles(entry.fields[FILTER_PROFILES].string_list),
      host(entry.fields[FILTER_HOST].text),
      path(entry.fields[FILTER_PATH].text),
      ip_ranges(entry.fields[FILTER_IP_RANGES].ip_ranges),
      template_name(entry.fields[FILTER_TEMPLATE].text) {}

namespace {

// One decision's view of the request: the decoded path and the address are
// made once and shared by every rule.
class FilterSubject {
public:
    explicit FilterSubject(const FilterFacts& facts) : facts(facts) {
        const char* path = facts.path ? facts.path : "";
        if (strchr(path, '%')) {
            char* decoded = url_decode(path, unsigned(-1));
            if (decoded) decoded_path = decoded;
            free(decoded);
        }
    }

    const FilterFacts& facts;
    std::optional<std::string> decoded_path;  // only when it differs in form

    const std::optional<std::string>& address() {
        if (!resolved) {
            resolved = true;
            if (facts.resolve && facts.host) host_address = facts.resolve(facts.host);
        }
        return host_address;
    }

private:
    bool resolved = false;
    std::optional<std::string> host_address;
};

// An empty pattern is no condition; one that did not compile holds for a
// deny rule (the rule then refuses more, as written without it) and never
// for an allow rule (a typo must not open the filter).
bool pattern_holds(const RulePattern& pattern, FilterKind kind, const char* value) {
    if (pattern.empty()) return true;
    if (pattern.broken()) return kind == FilterKind::DENY;
    return pattern.found_in(value);
}

// A deny rule also sees the percent-decoded path, so "/b%61d" cannot slip
// past a rule on "bad".
bool path_holds(const Filter& rule, FilterSubject& subject) {
    const char* path = subject.facts.path;
    if (pattern_holds(rule.path, rule.kind, path)) return true;
    if (rule.kind != FilterKind::DENY || !subject.decoded_path) return false;
    return rule.path.found_in(subject.decoded_path->c_str());
}

// Offline requests and hosts that do not resolve give no address: a deny
// rule then holds, an allow rule does not.
bool address_holds(const Filter& rule, FilterSubject& subject) {
    if (rule.ip_ranges.ranges.empty()) return true;
    if (subject.facts.offline) return rule.kind == FilterKind::DENY;
    const std::optional<std::string>& address = subject.address();
    if (!address) return rule.kind == FilterKind::DENY;
    try {
        return rule.ip_ranges.has(*address);
    } catch (const ConfigError&) {
        return rule.kind == FilterKind::DENY;
    }
}

bool profiles_hold(const Filter& rule, const FilterFacts& facts) {
    static const StringList none;
    const StringList& ldap = facts.ldap_profiles ? *facts.ldap_profiles : none;
    const StringList& active = facts.profiles ? *facts.profiles : none;
    return profile_find(ldap, rule.ldap_profiles) && profile_find(active, rule.profiles);
}

bool filter_matches(const Filter& rule, FilterSubject& subject) {
    const FilterFacts& facts = subject.facts;
    return rule.enabled && profiles_hold(rule, facts) && pattern_holds(rule.host, rule.kind, facts.host) &&
           path_holds(rule, subject) && address_holds(rule, subject);
}

const Filter* first_match(const std::vector<Filter>& rules, FilterSubject& subject) {
    for (const Filter& rule : rules)
        if (filter_matches(rule, subject)) return &rule;
    return nullptr;
}

}  // namespace

const Filter* filter_decide(const std::vector<Filter>& allow, const std::vector<Filter>& deny, int policy,
                            const Filter& default_rule, const FilterFacts& facts) {
    FilterSubject subject(facts);
    if (policy == 0) {
        const Filter* denied = first_match(deny, subject);
        if (!denied) return nullptr;
        return first_match(allow, subject) ? nullptr : denied;
    }
    if (!first_match(allow, subject)) return &default_rule;
    return first_match(deny, subject);
}
