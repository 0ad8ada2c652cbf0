// The "profiles" section: rules that add names to and remove names from the
// active profiles of a request when their conditions on the request, the
// response, this proxy and the time of day hold.
#ifndef QUORVANEL_PROFILES_H
#define QUORVANEL_PROFILES_H
#include "section.h"

struct CONNECTION_T;

class ProfileSection : public Section {
public:
    ProfileSection();
    void update() override;

    // Recomputes the request's active profiles, writes them into its log
    // record and applies the general rule's timeouts; the connect timeout.
    int profiles_update(CONNECTION_T* connection);
};

extern ProfileSection* profile_section;

#endif
