// The "profiles" section: its rule list and the walk that recomputes a
// request's active profiles whenever the road asks for it.
#include "profiles.h"
#include "connection.h"
#include "general.h"
#include "orvex.h"
#include "timeutil.h"
#include <ctime>
#include <shared_mutex>

// Keeps the configured rules in entry order and runs them over a connection. update rebuilds the
// list and two hints drawn from it: whether there are rules at all, and whether one needs this
// proxy's name. profiles_update walks the rules under the shared lock, releases it, and only then
// runs the category rules, writes the log text and asks for the timeout. The log text has to
// follow both steps that can change the active names.
ProfileSection* profile_section = nullptr;

namespace {

// Each type must fit the member that the Profile constructor reads at that position: text for a
// string, int_value for a switch, and active, int_value and int_value2 for a range.
const FieldSpec profile_fields[] = {
    {PROFILE_ENABLED, "enabled", FIELD_BOOL},
    {PROFILE_COMMENT, "comment", FIELD_STRING},
    {PROFILE_LOG, "log", FIELD_BOOL},
    {PROFILE_LDAP_PROFILES, "ldap_profiles", FIELD_STRING_LIST},
    {PROFILE_PROFILES, "profiles", FIELD_STRING_LIST},
    {PROFILE_SCHEME, "scheme", FIELD_STRING},
    {PROFILE_HOST, "host", FIELD_STRING},
    {PROFILE_PATH, "path", FIELD_STRING},
    {PROFILE_RESPONSE_TYPE, "response_type", FIELD_STRING},
    {PROFILE_PORTS, "ports", FIELD_PORT_RANGE_LIST},
    {PROFILE_URL_COMMANDS, "url_commands", FIELD_STRING_LIST},
    {PROFILE_PROXY_HOST, "proxy_host", FIELD_STRING},
    {PROFILE_REQUEST_HEADER, "request_header", FIELD_STRING},
    {PROFILE_RESPONSE_HEADER, "response_header", FIELD_STRING},
    {PROFILE_MONTH, "month", FIELD_INT_RANGE},
    {PROFILE_DAY_OF_MONTH, "day_of_month", FIELD_INT_RANGE},
    {PROFILE_WEEKDAY, "weekday", FIELD_INT_RANGE},
    {PROFILE_HOUR, "hour", FIELD_INT_RANGE},
    {PROFILE_MINUTE, "minute", FIELD_INT_RANGE},
    {PROFILE_RECURRING, "recurring", FIELD_BOOL},
    {PROFILE_ADD_PROFILES, "add_profiles", FIELD_STRING_LIST},
    {PROFILE_REMOVE_PROFILES, "remove_profiles", FIELD_STRING_LIST},
};

const char* const PROFILE_ELEMENT = "profile";

}  // namespace

ProfileSection::ProfileSection() : Section("profiles", 0) {
    layout_check(nullptr, 0);  // no global field
    layout_check(PROFILE_ELEMENT, profile_fields);
}

// Takes no lock itself, yet clears the list that walks read under the shared lock, so the caller
// must hold the section exclusively.
void ProfileSection::update() {
    rules.clear();
    proxy_host_wanted = false;
    for (const Item& item : subsection_get(PROFILE_ELEMENT)->items) {
        rules.emplace_back(item.fields);
        // A disabled rule counts too, which costs at most an unneeded name lookup; a pattern that
        // did not compile does not count.
        proxy_host_wanted = proxy_host_wanted || !rules.back().proxy_host.absent();
    }
    has_rules.store(!rules.empty());
}

void ProfileSection::rules_apply(CONNECTION_T* connection, const struct tm& now) {
    ProfileFacts facts;
    facts.ldap_profiles = &connection->ldap_profiles;
    // Points at the live list, not a copy: a name added by the first rule can be tested by the
    // second in the same walk.
    facts.profiles = &connection->profiles;
    facts.request = connection->header;
    facts.response = connection->rheader;
    facts.url_commands = connection->url_commands;
    facts.now = now;
    // The general section's lock is taken only here, inside ours.
    std::string proxy_host = proxy_host_wanted ? proxy_own_name() : std::string();
    // Borrows the string's buffer, so the string must outlive the loop. When no rule wants the
    // name it is empty, and no pattern looks at it.
    facts.proxy_host = proxy_host.c_str();
    for (const Profile& rule : rules)
        if (profile_applies(rule, facts)) profile_changes_apply(rule, connection->profiles);
}

int ProfileSection::profiles_update(CONNECTION_T* connection) {
    // Without rules the clock and the lock are skipped, but the steps after this block still run.
    if (has_rules.load()) {
        struct tm now = local_time(time(nullptr));
        // Held only for the walk. If the list was emptied since the flag was read, the walk simply
        // does nothing.
        std::shared_lock<Section> guard(*this);
        rules_apply(connection, now);
    }
    // The category rules come after the profile rules, and may undo them.
    orvex_second(connection);
    connection->log_entry.profiles = profiles_log_text(connection->profiles);
    return general_section ? general_section->set_general_properties(connection) : GENERAL_TIMEOUT_DEFAULT;
}
