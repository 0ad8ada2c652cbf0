// One category rule in memory and the pure decisions over it: whether a
// request's scores trigger it, and how it changes the active profiles. No
// locks, no sockets.
#ifndef QUORVANEL_ORVEX_RULE_H
#define QUORVANEL_ORVEX_RULE_H
#include "stringlist.h"
#include <string>

class Item;

// Positions of the fields of one rule entry.
enum OrvexRuleField {
    ORVEX_RULE_ENABLED,
    ORVEX_RULE_COMMENT,
    ORVEX_RULE_LOG,
    ORVEX_RULE_LDAP_PROFILES,
    ORVEX_RULE_PROFILES,
    ORVEX_RULE_CATEGORIES,
    ORVEX_RULE_SCORE_RANGE,
    ORVEX_RULE_ADD_PROFILES,
    ORVEX_RULE_REMOVE_PROFILES
};

class ORVEX {
public:
    int enabled = 0;
    std::string comment;
    int log = 0;
    StringList ldap_profiles;
    StringList profiles;
    StringList categories;
    std::string score_range;  // parsed at each use
    StringList add_profiles;
    StringList remove_profiles;

    ORVEX() = default;
    explicit ORVEX(const Item& item);
};

// What trying a rule's categories against a request's scores gave.
struct OrvexVerdict {
    enum Kind { NO_CATEGORIES, NO_RANGE, MISSED, TRIGGERED } kind = MISSED;
    int empty_categories = 0;  // empty category texts met before the verdict
    int index = -1;            // the score index that triggered
};

// Tries the categories in list order against the 32 scores; the first in
// range triggers. A text that is not a keyword is passed over.
OrvexVerdict orvex_rule_test(const ORVEX& rule, const int* scores);

// A triggered rule's changes: the add list first (names not held are
// appended; empty names are none), then the remove list (every occurrence
// goes). With `log` 1 each added and each removed name is logged with the
// two prefixes.
void orvex_profiles_change(const ORVEX& rule, StringList& active, const std::string& added_prefix,
                           const std::string& removed_prefix);

#endif
