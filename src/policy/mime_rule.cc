// MIME-filter rules: building one from its entry, its match over a response,
// and the allow/deny walk the policy asks for.
#include "mime_rule.h"
#include "profile_find.h"
#include "subsection.h"

// Copies an entry's values into a rule and decides which rule, if any, blocks a response.
// mime_decide searches the lists through first_match, which asks mime_matches about each rule in
// entry order and stops at the first hit. Nothing here locks: a returned pointer leads into the
// caller's vectors or to its global_policy, and item to the caller's entry, so the caller must
// keep those in place while it uses them.
Mime::Mime(const Item& entry)
    : item(&entry),
      enabled(entry.fields[MIME_ENABLED].int_value),
      comment(entry.fields[MIME_COMMENT].text),
      ldap_profiles(entry.fields[MIME_LDAP_PROFILES].string_list),
      profiles(entry.fields[MIME_PROFILES].string_list),
      host(entry.fields[MIME_HOST].text),
      path(entry.fields[MIME_PATH].text),
      mime_type(entry.fields[MIME_TYPE].text),
      template_name(entry.fields[MIME_TEMPLATE].text) {}

namespace {

// Stands in for a null list in the facts, so the rule's lists are tested even then.
const StringList NO_PROFILES;

// An absent pattern (empty, or one that did not compile) is no condition.
bool pattern_holds(const ProfilePattern& pattern, const char* value) {
    return pattern.absent() || pattern.found_in(value);
}

const Mime* first_match(const std::vector<Mime>& rules, const MimeFacts& facts) {
    for (const Mime& rule : rules)
        if (mime_matches(rule, facts)) return &rule;
    return nullptr;
}

}  // namespace

bool mime_matches(const Mime& rule, const MimeFacts& facts) {
    if (!rule.enabled) return false;
    if (!profile_find(facts.ldap_profiles ? *facts.ldap_profiles : NO_PROFILES, rule.ldap_profiles)) return false;
    if (!profile_find(facts.profiles ? *facts.profiles : NO_PROFILES, rule.profiles)) return false;
    if (!pattern_holds(rule.host, facts.host)) return false;
    if (!pattern_holds(rule.path, facts.path)) return false;
    return pattern_holds(rule.mime_type, facts.content_type);
}

const Mime* mime_decide(int policy, const std::vector<Mime>& allow, const std::vector<Mime>& deny,
                        const Mime& global_policy, const MimeFacts& facts) {
    // Allow overrides deny here: a response matched by both lists passes, and one matched by
    // neither passes too.
    if (policy == MIME_POLICY_DENY_LISTED) {
        const Mime* denied = first_match(deny, facts);
        if (!denied) return nullptr;
        return first_match(allow, facts) ? nullptr : denied;
    }
    // Every policy value but 0 comes here. A response must match an allow rule and then no deny
    // rule, so one matched by both lists is blocked by the deny rule.
    if (!first_match(allow, facts)) return &global_policy;
    return first_match(deny, facts);
}
