// The auth stage: the "password" flush, the credentials the request carries,
// the anonymous and the credential checks, and the challenge that goes back
// when a rule demands credentials that are missing or wrong.
#include "access.h"
#include "access_credentials.h"
#include "access_section.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "header_writer.h"
#include "ldap_profile.h"
#include "log.h"
#include "ntlm_talk.h"
#include "password_cache.h"
#include "statcount.h"
#include "urlcommand.h"
#include <string>
#include <strings.h>

namespace {

// The realm of Basic challenges holds at most this many characters.
constexpr size_t REALM_MAX = 255;

// The proxy's own name, cut to what a realm holds.
std::string access_realm() {
    std::string realm = proxy_own_name();
    if (realm.size() > REALM_MAX) realm.resize(REALM_MAX);
    return realm;
}

bool same_name(const char* name, const std::string& realm) { return strcasecmp(name, realm.c_str()) == 0; }

// The credentials value of the request, or null. An origin-form request's
// Authorization belongs to the server it names unless that is this proxy.
const char* credentials_value(const HEADER* header, bool origin_form, const std::string& realm) {
    if (!origin_form) return header->proxy_authorization;
    if (header->host_header && !same_name(header->host_header, realm)) return nullptr;
    if (header->host && !same_name(header->host, realm)) return nullptr;
    return header->authorization;
}

// A challenge has no body: the request's own, already read, must not go back.
void challenge_prepare(CONNECTION_T* connection, bool origin_form, bool ntlm, const std::string& realm) {
    http_header_free(connection->rheader);
    connection->rheader = auth_header(origin_form, ntlm, realm.c_str());
    if (connection->body) connection->body->Resize(0);
}

// The "password" command flushes a user's cached passwords, for a client
// whose rule lets its URL commands act. 1 when it answered.
int password_flush(CONNECTION_T* connection) {
    url_command_t* command = url_command_find(connection->url_commands, "password");
    if (!command || !command->options) return 0;
    if (!access_section->commands_permitted(connection)) return 0;
    const char* user = command->options;
    int count = password_cache_flush_user(user);
    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] %d records for user: %s flushed from cache", connection->client_ip,
           count, access_printable(user).c_str());
    connection->variables["USERNAME"] = user;
    connection->variables["PASSCOUNT"] = std::to_string(count);
    report_password_change(connection);
    return 1;
}

// Without credentials: the rule that admits the client anonymously, and a
// challenge when it demands credentials.
int anonymous_path(CONNECTION_T* connection, bool origin_form, bool ntlm, const std::string& realm) {
    if (!access_section->check_and_setup(connection)) {
        access_block(connection);
        return 1;
    }
    statincr_ipaddresses(connection);
    if (!(connection->access_flags & ACCESS_AUTH_PENDING)) {
        unset_access_error_code(connection);
        return 0;
    }
    if (ntlm && connection->auth_state == AUTH_STATE_DONE && connection->auth_user) {
        set_connection_dn(connection->auth_user, connection);
        access_section->check_and_setup(connection, connection->auth_user, connection->auth_user);
        if (!(connection->access_flags & ACCESS_AUTH_PENDING)) {
            unset_access_error_code(connection);
            return 0;
        }
        putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] access restrictions: blocked user[%s]", connection->client_ip,
               access_printable(connection->auth_user).c_str());
    }
    set_access_error_code(connection, origin_form ? ACCESS_WWW_AUTH : ACCESS_PROXY_AUTH);
    challenge_prepare(connection, origin_form, ntlm, realm);
    connection->keepalive = (connection->header->hdr_flags & HDR_CREDENTIALS) ? 1 : 0;
    return 1;
}

// NTLM or Negotiate: the exchange authenticates the connection once; its
// user is then checked against the rules like any other. True when admitted.
bool sso_path(CONNECTION_T* connection, bool ntlm) {
    if (!ntlm) return false;
    if (connection->auth_state != AUTH_STATE_DONE) {
        ntlm_communicate(connection, nullptr);
        connection->access_flags |= ACCESS_AUTH_PENDING;
        if (connection->auth_state != AUTH_STATE_DONE || !connection->header) return false;
    }
    set_connection_dn(connection->auth_user, connection);
    access_section->check_and_setup(connection, connection->auth_user, connection->auth_user);
    if (!(connection->access_flags & ACCESS_AUTH_PENDING)) return true;
    putlog(LOG_WARNING | LOG_SECURITY, "IP:%s] NTLM user [%s] denied by access restrictions", connection->client_ip,
           access_printable(connection->auth_user).c_str());
    return false;
}

// With credentials: true when they admit the user.
bool credential_path(CONNECTION_T* connection, const char* value, bool ntlm) {
    Credentials credentials = credentials_parse(value);
    switch (credentials.outcome) {
    case Credentials::NO_BLANK:
        putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] invalid authorization header", connection->client_ip);
        return false;
    case Credentials::BASIC:
        connection->auth_scheme = AUTH_BASIC;
        set_connection_dn(credentials.user.c_str(), connection);
        access_section->check_and_setup(connection, &credentials.user[0], &credentials.password[0]);
        return !(connection->access_flags & ACCESS_AUTH_PENDING);
    case Credentials::NTLM:
    case Credentials::NEGOTIATE:
        connection->auth_scheme = credentials.outcome == Credentials::NTLM ? AUTH_NTLM : AUTH_NEGOTIATE;
        return sso_path(connection, ntlm);
    case Credentials::UNKNOWN_SCHEME:
    case Credentials::BAD_BASIC: return false;
    }
    return false;
}

}  // namespace

int access_auth(CONNECTION_T* connection, Filebuf*) {
    // Without its section nothing is granted; the daemon always makes it.
    if (!access_section || !connection->header) {
        connection->permissions = 0;
        return 0;
    }
    const bool origin_form = connection->header->request_kind == HDR_ORIGIN;
    bool ntlm = access_section->is_ntlm_enabled();
    if (password_flush(connection)) return 1;
    const std::string realm = access_realm();
    const char* value = credentials_value(connection->header, origin_form, realm);
    if (!value) return anonymous_path(connection, origin_form, ntlm, realm);

    ntlm = access_section->is_ntlm_enabled();
    if (credential_path(connection, value, ntlm)) {
        unset_access_error_code(connection);
        return 0;
    }
    // The exchange ended with an answer of its own (a URL command's): the
    // request is over, and its record says so already.
    if (!connection->header) return 1;
    connection->access_flags |= ACCESS_AUTH_PENDING;
    connection->keepalive = 0;
    challenge_prepare(connection, origin_form, ntlm, realm);
    // Only a login refused while single sign-on is on is recorded; otherwise
    // the request's record stays as it was.
    if (ntlm) set_access_error_code(connection, ACCESS_INVALID_SSO);
    return 1;
}
