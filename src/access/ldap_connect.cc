// LDAP handles for a rule and the binds made on them. Every handle gets
// client-side timeouts: the time limit alone bounds only the server's search,
// so a silent server would otherwise hold a worker, the section lock, the
// timer thread or a configuration load without end.
#include "ldap_connect.h"
#include "ldap_pool.h"
#include "ldap_section.h"
#include "log.h"
#include "settings.h"
#include <cctype>
#include <ldap.h>
#include <sys/time.h>

namespace {

// Prepares a handle from a rule and binds it in a separate step. get_simple_ld turns server and
// port into a URI, creates the handle and sets version, limits and timeouts before anything is
// sent; its caller owns the result and must pool or close it. Service binds and user password
// checks both go through ldap_bind_code, and ldap_bind_outcome sorts the code of a user's bind
// into a verdict or the lack of one.
constexpr int LDAP_DEFAULT_LIMIT = 1024;

bool host_char_ok(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

bool timeout_set(ldap* ld, int option, int seconds) {
    struct timeval limit = {seconds, 0};
    return ldap_set_option(ld, option, &limit) == LDAP_OPT_SUCCESS;
}

}  // namespace

LdapBindOutcome ldap_bind_outcome(int code) {
    switch (code) {
    case LDAP_SUCCESS: return LdapBindOutcome::ACCEPTED;
    // These codes say nothing about the password, so user_bind closes the handle and gives -1
    // instead of counting a failed login.
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR:
    case LDAP_TIMEOUT:
    case LDAP_UNAVAILABLE:
    case LDAP_BUSY: return LdapBindOutcome::UNREACHABLE;
    default: return LdapBindOutcome::REFUSED;
    }
}

bool ldap_server_uri(const std::string& server, int port, std::string& uri) {
    if (server.empty() || port <= 0 || port > 65535) return false;
    bool ipv6 = server.find(':') != std::string::npos;
    // ldap_initialize takes blanks and commas as separators between several URIs, so a name
    // holding one must not get through.
    for (char c : server)
        if (ipv6 ? !(isxdigit((unsigned char)c) || c == ':' || c == '.') : !host_char_ok(c)) return false;
    uri = "ldap://" + (ipv6 ? "[" + server + "]" : server) + ":" + std::to_string(port);
    return true;
}

int ldap_rule_limit(int size_limit) { return size_limit > 0 ? size_limit : LDAP_DEFAULT_LIMIT; }

int set_search_limit(ldap* ld, int limit) { return ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &limit); }

ldap* LdapSection::get_simple_ld(const LdapAuth* rule) {
    int limit = ldap_rule_limit(rule->size_limit);
    const char* server = rule->server.c_str();
    std::string uri;
    LDAP* ld = nullptr;
    // A host or port that makes no URI never reaches the library; it is reported as a parameter
    // error. ldap_initialize itself opens no connection, so a dead server shows up only at the
    // bind.
    int code = ldap_server_uri(rule->server, rule->port, uri) ? ldap_initialize(&ld, uri.c_str()) : LDAP_PARAM_ERROR;
    if (code != LDAP_SUCCESS || !ld) {
        putlog(LOG_ERROR | LOG_SECURITY, "ldap_init: [LDAP:%d:%s]", code, ldap_err2string(code));
        return nullptr;
    }
    int version = LDAP_VERSION3;
    code = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (code != LDAP_OPT_SUCCESS) {
        putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] incompatible version, server %s:%d", code, ldap_err2string(code),
               server, rule->port);
        ldap_handle_close(ld);
        return nullptr;
    }
    int supported = 0;
    if (ldap_get_option(ld, LDAP_OPT_SIZELIMIT, &supported) == LDAP_OPT_SUCCESS && rule->size_limit > supported) {
        putlog(LOG_DEBUG | LOG_SECURITY, "[LDAP: max record query limit] supported: %d, server %s:%d", supported,
               server, rule->port);
        // With a rule limit of 5000 and 1000 on the handle, 1000 is set; a handle value of 0 means
        // no limit and leaves the 5000.
        if (supported > 0) limit = supported;
    }
    set_search_limit(ld, limit);
    int seconds = CLIENT_POOL_TIMEOUT;
    code = ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &seconds);
    if (code != LDAP_OPT_SUCCESS) {
        putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] incompatible timelimit, server %s:%d", code,
               ldap_err2string(code), server, rule->port);
        ldap_handle_close(ld);
        return nullptr;
    }
    // The client waits longer than the server may search, so the server's own time-limit answer
    // can still arrive: a limit of 60 gives 70 seconds, and a limit of 0 or less gives 10.
    int answer = (CLIENT_POOL_TIMEOUT > 0 ? CLIENT_POOL_TIMEOUT : 0) + LDAP_ANSWER_MARGIN;
    if (!timeout_set(ld, LDAP_OPT_NETWORK_TIMEOUT, LDAP_NETWORK_TIMEOUT) ||
        !timeout_set(ld, LDAP_OPT_TIMEOUT, answer)) {
        putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] client timeouts refused, server %s:%d", LDAP_OTHER,
               ldap_err2string(LDAP_OTHER), server, rule->port);
        ldap_handle_close(ld);
        return nullptr;
    }
    return ld;
}

ldap* LdapSection::get_ssl_ld(const LdapAuth*) { return nullptr; }

ldap* LdapSection::rule_ld(const LdapAuth* rule) { return rule->ssl ? get_ssl_ld(rule) : get_simple_ld(rule); }

int LdapAuth::ldap_bind_code(ldap* ld) const {
    if (!ld) return LDAP_PARAM_ERROR;
    putlog(LOG_DEBUG | LOG_SECURITY, "ldap bind as [%s]", bind_name.c_str());
    struct berval credentials;
    credentials.bv_val = const_cast<char*>(clear_password.c_str());
    credentials.bv_len = clear_password.size();
    // A simple bind that blocks until the answer or a timeout. The raw code is returned so that
    // callers can tell a refusal from a silent server.
    return ldap_sasl_bind_s(ld, bind_name.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
}

bool LdapAuth::qvanel_ldap_bind(ldap* ld) const { return ldap_bind_code(ld) == LDAP_SUCCESS; }

bool ldap_service_bind(const LdapAuth& rule, ldap* ld) {
    // A DN with an empty password is an unauthenticated bind, which a server
    // may take as anonymous: it is no service bind.
    if (!rule.bind_name.empty() && rule.clear_password.empty()) return false;
    return rule.qvanel_ldap_bind(ld);
}

bool LdapSection::qvanel_ldap_bind(const LdapAuth* rule, ldap* ld) {
    LdapAuth copy(*rule);
    return ldap_service_bind(copy, ld);
}
