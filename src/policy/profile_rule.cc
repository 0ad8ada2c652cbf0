// Profile rules: building one from its entry, its conditions over a request,
// and its changes to the active profiles.
#include "profile_rule.h"
#include "field.h"
#include "header.h"
#include "match_pattern.h"
#include "profile_find.h"
#include "urlcommand.h"

// Turns the fields of one entry into compiled patterns, lists and a pair of time bounds, so that
// testing a rule needs no parsing. profile_applies reads a rule and a set of facts and changes
// neither; profile_changes_apply then edits the list of active names in place, and
// profiles_log_text flattens that list into one line. A pattern, port list or command list left
// empty in a rule puts no condition on the request.
void ProfileRegexFree::operator()(regex_t* pattern) const { reg_free(pattern); }

ProfilePattern::ProfilePattern(const std::string& text) : text(text) {
    // reg_compile logs a pattern that does not compile; it then stays absent.
    if (!text.empty()) compiled.reset(reg_compile(text.c_str(), 1));
    // Only a pattern that compiled gets an anchored word, so the shortcut can't bring an absent
    // condition to life.
    if (compiled) anchored = match_pattern_anchored_word(text);
}

ProfilePattern& ProfilePattern::operator=(const ProfilePattern& other) {
    // The temporary compiles the text afresh and is moved in, which frees the old compiled form.
    // Being an rvalue it picks the move assignment, so this operator doesn't call itself.
    if (this != &other) *this = ProfilePattern(other.text);
    return *this;
}

bool ProfilePattern::found_in(const char* value) const {
    // An absent pattern gives false here, although an absent condition counts as met; callers
    // therefore ask absent() first.
    if (!compiled || !value) return false;
    if (!anchored.empty()) return match_pattern_starts(value, anchored);
    return reg_exec(compiled.get(), value) == 0;
}

bool ProfilePattern::found_in_bytes(const char* data, size_t length) const {
    // The engine decides here even for an anchored word, because the prefix test is given no
    // length.
    return compiled && reg_exec_bytes(compiled.get(), data, length) == 0;
}

namespace {

ProfileTimePart time_part(const Field& field) {
    ProfileTimePart part;
    part.active = field.active ? 1 : 0;
    part.low = field.int_value;
    part.high = field.int_value2;
    return part;
}

void window_bounds(const ProfileTimePart& part, tm_field& start, tm_field& end) {
    // An inactive part becomes zero at both ends, whatever numbers its field holds. An active hour
    // part of 9 to 17 gives {1, 9} in start and {1, 17} in end.
    start = {part.active, part.active ? part.low : 0};
    end = {part.active, part.active ? part.high : 0};
}

// A pattern on one value of a header: holds when the rule has no such
// pattern, else needs the header, the value and a match.
bool header_value_matches(const ProfilePattern& pattern, const HEADER* header, char* HEADER::*member) {
    if (pattern.absent()) return true;
    return header && pattern.found_in(header->*member);
}

bool ports_match(const Profile& rule, const HEADER* request) {
    // Without a request the port condition counts as met, whereas a header pattern fails when its
    // header is null.
    if (rule.ports.ranges.empty() || !request) return true;
    return rule.ports.has((int)request->port);
}

bool url_commands_match(const StringList& names, url_command_t** commands) {
    if (names.empty()) return true;
    // A rule that names commands needs at least one of them in the request, so no command array
    // means no match.
    if (!commands) return false;
    for (url_command_t** command = commands; *command; command++)
        if (names.has((*command)->name)) return true;
    return false;
}

bool window_holds(const Profile& rule, const struct tm& now) {
    // Both tests get the same bounds; recurring only chooses which of them reads the window.
    return rule.recurring ? in_alltimerange(&now, &rule.start, &rule.end)
                          : in_absolutetimerange(&now, &rule.start, &rule.end);
}

}  // namespace

Profile::Profile(const FieldVector& f)
    : enabled(f[PROFILE_ENABLED].int_value),
      comment(f[PROFILE_COMMENT].text),
      log(f[PROFILE_LOG].int_value),
      ldap_profiles(f[PROFILE_LDAP_PROFILES].string_list),
      profiles(f[PROFILE_PROFILES].string_list),
      scheme(f[PROFILE_SCHEME].text),
      host(f[PROFILE_HOST].text),
      path(f[PROFILE_PATH].text),
      response_type(f[PROFILE_RESPONSE_TYPE].text),
      ports(f[PROFILE_PORTS].port_ranges),
      url_commands(f[PROFILE_URL_COMMANDS].string_list),
      proxy_host(f[PROFILE_PROXY_HOST].text),
      request_header(f[PROFILE_REQUEST_HEADER].text),
      response_header(f[PROFILE_RESPONSE_HEADER].text),
      month(time_part(f[PROFILE_MONTH])),
      day_of_month(time_part(f[PROFILE_DAY_OF_MONTH])),
      weekday(time_part(f[PROFILE_WEEKDAY])),
      hour(time_part(f[PROFILE_HOUR])),
      minute(time_part(f[PROFILE_MINUTE])),
      recurring(f[PROFILE_RECURRING].int_value),
      add_profiles(f[PROFILE_ADD_PROFILES].string_list),
      remove_profiles(f[PROFILE_REMOVE_PROFILES].string_list) {
    // The initialisers have set the five parts by now. Code that changes a part later must call
    // this again, since the time test reads only start and end.
    window_build();
}

void Profile::window_build() {
    // Clearing both first lets the function run again without keeping old bounds, and leaves the
    // fields not set below at zero.
    start = tm_partial{};
    end = tm_partial{};
    window_bounds(month, start.month, end.month);
    window_bounds(day_of_month, start.mday, end.mday);
    window_bounds(weekday, start.wday, end.wday);
    window_bounds(hour, start.hour, end.hour);
    window_bounds(minute, start.minute, end.minute);
}

bool profile_applies(const Profile& rule, const ProfileFacts& facts) {
    // Stands in for a null list, so that a missing list is tested like an empty one; being static,
    // it is built once.
    static const StringList none;
    const StringList& ldap_held = facts.ldap_profiles ? *facts.ldap_profiles : none;
    const StringList& held = facts.profiles ? *facts.profiles : none;
    // The proxy name is a plain string, not a header member, so its line repeats the absent() test
    // of header_value_matches. Without that test, a rule with no proxy-host pattern would never
    // apply.
    return rule.enabled && profile_find(ldap_held, rule.ldap_profiles) && profile_find(held, rule.profiles) &&
           ports_match(rule, facts.request) &&
           header_value_matches(rule.response_type, facts.response, &HEADER::content_type) &&
           header_value_matches(rule.request_header, facts.request, &HEADER::raw_header) &&
           header_value_matches(rule.response_header, facts.response, &HEADER::raw_header) &&
           header_value_matches(rule.scheme, facts.request, &HEADER::scheme) &&
           header_value_matches(rule.host, facts.request, &HEADER::host) &&
           header_value_matches(rule.path, facts.request, &HEADER::path) &&
           url_commands_match(rule.url_commands, facts.url_commands) &&
           (rule.proxy_host.absent() || rule.proxy_host.found_in(facts.proxy_host)) && window_holds(rule, facts.now);
}

void profile_changes_apply(const Profile& rule, StringList& active) {
    bool logged = rule.log == 1;
    for (const std::string& name : rule.add_profiles) {
        // An empty name names no profile; held or not, it would be added
        // again at every call.
        if (name.empty() || active.has(name)) continue;
        // Added at once, so a name listed twice in the rule is found by has() the second time and
        // skipped.
        active.push_back(name);
        if (logged) active.show_p("Added", name.c_str());
    }
    // Removal comes last and wins: with "a" active, a rule that adds "b" and removes "a" and "b"
    // leaves neither.
    for (const std::string& name : rule.remove_profiles) {
        if (logged) active.show_p("Removed", name.c_str());
        // Rebuilding the list drops each copy of the name, keeps the order of the others and
        // avoids erasing during the loop.
        StringList kept;
        for (const std::string& held : active)
            if (held != name) kept.push_back(held);
        active = kept;
    }
}

std::string profiles_log_text(const StringList& active) {
    std::string text;
    for (const std::string& name : active) {
        // The size must be over the limit, not at it, because the last comma is dropped below:
        // 2045 characters with the comma leave 2044, a full column.
        if (text.size() > PROFILES_LOG_MAX) break;  // the rest is cut off anyway
        text += name;
        text += ',';
    }
    if (!text.empty()) text.pop_back();
    if (text.size() > PROFILES_LOG_MAX) text.resize(PROFILES_LOG_MAX);
    return text;
}
