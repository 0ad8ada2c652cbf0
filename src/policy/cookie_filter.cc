// The cookie filter: the section and its check of one cookie line, which
// the header writer calls for every Cookie and Set-Cookie line it writes.
#include "cookie_filter.h"
#include "connection.h"
#include "connection_header.h"
#include "cookie_header.h"
#include "subsection.h"
#include <shared_mutex>

// Decides for one cookie line at a time whether it is passed on. The constructor registers a check
// with the connection layer; that check first asks whether filtering applies to the connection,
// and only then parses the line and runs it against the allow and deny rules. Settings and rule
// lists are read under the section's shared lock, which each of the two steps takes and releases
// on its own.
CookieSection* cookie_section = nullptr;

namespace {

const FieldSpec global_fields[] = {
    {CookieSection::ENABLED, "enabled", FIELD_BOOL},
    {CookieSection::POLICY, "policy", FIELD_STRING_SELECT_ONE},
};

const FieldSpec rule_fields[] = {
    {COOKIE_ENABLED, "enabled", FIELD_BOOL},
    {COOKIE_COMMENT, "comment", FIELD_STRING},
    {COOKIE_LDAP_PROFILES, "ldap_profiles", FIELD_STRING_LIST},
    {COOKIE_PROFILES, "profiles", FIELD_STRING_LIST},
    {COOKIE_YEAR, "year", FIELD_INT_RANGE},
    {COOKIE_MONTH, "month", FIELD_INT_RANGE},
    {COOKIE_DAY_OF_MONTH, "day_of_month", FIELD_INT_RANGE},
    {COOKIE_WEEKDAY, "weekday", FIELD_INT_RANGE},
    {COOKIE_HOUR, "hour", FIELD_INT_RANGE},
    {COOKIE_MINUTE, "minute", FIELD_INT_RANGE},
    {COOKIE_DOMAIN, "cookie_domain", FIELD_STRING},
    {COOKIE_PATH, "cookie_path", FIELD_STRING},
    {COOKIE_DIRECTION, "direction", FIELD_STRING_SELECT_ONE},
    {COOKIE_RECURRING, "recurring", FIELD_BOOL},
};

const char* const ALLOW_ELEMENT = "allow";
const char* const DENY_ELEMENT = "deny";

void rules_build(std::vector<Cookie>& rules, Subsection* subsection, CookieKind kind) {
    rules.clear();
    if (!subsection) return;
    // The kind is stored in each rule because a pattern that did not compile counts as a match in
    // a deny rule and as a mismatch in an allow rule.
    for (const Item& item : subsection->items) rules.emplace_back(item, kind);
}

// The header writer's view: a line is parsed only when the filter is on.
bool cookie_line_check(int direction, CONNECTION_T* connection, const std::string& value) {
    // While no section exists, lines pass unfiltered.
    if (!cookie_section || !cookie_section->filtering(connection)) return true;
    CookieHeader cookie(value);
    return cookie_section->check(direction, connection, cookie);
}

}  // namespace

CookieSection::CookieSection() : Section("cookies-filtering", 0) {
    layout_check(global_fields);
    layout_check(ALLOW_ELEMENT, rule_fields);
    layout_check(DENY_ELEMENT, rule_fields);
    // These point into the section's own fields, so a changed setting is seen without `update`
    // copying it; the fields must stay at the same address.
    enabled = &fields[ENABLED].int_value;
    policy = &fields[POLICY].int_value;
    connection_cookie_filter_set(cookie_line_check);
}

void CookieSection::update() {
    rules_build(allow_rules, subsection_get(ALLOW_ELEMENT), CookieKind::ALLOW);
    rules_build(deny_rules, subsection_get(DENY_ELEMENT), CookieKind::DENY);
}

bool CookieSection::filtering(CONNECTION_T* connection) {
    std::shared_lock<Section> guard(*this);
    return *enabled && !(connection->bypass & BYPASS_COOKIE_FILTER);
}

bool CookieSection::check(int direction, CONNECTION_T* connection, CookieHeader& cookie) {
    std::shared_lock<Section> guard(*this);
    // Tested again because the lock was released after `filtering`, and the section may have been
    // switched off since.
    if ((connection->bypass & BYPASS_COOKIE_FILTER) || !*enabled) return true;
    CookieFacts facts;
    // The facts borrow the connection's lists, so they must not outlive this call.
    facts.ldap_profiles = &connection->ldap_profiles;
    facts.profiles = &connection->profiles;
    facts.direction = direction;
    // A line that no rule matches passes under policy 0 and is removed under policy 1. One matched
    // by both an allow and a deny rule also passes only under policy 0.
    return cookie_line_passes(allow_rules, deny_rules, *policy, cookie, facts);
}
