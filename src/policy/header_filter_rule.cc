// Header-filter rules: building one from its entry, matching it against a
// header line, the two walks the policy orders, and the masking of secrets
// in the filter's log lines.
#include "header_filter_rule.h"
#include "cookie_header.h"
#include "field.h"
#include "profile_find.h"
#include "subsection.h"
#include <strings.h>

Header::Header(const Item& entry, HeaderKind kind)
    : kind(kind),
      enabled(entry.fields[HEADER_ENABLED].int_value),
      comment(entry.fields[HEADER_COMMENT].text),
      ldap_profiles(entry.fields[HEADER_LDAP_PROFILES].string_list),
      profiles(entry.fields[HEADER_PROFILES].string_list),
      name(entry.fields[HEADER_NAME].text),
      value(entry.fields[HEADER_VALUE].text),
      direction(entry.fields[HEADER_DIRECTION].int_value),
      name_pattern(kind == HeaderKind::INSERT ? std::string() : name),
      value_pattern(kind == HeaderKind::INSERT ? std::string() : value) {}

namespace {

bool profiles_hold(const Header& rule, const HeaderFacts& facts) {
    // Most rules name no profiles, and every header line asks: spare those
    // the calls (an empty wanted list admits everyone).
    if (rule.ldap_profiles.empty() && rule.profiles.empty()) return true;
    static const StringList none;
    const StringList& ldap = facts.ldap_profiles ? *facts.ldap_profiles : none;
    const StringList& active = facts.profiles ? *facts.profiles : none;
    return profile_find(ldap, rule.ldap_profiles) && profile_find(active, rule.profiles);
}

// A pattern that did not compile is no condition in a deny rule (it removes
// more, as written without it) and makes an allow rule match nothing (a
// typo must not let every line through).
bool pattern_holds(const MatchPattern& pattern, HeaderKind kind, const std::string& text) {
    if (pattern.empty()) return true;
    if (pattern.broken()) return kind == HeaderKind::DENY;
    return pattern.found_in(text.c_str());
}

bool rule_matches(const Header& rule, const HTTP_HEADER& line, const HeaderFacts& facts) {
    return rule.enabled && (rule.direction & facts.direction) && profiles_hold(rule, facts) &&
           pattern_holds(rule.name_pattern, rule.kind, line.name) &&
           pattern_holds(rule.value_pattern, rule.kind, line.value);
}

bool any_matches(const std::vector<Header>& rules, const HTTP_HEADER& line, const HeaderFacts& facts) {
    for (const Header& rule : rules)
        if (rule_matches(rule, line, facts)) return true;
    return false;
}

bool name_starts(const std::string& name, const char* prefix) {
    return strncasecmp(name.c_str(), prefix, strlen(prefix)) == 0;
}

bool is_credential(const std::string& name) {
    static const char* const names[] = {"Authorization", "Proxy-Authorization", "WWW-Authenticate",
                                        "Proxy-Authenticate"};
    for (const char* credential : names)
        if (strcasecmp(name.c_str(), credential) == 0) return true;
    return false;
}

std::string cookie_names(const std::string& value) {
    CookieHeader cookie(value);
    std::string names;
    for (const auto& pair : cookie.pairs) names += (names.empty() ? "" : "; ") + pair.first + "=...";
    return names.empty() ? std::string("...") : names;
}

}  // namespace

bool header_line_passes(const std::vector<Header>& allow, const std::vector<Header>& deny, int policy,
                        const HTTP_HEADER& line, const HeaderFacts& facts) {
    if (policy == 0) return !any_matches(deny, line, facts) || any_matches(allow, line, facts);
    return any_matches(allow, line, facts) && !any_matches(deny, line, facts);
}

bool header_insert_applies(const Header& rule, const HeaderFacts& facts) {
    return rule.enabled && (rule.direction & facts.direction) && profiles_hold(rule, facts) && !rule.name.empty() &&
           !rule.value.empty();
}

std::string header_value_for_log(const std::string& name, const std::string& value) {
    if (is_credential(name)) return value.substr(0, value.find(' ')) + " ...";
    if (name_starts(name, "Cookie") || name_starts(name, "Set-Cookie")) return cookie_names(value);
    return value;
}
