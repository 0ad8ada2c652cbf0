// One MIME-filter rule in memory and the pure decision over a response: does
// a rule match it, and which rule (if any) blocks it under the section's
// policy. No locks, no sockets.
#ifndef QUORVANEL_MIME_RULE_H
#define QUORVANEL_MIME_RULE_H
#include "profile_rule.h"
#include "stringlist.h"
#include <cstdint>
#include <string>
#include <vector>

class Item;

// Positions of the fields of one MIME-filter entry.
enum MimeField {
    MIME_ENABLED,
    MIME_COMMENT,
    MIME_LDAP_PROFILES,
    MIME_PROFILES,
    MIME_HOST,
    MIME_PATH,
    MIME_TYPE,
    MIME_TEMPLATE
};

// The section's policy: pass unless denied, or refuse unless allowed.
enum MimePolicy : int { MIME_POLICY_DENY_LISTED = 0, MIME_POLICY_ALLOW_LISTED = 1 };

struct Mime {
    const Item* item = nullptr;  // the entry it was built from; none for the policy's own rule
    int32_t enabled = 0;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    ProfilePattern host;
    ProfilePattern path;
    ProfilePattern mime_type;
    std::string template_name;  // empty: the section's

    Mime() = default;
    explicit Mime(const Item& entry);
};

// What a rule tests of one response. Any text may be null.
struct MimeFacts {
    const StringList* ldap_profiles = nullptr;
    const StringList* profiles = nullptr;
    const char* host = nullptr;
    const char* path = nullptr;
    const char* content_type = nullptr;  // the whole Content-Type value
};

// A rule with a type pattern never matches a response without a type.
bool mime_matches(const Mime& rule, const MimeFacts& facts);

// The rule that blocks the response (global_policy when the policy itself
// refuses it), or null when it passes.
const Mime* mime_decide(int policy, const std::vector<Mime>& allow, const std::vector<Mime>& deny,
                        const Mime& global_policy, const MimeFacts& facts);

#endif
