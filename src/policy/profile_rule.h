// One profile rule in memory and the pure decisions over it: whether it
// applies to a request as it stands, how it changes the active profiles, and
// the text of those profiles for the access log. No locks, no sockets.
#ifndef QUORVANEL_PROFILE_RULE_H
#define QUORVANEL_PROFILE_RULE_H
#include "ranges.h"
#include "regexp.h"
#include "stringlist.h"
#include "timeutil.h"
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

class FieldVector;
struct HEADER;
struct url_command_t;

// Positions of the fields of one "profile" entry.
enum ProfileField {
    PROFILE_ENABLED,
    PROFILE_COMMENT,
    PROFILE_LOG,
    PROFILE_LDAP_PROFILES,
    PROFILE_PROFILES,
    PROFILE_SCHEME,
    PROFILE_HOST,
    PROFILE_PATH,
    PROFILE_RESPONSE_TYPE,
    PROFILE_PORTS,
    PROFILE_URL_COMMANDS,
    PROFILE_PROXY_HOST,
    PROFILE_REQUEST_HEADER,
    PROFILE_RESPONSE_HEADER,
    PROFILE_MONTH,
    PROFILE_DAY_OF_MONTH,
    PROFILE_WEEKDAY,
    PROFILE_HOUR,
    PROFILE_MINUTE,
    PROFILE_RECURRING,
    PROFILE_ADD_PROFILES,
    PROFILE_REMOVE_PROFILES
};

struct ProfileRegexFree {
    void operator()(regex_t* pattern) const;
};

// A pattern condition: its text and, when the text is not empty and
// compiles, its case-blind compiled form. A copy compiles the text again, so
// no two rules share a compiled pattern.
class ProfilePattern {
public:
    ProfilePattern() = default;
    explicit ProfilePattern(const std::string& text);
    ProfilePattern(const ProfilePattern& other) : ProfilePattern(other.text) {}
    ProfilePattern& operator=(const ProfilePattern& other);
    ProfilePattern(ProfilePattern&&) = default;
    ProfilePattern& operator=(ProfilePattern&&) = default;

    std::string text;
    // Without a compiled form the condition holds for every request.
    bool absent() const { return !compiled; }
    // A present pattern found in the value; a missing value is never matched.
    bool found_in(const char* value) const;
    // The same over bytes that may hold NUL bytes, such as a body.
    bool found_in_bytes(const char* data, size_t length) const;

private:
    std::unique_ptr<regex_t, ProfileRegexFree> compiled;
    std::string anchored;  // "^word": the word a value must start with, tested without the engine
};

// One part of a time window: months, days of the month, weekdays, hours or
// minutes, taking part only when active.
struct ProfileTimePart {
    int32_t active = 0;
    int32_t low = 0;
    int32_t high = 0;
};

struct Profile {
    int32_t enabled = 0;
    std::string comment;
    int32_t log = 0;  // exactly 1: each name added or removed is logged
    StringList ldap_profiles;
    StringList profiles;
    ProfilePattern scheme;
    ProfilePattern host;
    ProfilePattern path;
    ProfilePattern response_type;
    PortRangeList ports;
    StringList url_commands;
    ProfilePattern proxy_host;
    ProfilePattern request_header;
    ProfilePattern response_header;
    ProfileTimePart month;
    ProfileTimePart day_of_month;
    ProfileTimePart weekday;
    ProfileTimePart hour;
    ProfileTimePart minute;
    int32_t recurring = 0;
    StringList add_profiles;
    StringList remove_profiles;
    tm_partial start{};  // the low ends of the active parts; the year never set
    tm_partial end{};    // the high ends

    Profile() = default;
    // From the fields of one "profile" entry.
    explicit Profile(const FieldVector& fields);
    // Fills start and end from the five time parts.
    void window_build();
};

// What a rule may test of a request at one instant. The lists and headers
// belong to the caller; either header may be null.
struct ProfileFacts {
    const StringList* ldap_profiles = nullptr;
    const StringList* profiles = nullptr;  // as the earlier rules of this walk left it
    const HEADER* request = nullptr;
    const HEADER* response = nullptr;
    url_command_t** url_commands = nullptr;  // NULL-terminated, or null
    const char* proxy_host = "";             // this proxy's own host name
    struct tm now {};                        // local time, read once per walk
};

// Whether the rule applies; the conditions are tested in a fixed order,
// cheap ones first, and the first that fails decides.
bool profile_applies(const Profile& rule, const ProfileFacts& facts);

// Adds the rule's names that are not held yet, then removes its remove
// names, logging each change when the rule's log is 1.
void profile_changes_apply(const Profile& rule, StringList& active);

// Longest text the access log's profiles column takes.
constexpr size_t PROFILES_LOG_MAX = 2044;

// The active names joined by commas, cut at PROFILES_LOG_MAX characters.
std::string profiles_log_text(const StringList& active);

#endif
