// Opening and binding LDAP handles: the server's URI, the client-side
// timeouts that bound every operation, and what a bind's result means.
#ifndef QUORVANEL_LDAP_CONNECT_H
#define QUORVANEL_LDAP_CONNECT_H
#include <string>

struct ldap;

// Seconds a connect may take, and the margin by which the client waits for
// an answer beyond the time limit the server is given.
constexpr int LDAP_NETWORK_TIMEOUT = 10;
constexpr int LDAP_ANSWER_MARGIN = 10;

// What a bind's result code means for the check that made it.
enum class LdapBindOutcome {
    ACCEPTED,     // the identity is bound
    REFUSED,      // the directory answered no (a wrong password, a locked account ...)
    UNREACHABLE,  // no answer at all: down, connect error, timeout, unavailable, busy
};
LdapBindOutcome ldap_bind_outcome(int code);

// "ldap://host:port" with an IPv6 address in brackets; false for a host
// name that a URI cannot carry as it stands.
bool ldap_server_uri(const std::string& server, int port, std::string& uri);

class LdapAuth;
// The service bind with the rule copy's own name and password; a bind DN
// without a password (no key, or a stored text the key does not read) is
// refused without binding: it would be an unauthenticated bind.
bool ldap_service_bind(const LdapAuth& rule, ldap* ld);

// Sets the handle's size limit; the result is the library's.
int set_search_limit(ldap* ld, int limit);

// The size limit a rule asks for: its own when above 0, else 1024.
int ldap_rule_limit(int size_limit);

#endif
