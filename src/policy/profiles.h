// The "profiles" section: rules that add names to and remove names from the
// active profiles of a request when their conditions on the request, the
// response, this proxy and the time of day hold.
#ifndef QUORVANEL_PROFILES_H
#define QUORVANEL_PROFILES_H
#include "profile_rule.h"
#include "section.h"
#include <atomic>
#include <string>
#include <vector>

struct CONNECTION_T;

class ProfileSection : public Section {
public:
    ProfileSection();
    void update() override;

    // Recomputes the request's active profiles, writes them into its log
    // record and applies the general rule's timeouts; the connect timeout.
    int profiles_update(CONNECTION_T* connection);

private:
    std::vector<Profile> rules;      // entry order, disabled ones included; guarded by the section lock
    bool proxy_host_wanted = false;  // some rule has a proxy-host pattern; guarded likewise
    // Whether `rules` holds any, read without the lock: each request asks
    // several times, and most configurations have no profile rules.
    std::atomic<bool> has_rules{false};

    // The walk over the rules; the caller holds the read lock.
    void rules_apply(CONNECTION_T* connection, const struct tm& now);
};

extern ProfileSection* profile_section;

#endif
