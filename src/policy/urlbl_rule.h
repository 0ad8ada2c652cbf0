// One URL-blacklist rule in memory and the pure decision over a request:
// which categories its host and path are listed in for the rules that name
// them, and which rule (if any) refuses it under the section's policy. No
// locks, no sockets, no files.
#ifndef QUORVANEL_URLBL_RULE_H
#define QUORVANEL_URLBL_RULE_H
#include "stringlist.h"
#include "urlbl_database.h"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Item;

// Positions of the fields of one allow or deny entry.
enum UrlblField { URLBL_ENABLED, URLBL_COMMENT, URLBL_LDAP_PROFILES, URLBL_PROFILES, URLBL_CATEGORIES, URLBL_TEMPLATE };

struct URLBL {
    int32_t enabled = 1;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    StringList categories;
    std::string template_name;  // empty: the section's
    // The category names sorted and without repeats or empty names, for a
    // walk beside the database's own order.
    std::vector<std::string> categories_sorted;

    URLBL() = default;  // the default rule: enabled, no lists, no template
    explicit URLBL(const Item& entry);
    // Fills categories_sorted from categories.
    void categories_index();
};

// The host as the blacklist looks it up: its labels joined by single dots
// (runs of dots count as one, leading and trailing dots go, so "b.c." is
// b.c), and the suffixes to try from the shortest to the longest: the last
// label, the last two, ... the whole host. An address literal has one
// suffix, the whole address (an IPv4 address in its dotted-quad form):
// the tail "0.1" of an address names nothing.
struct UrlblHost {
    std::string name;
    std::vector<size_t> starts;  // where each suffix begins in `name`, shortest first

    std::string_view suffix(size_t i) const { return std::string_view(name).substr(starts[i]); }
};
UrlblHost urlbl_host(const char* host);

// What the rules test of one request. The lists belong to the caller.
struct UrlblFacts {
    const StringList* ldap_profiles = nullptr;
    const StringList* profiles = nullptr;
    const char* host = nullptr;
    const char* path = nullptr;
};

// One rule that matched, and the category it matched in.
struct UrlblMatch {
    const URLBL* rule = nullptr;
    const std::string* category = nullptr;
};

// The outcome of the two walks: the refusing rule (the default rule when
// the policy alone refuses), or null; and the matches in the order they
// happened, each of which the section records on the request.
struct UrlblVerdict {
    const URLBL* refusing = nullptr;
    UrlblMatch matches[2];
    int match_count = 0;
};

// Policy 0: a matching deny rule refuses unless an allow rule also matches.
// Any other policy: an allow rule must match and no deny rule may. Deny
// rules also compare the percent-decoded path with the prefixes, so an
// escaped letter is no way past a "urls" entry.
UrlblVerdict urlbl_decide(const std::vector<URLBL>& allow, const std::vector<URLBL>& deny, int policy,
                          const URLBL& default_rule, const UrlblDatabase& database, const UrlblFacts& facts);

// The block template: the rule's, else the section's, else "blacklisted".
std::string urlbl_template(const URLBL& rule, const std::string& section_template);

#endif
