// Access rules as plain decisions: the rule record built from an entry, the
// test of one rule, the order of the two lists and the client address.
#include "access_rules.h"
#include "atom.h"
#include "profile_find.h"
#include "stats.h"
#include "subsection.h"
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// A dotted IPv4 address has at most this many characters; a longer address
// part of an `interfaces` entry can name no local address.
constexpr size_t INTERFACE_ADDRESS_MAX = 15;

const Field& field_at(const Item& item, AccessField position) { return item.fields.at(position); }

// Leading decimal digits, as a port part is read; 0 when there are none,
// -1 for a number no listener can have.
int leading_number(const std::string& text) {
    long value = 0;
    for (char c : text) {
        if (!isdigit((unsigned char)c)) break;
        value = value * 10 + (c - '0');
        if (value > 65535) return -1;
    }
    return (int)value;
}

bool interfaces_fit(const Access& rule, const AccessClient& client) {
    if (rule.interfaces.empty()) return true;
    for (const std::string& entry : rule.interfaces)
        if (access_interface_fits(entry, client.interface_ip, client.listen_port)) return true;
    return false;
}

// The rule's own user and password (every mode but the system's). The
// password is compared whatever the mode, so a mode other than 0 never
// takes any password for the configured one.
bool own_credentials_match(const Access& rule, const char* user, const char* password) {
    if (rule.user.empty()) return user == nullptr;
    if (user && rule.user != user) return false;
    if (!rule.password.empty() && password && rule.password != password) return false;
    return true;
}

bool system_user_matches(const Access& rule, const AccessClient& client, const char* user, bool deny_list) {
    if (rule.pattern_broken) return deny_list;
    const char* identity = client.auth_user ? client.auth_user : user;
    if (!identity) return true;
    if (rule.pattern && reg_exec(rule.pattern, identity) != 0) return false;
    static const StringList none;
    return profile_find(client.ldap_profiles ? *client.ldap_profiles : none, rule.ldap_profiles) == 1;
}

enum class Walk { NONE, FOUND, BAD_ADDRESS };

// The first rule of a list that matches.
Walk list_walk(const AccessList& list, const AccessClient& client, const char* user, const char* password,
               bool deny_list, const Access** found) {
    for (const auto& rule : list) {
        RuleTest test = access_rule_test(*rule, client, user, password, deny_list);
        if (test == RuleTest::BAD_ADDRESS) return Walk::BAD_ADDRESS;
        if (test == RuleTest::MATCH) {
            *found = rule.get();
            return Walk::FOUND;
        }
    }
    return Walk::NONE;
}

std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

Access::Access() : client_ranges(""), stats(userstats_init()) {}

Access::Access(const Item& item)
    : enabled(field_at(item, ACCESS_ENABLED).int_value),
      comment(field_at(item, ACCESS_COMMENT).text),
      log(field_at(item, ACCESS_LOG).int_value),
      ldap_profiles(field_at(item, ACCESS_LDAP_PROFILES).string_list),
      interfaces(field_at(item, ACCESS_INTERFACES).string_list),
      client_ranges(field_at(item, ACCESS_CLIENT_RANGES).ip_ranges),
      auth_mode(field_at(item, ACCESS_AUTH_MODE).int_value),
      user(field_at(item, ACCESS_USER).text),
      password(field_at(item, ACCESS_PASSWORD).text),
      permissions(field_at(item, ACCESS_PERMISSIONS).int_value),
      bypass((unsigned)field_at(item, ACCESS_BYPASS).int_value),
      interface_user(field_at(item, ACCESS_INTERFACE_USER).text),
      interface_password(field_at(item, ACCESS_INTERFACE_PASSWORD).text),
      add_profiles(field_at(item, ACCESS_ADD_PROFILES).text, ','),
      stats(userstats_init()) {
    pattern_compile();
}

Access::Access(const Access& other)
    : enabled(other.enabled),
      comment(other.comment),
      log(other.log),
      ldap_profiles(other.ldap_profiles),
      interfaces(other.interfaces),
      client_ranges(other.client_ranges),
      auth_mode(other.auth_mode),
      user(other.user),
      password(other.password),
      permissions(other.permissions),
      bypass(other.bypass),
      interface_user(other.interface_user),
      interface_password(other.interface_password),
      add_profiles(other.add_profiles),
      stats(other.stats) {
    pattern_compile();
    if (stats) {
        std::lock_guard<std::mutex> guard(atomlock);
        stats->New();
    }
}

Access::~Access() {
    if (pattern) reg_free(pattern);
    if (!stats) return;
    std::lock_guard<std::mutex> guard(atomlock);
    if (stats->Delete()) delete stats;
}

// reg_compile logs a pattern that does not compile; the rule remembers it so
// that the mistake narrows what the rule admits instead of widening it.
void Access::pattern_compile() {
    if (user.empty()) return;
    pattern = reg_compile(user.c_str(), 1);
    pattern_broken = pattern == nullptr;
}

bool Access::demands_credentials() const {
    return auth_mode == ACCESS_AUTH_SYSTEM || (!user.empty() && !password.empty());
}

bool access_interface_fits(const std::string& entry, const char* interface_ip, int listen_port) {
    if (entry == "*:*") return true;
    size_t colon = entry.find(':');
    if (colon == std::string::npos) return false;
    std::string address = entry.substr(0, colon), port = entry.substr(colon + 1);
    if (address.size() > INTERFACE_ADDRESS_MAX) return false;
    if (port != "*" && leading_number(port) != listen_port) return false;
    return address == "*" || address == (interface_ip ? interface_ip : "");
}

RuleTest access_rule_test(const Access& rule, const AccessClient& client, const char* user, const char* password,
                          bool deny_list) {
    if (!rule.enabled) return RuleTest::NO_MATCH;
    if (!interfaces_fit(rule, client)) return RuleTest::NO_MATCH;
    if (!rule.client_ranges.ranges.empty()) {
        try {
            if (!rule.client_ranges.has(client.address)) return RuleTest::NO_MATCH;
        } catch (const ConfigError&) {
            return RuleTest::BAD_ADDRESS;
        }
    }
    bool matches = rule.auth_mode == ACCESS_AUTH_SYSTEM ? system_user_matches(rule, client, user, deny_list)
                                                        : own_credentials_match(rule, user, password);
    return matches ? RuleTest::MATCH : RuleTest::NO_MATCH;
}

AccessDecision access_decide(int policy, const AccessList& allow, const AccessList& deny, const Access& default_rule,
                             const AccessClient& client, const char* user, const char* password) {
    AccessDecision decision;
    const Access* allowed = nullptr;
    const Access* denied = nullptr;
    const AccessList& first = policy == 0 ? deny : allow;
    const AccessList& second = policy == 0 ? allow : deny;
    Walk walk = list_walk(first, client, user, password, policy == 0, policy == 0 ? &denied : &allowed);
    if (walk == Walk::BAD_ADDRESS) {
        decision.bad_address = true;
        return decision;
    }
    if (walk == Walk::NONE) {
        if (policy == 0) decision.rule = &default_rule;
        return decision;
    }
    walk = list_walk(second, client, user, password, policy != 0, policy == 0 ? &allowed : &denied);
    if (walk == Walk::BAD_ADDRESS) {
        decision.bad_address = true;
        return decision;
    }
    // Policy 0: a deny match needs an allow exception. Otherwise: an allow
    // match stands unless a deny rule matches too.
    if (policy == 0) decision.rule = walk == Walk::FOUND ? allowed : nullptr;
    else decision.rule = walk == Walk::FOUND ? nullptr : allowed;
    return decision;
}

std::string access_client_address(const char* client_ip, const char* forwarded_for, const IpRangeList& trusted,
                                  bool* forwarded) {
    *forwarded = false;
    const std::string peer = client_ip ? client_ip : "";
    if (!forwarded_for || trusted.ranges.empty()) return peer;
    try {
        if (!trusted.has(peer)) return peer;
    } catch (const ConfigError&) {
        return peer;
    }
    *forwarded = true;
    std::string list = forwarded_for;
    size_t comma = list.rfind(',');
    return trimmed(comma == std::string::npos ? list : list.substr(comma + 1));
}
