// The profile-list test as one exported function over StringLists, so that
// the daemon's rules and the plug-ins run the same code.
#include "profile_find.h"

int profile_find(const StringList& held, const StringList& wanted) { return profile_find<StringList>(held, wanted); }
