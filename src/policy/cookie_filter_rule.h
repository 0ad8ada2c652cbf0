// One cookie-filter rule in memory and the pure decision over a cookie
// line: whether a Cookie line of a request or a Set-Cookie line of a
// response passes. No locks, no sockets.
#ifndef QUORVANEL_COOKIE_FILTER_RULE_H
#define QUORVANEL_COOKIE_FILTER_RULE_H
#include "match_pattern.h"
#include "stringlist.h"
#include "timeutil.h"
#include <cstdint>
#include <string>
#include <vector>

class CookieHeader;
class Item;

// Positions of the fields of one allow or deny entry.
enum CookieField {
    COOKIE_ENABLED,
    COOKIE_COMMENT,
    COOKIE_LDAP_PROFILES,
    COOKIE_PROFILES,
    COOKIE_YEAR,
    COOKIE_MONTH,
    COOKIE_DAY_OF_MONTH,
    COOKIE_WEEKDAY,
    COOKIE_HOUR,
    COOKIE_MINUTE,
    COOKIE_DOMAIN,
    COOKIE_PATH,
    COOKIE_DIRECTION,
    COOKIE_RECURRING
};

// Directions of a line, and a rule's third choice.
enum : int { COOKIE_INCOMING = 0, COOKIE_OUTGOING = 1, COOKIE_BOTH = 2 };

enum class CookieKind { ALLOW, DENY };

// One part of the expiry window, taking part only when active.
struct CookieTimePart {
    int32_t active = 0;
    int32_t low = 0;
    int32_t high = 0;
};

struct Cookie {
    CookieKind kind = CookieKind::DENY;
    int32_t enabled = 0;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    CookieTimePart year, month, day_of_month, weekday, hour, minute;
    MatchPattern domain;
    MatchPattern path;
    int32_t direction = COOKIE_BOTH;
    int32_t recurring = 0;
    tm_partial start{};  // the low ends of the active parts; the year from 1900
    tm_partial end{};

    Cookie() = default;
    Cookie(const Item& entry, CookieKind kind);
    // Fills start and end from the six time parts.
    void window_build();
    // Whether some time part is active.
    bool has_window() const;
};

struct CookieFacts {
    const StringList* ldap_profiles = nullptr;
    const StringList* profiles = nullptr;
    int direction = COOKIE_INCOMING;
};

// Whether the line passes: policy 0 removes a line a deny rule matches
// unless an allow rule also does; policy 1 keeps only a line an allow rule
// matches and no deny rule does.
bool cookie_line_passes(const std::vector<Cookie>& allow, const std::vector<Cookie>& deny, int policy,
                        const CookieHeader& cookie, const CookieFacts& facts);

#endif
