// One header-filter rule in memory and the pure decisions over header
// lines: whether a line passes, which lines an insert rule adds, and the
// form of a line fit for the log. No locks, no sockets.
#ifndef QUORVANEL_HEADER_FILTER_RULE_H
#define QUORVANEL_HEADER_FILTER_RULE_H
#include "header.h"
#include "match_pattern.h"
#include "stringlist.h"
#include <cstdint>
#include <string>
#include <vector>

class Item;

// Positions of the fields of one allow, deny or insert entry.
enum HeaderField {
    HEADER_ENABLED,
    HEADER_COMMENT,
    HEADER_LDAP_PROFILES,
    HEADER_PROFILES,
    HEADER_NAME,
    HEADER_VALUE,
    HEADER_DIRECTION
};

// Directions, as the rules' bit masks name them.
enum : int { HEADER_REQUEST = 1, HEADER_RESPONSE = 2 };

enum class HeaderKind { ALLOW, DENY, INSERT };

struct Header {
    HeaderKind kind = HeaderKind::DENY;
    int32_t enabled = 0;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string name;  // insert rules add these texts as they stand
    std::string value;
    int32_t direction = 0;
    MatchPattern name_pattern;  // allow and deny rules search with these
    MatchPattern value_pattern;

    Header() = default;
    Header(const Item& entry, HeaderKind kind);
};

// The profiles of the request the rules are tested for.
struct HeaderFacts {
    const StringList* ldap_profiles = nullptr;
    const StringList* profiles = nullptr;
    int direction = HEADER_REQUEST;
};

// Whether the line passes: policy 0 removes a line a deny rule matches
// unless an allow rule also does; any other policy keeps only a line an
// allow rule matches and no deny rule does.
bool header_line_passes(const std::vector<Header>& allow, const std::vector<Header>& deny, int policy,
                        const HTTP_HEADER& line, const HeaderFacts& facts);

// Whether an insert rule adds its line for these facts.
bool header_insert_applies(const Header& rule, const HeaderFacts& facts);

// The value as a log line may show it: credentials by their scheme word,
// cookies by their names, everything else as it stands.
std::string header_value_for_log(const std::string& name, const std::string& value);

#endif
