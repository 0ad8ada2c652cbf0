// Cookie-filter rules: building one from its entry with its expiry window,
// matching it against a parsed cookie line, and the two walks the policy
// orders.
#include "cookie_filter_rule.h"
#include "cookie_header.h"
#include "field.h"
#include "profile_find.h"
#include "subsection.h"

namespace {

CookieTimePart time_part(const Field& field) {
    CookieTimePart part;
    part.active = field.active ? 1 : 0;
    part.low = field.int_value;
    part.high = field.int_value2;
    return part;
}

void window_bounds(const CookieTimePart& part, int offset, tm_field& start, tm_field& end) {
    start = {part.active, part.active ? part.low - offset : 0};
    end = {part.active, part.active ? part.high - offset : 0};
}

bool profiles_hold(const Cookie& rule, const CookieFacts& facts) {
    static const StringList none;
    const StringList& ldap = facts.ldap_profiles ? *facts.ldap_profiles : none;
    const StringList& active = facts.profiles ? *facts.profiles : none;
    return profile_find(ldap, rule.ldap_profiles) && profile_find(active, rule.profiles);
}

// A pattern that did not compile is no condition in a deny rule and makes
// an allow rule match nothing: a typo must not let every cookie through.
bool pattern_holds(const MatchPattern& pattern, CookieKind kind, const std::string& text) {
    if (pattern.empty()) return true;
    if (pattern.broken()) return kind == CookieKind::DENY;
    return pattern.found_in(text.c_str());
}

// A cookie without an expiry has no time to test: only a rule without a
// window matches it.
bool window_holds(const Cookie& rule, const CookieHeader& cookie) {
    if (!rule.has_window()) return true;
    if (!cookie.expires_set) return false;
    return rule.recurring ? in_alltimerange(&cookie.expires, &rule.start, &rule.end)
                          : in_absolutetimerange(&cookie.expires, &rule.start, &rule.end);
}

bool rule_matches(const Cookie& rule, const CookieHeader& cookie, const CookieFacts& facts) {
    if (!rule.enabled) return false;
    if (rule.direction != COOKIE_BOTH && rule.direction != facts.direction) return false;
    if (!profiles_hold(rule, facts)) return false;
    // A Cookie line carries no attributes to test.
    if (facts.direction != COOKIE_INCOMING) return true;
    return window_holds(rule, cookie) && pattern_holds(rule.domain, rule.kind, cookie.domain) &&
           pattern_holds(rule.path, rule.kind, cookie.path);
}

bool any_matches(const std::vector<Cookie>& rules, const CookieHeader& cookie, const CookieFacts& facts) {
    for (const Cookie& rule : rules)
        if (rule_matches(rule, cookie, facts)) return true;
    return false;
}

}  // namespace

Cookie::Cookie(const Item& entry, CookieKind kind)
    : kind(kind),
      enabled(entry.fields[COOKIE_ENABLED].int_value),
      comment(entry.fields[COOKIE_COMMENT].text),
      ldap_profiles(entry.fields[COOKIE_LDAP_PROFILES].string_list),
      profiles(entry.fields[COOKIE_PROFILES].string_list),
      year(time_part(entry.fields[COOKIE_YEAR])),
      month(time_part(entry.fields[COOKIE_MONTH])),
      day_of_month(time_part(entry.fields[COOKIE_DAY_OF_MONTH])),
      weekday(time_part(entry.fields[COOKIE_WEEKDAY])),
      hour(time_part(entry.fields[COOKIE_HOUR])),
      minute(time_part(entry.fields[COOKIE_MINUTE])),
      domain(entry.fields[COOKIE_DOMAIN].text),
      path(entry.fields[COOKIE_PATH].text),
      direction(entry.fields[COOKIE_DIRECTION].int_value),
      recurring(entry.fields[COOKIE_RECURRING].int_value) {
    window_build();
}

void Cookie::window_build() {
    // The broken-down time counts years from 1900; the rule names full years.
    window_bounds(year, 1900, start.year, end.year);
    window_bounds(month, 0, start.month, end.month);
    window_bounds(day_of_month, 0, start.mday, end.mday);
    window_bounds(weekday, 0, start.wday, end.wday);
    window_bounds(hour, 0, start.hour, end.hour);
    window_bounds(minute, 0, start.minute, end.minute);
}

bool Cookie::has_window() const {
    return year.active || month.active || day_of_month.active || weekday.active || hour.active || minute.active;
}

bool cookie_line_passes(const std::vector<Cookie>& allow, const std::vector<Cookie>& deny, int policy,
                        const CookieHeader& cookie, const CookieFacts& facts) {
    if (policy == 0) return !any_matches(deny, cookie, facts) || any_matches(allow, cookie, facts);
    return any_matches(allow, cookie, facts) && !any_matches(deny, cookie, facts);
}
