// Profiles: the named groups of users and requests that every rule can be
// limited to, and the test each rule applies to its profile lists.
#ifndef QUORVANEL_PROFILE_FIND_H
#define QUORVANEL_PROFILE_FIND_H
#include "stringlist.h"
#include <cstring>
#include <string>

namespace profiles_detail {
inline const char* text_of(const char* text) { return text; }
inline const char* text_of(const std::string& text) { return text.c_str(); }

template <class List>
bool list_empty(const List& list) {
    return list.begin() == list.end();
}

// Exact membership; an empty name is never held.
template <class List>
bool list_holds(const List& list, const char* name) {
    if (!name[0]) return false;
    for (const auto& item : list) {
        if (strcmp(text_of(item), name) == 0) return true;
    }
    return false;
}
}  // namespace profiles_detail

// Whether a rule wanting `wanted` applies to a holder of `held`; 1 or 0.
// An empty wanted list applies to everyone; an empty held list to no rule that
// wants something. Otherwise the first wanted entry whose name is held decides
// (a plain entry applies, a "!name" entry does not); when none is held, the
// rule applies exactly when it has a negated entry. Both lists are iterable
// sequences of texts (StringList, or any container of strings).
template <class List>
int profile_find(const List& held, const List& wanted) {
    using namespace profiles_detail;
    if (list_empty(wanted)) return 1;
    if (list_empty(held)) return 0;
    bool negated_seen = false;
    for (const auto& item : wanted) {
        const char* entry = text_of(item);
        bool negated = entry[0] == '!';
        negated_seen = negated_seen || negated;
        if (list_holds(held, negated ? entry + 1 : entry)) return negated ? 0 : 1;
    }
    return negated_seen ? 1 : 0;
}

// The form every rule calls, and the one exported to plug-ins: a template
// has no symbol of its own to bind to.
int profile_find(const StringList& held, const StringList& wanted);

#endif
