// Access rules as plain decisions: the rule record, which local ends and
// clients a rule applies to, the rule test with a user and password, the
// order in which the allow and deny lists decide, and the client address.
#ifndef QUORVANEL_ACCESS_RULES_H
#define QUORVANEL_ACCESS_RULES_H
#include "ranges.h"
#include "regexp.h"
#include "stringlist.h"
#include <memory>
#include <string>
#include <vector>

class Item;
class Stats;

// Field positions of a rule entry, the same in both lists.
enum AccessField {
    ACCESS_ENABLED, ACCESS_COMMENT, ACCESS_LOG, ACCESS_LDAP_PROFILES, ACCESS_INTERFACES, ACCESS_CLIENT_RANGES,
    ACCESS_AUTH_MODE, ACCESS_USER, ACCESS_PASSWORD, ACCESS_PERMISSIONS, ACCESS_BYPASS, ACCESS_INTERFACE_USER,
    ACCESS_INTERFACE_PASSWORD, ACCESS_ADD_PROFILES
};

// auth_mode 1: the system verifies the user; any other value: the rule's own
// user and password.
constexpr int ACCESS_AUTH_SYSTEM = 1;

// One access rule, built from an entry or as the built-in default.
class Access {
public:
    int enabled = 1;
    std::string comment;
    int log = 0;
    StringList ldap_profiles;
    StringList interfaces;
    IpRangeList client_ranges;
    int auth_mode = 0;
    std::string user;
    std::string password;
    int permissions = -1;
    unsigned bypass = 0;
    std::string interface_user;
    std::string interface_password;
    StringList add_profiles;
    regex_t* pattern = nullptr;   // the user field, case-blind; null when empty or broken
    bool pattern_broken = false;  // the user field did not compile
    Stats* stats = nullptr;       // shared with the connections set up from the rule

    // The default rule: every client, every permission, no credentials.
    Access();
    explicit Access(const Item& item);
    // Compiles the pattern again and shares the statistics object.
    Access(const Access& other);
    Access& operator=(const Access&) = delete;
    ~Access();

    // The rule makes the client give credentials before it is admitted.
    bool demands_credentials() const;

private:
    void pattern_compile();
};

using AccessList = std::vector<std::unique_ptr<Access>>;

// The client as the rules see it.
struct AccessClient {
    std::string address;              // the connection's peer, or the trusted forwarder's client
    bool forwarded = false;           // the address came from X-Forwarded-For
    const char* interface_ip = "";    // the local address the client connected to
    int listen_port = 0;
    const char* auth_user = nullptr;  // the connection's NTLM or Negotiate user
    const StringList* ldap_profiles = nullptr;
};

enum class RuleTest { NO_MATCH, MATCH, BAD_ADDRESS };

// Whether one `interfaces` entry ("*:*", "address:port", either part "*")
// fits the local end of the connection.
bool access_interface_fits(const std::string& entry, const char* interface_ip, int listen_port);

// One rule against the client and the given user and password (null when not
// given). A rule whose user pattern did not compile matches nobody in the
// allow list and every user in the deny list, so a typing mistake never
// widens access.
RuleTest access_rule_test(const Access& rule, const AccessClient& client, const char* user, const char* password,
                          bool deny_list);

// The rule that decides: an allow rule, the default rule, or null when the
// client is refused. An address that cannot be read refuses the client
// under either policy (bad_address tells the caller to log it).
struct AccessDecision {
    const Access* rule = nullptr;
    bool bad_address = false;
};
AccessDecision access_decide(int policy, const AccessList& allow, const AccessList& deny, const Access& default_rule,
                             const AccessClient& client, const char* user, const char* password);

// The address the rules test: the last address of X-Forwarded-For (the one
// the forwarder appended) when the peer is a trusted forwarder, else the
// peer's own. `forwarded` tells which.
std::string access_client_address(const char* client_ip, const char* forwarded_for, const IpRangeList& trusted,
                                  bool* forwarded);

#endif
