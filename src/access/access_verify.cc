// The credential check: the rule that admits the given user, and the
// verification of the password by the rule itself, the password cache or
// PAM; then the connection's set-up and user text.
#include "access_section.h"
#include "connection.h"
#include "header.h"
#include "ldap_profile.h"
#include "ldap_section.h"
#include "log.h"
#include "pam_auth.h"
#include "password_cache.h"
#include "profiles.h"
#include "settings.h"
#include "urlcommand.h"
#include <cstring>
#include <shared_mutex>

namespace {

bool credential_usable(const char* text) { return text && text[0] && strlen(text) <= ACCESS_CREDENTIAL_MAX; }

void failure_log(CONNECTION_T* connection, const char* user) {
    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] authentication failed for %s@%s", connection->client_ip,
           access_printable(user).c_str(), connection->client_ip);
}

// A user with a directory entry: the directory decides; a check that could
// not be made (directory down, no usable rule) is not remembered as refused.
// Either way the refusal is seen at the default levels, with the client.
bool directory_verify(CONNECTION_T* connection, const char* user, const char* password) {
    int result = auth_ldap(user, password, connection);
    bool accepted = result == 1;
    putlog(accepted ? LOG_SECURITY : LOG_WARNING | LOG_SECURITY, "[IP:%s] LDAP: authentication %s for %s",
           connection->client_ip, accepted ? "successful" : "failed", access_printable(user).c_str());
    if (accepted) {
        update_password_cache(user, password, 1);
        return true;
    }
    if (result == 0) update_password_cache(user, password, 2);
    return false;
}

// The user is the one the connection's single sign-on has already admitted.
bool signed_on_user(const CONNECTION_T* connection, const char* user) {
    return connection->auth_state == AUTH_STATE_DONE && connection->auth_user && user &&
           strcmp(user, connection->auth_user) == 0;
}

}  // namespace

bool AccessSection::credentials_verify(CONNECTION_T* connection, const Access* rule, const char* user,
                                       const char* password) {
    const char* ip = connection->client_ip;
    if (rule->auth_mode != ACCESS_AUTH_SYSTEM) {
        putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] authentication succeeded for %s", ip, access_printable(user).c_str());
        return true;
    }
    if (!credential_usable(user) || !credential_usable(password)) {
        putlog(LOG_WARNING | LOG_SECURITY,
               "[IP:%s] authentication failed either username or password is more than 510 characters", ip);
        return false;
    }
    if (signed_on_user(connection, user)) return true;
    if (authflag != 1) {
        int cached = check_password_cache(user, password);
        if (cached == 1) return true;
        if (cached == 2) {
            putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] password cache: authentication failed for %s", ip,
                   access_printable(user).c_str());
            return false;
        }
    }
    if (connection->ldap_profiles.size() > 1) return directory_verify(connection, user, password);
    int result = auth_pam(user, password);
    if (result != 0) {
        display_pam_msg(result, const_cast<char*>(user), const_cast<char*>(password));
        // PAM's own line names neither the client nor the user.
        putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] PAM: authentication failed for %s", ip,
               access_printable(user).c_str());
        return false;
    }
    putlog(LOG_SECURITY, "[IP:%s] PAM: authentication succeeded for %s", ip, access_printable(user).c_str());
    update_password_cache(user, password, 1);
    return true;
}

void AccessSection::check_and_setup(CONNECTION_T* connection, char* user, char* password) {
    bool admitted = false;
    bool anonymous = false;
    std::string address;
    {
        std::shared_lock<Section> guard(*this);
        address = client_of(connection).address;
        const Access* rule = check(connection, user, password);
        if (rule == &default_rule) {
            // No deny rule names the client: the default rule admits it as it
            // admits anyone, without taking the unchecked name for a user.
            connection->ldap_profiles.clear();
            setup(connection, rule);
            anonymous = true;
        } else if (rule) {
            admitted = credentials_verify(connection, rule, user, password);
            if (admitted) setup(connection, rule);
        } else {
            // No rule takes these credentials; a proxy request still gets
            // what the client would get without them.
            const Access* anonymous_rule = nullptr;
            if (connection->header && connection->header->proxy_authorization)
                anonymous_rule = check(connection, nullptr, nullptr);
            if (anonymous_rule) {
                setup(connection, anonymous_rule);
                anonymous = true;
                // A rule that still asks for credentials refused these: a
                // refused login, unless the user is the connection's single
                // sign-on user, whose refusal the caller logs.
                if ((connection->access_flags & ACCESS_AUTH_PENDING) && user && !signed_on_user(connection, user))
                    failure_log(connection, user);
            } else {
                failure_log(connection, user);
            }
        }
    }
    if (anonymous) {
        // Pending only when the anonymous rule demands credentials itself.
        if (!(connection->access_flags & ACCESS_AUTH_PENDING) && connection->auth_user && user &&
            strcmp(user, connection->auth_user) == 0)
            access_user_text_set(connection, user, address);
        return;
    }
    if (!admitted) {
        connection->access_flags |= ACCESS_AUTH_PENDING;
        return;
    }
    bypass_check(connection);
    if (profile_section) profile_section->profiles_update(connection);
    connection->access_flags &= ~ACCESS_AUTH_PENDING;
    access_user_text_set(connection, user, address);
}

void AccessSection::display_pam_msg(int code, char* user, char* password) {
    if (pam_result_refuses(code)) update_password_cache(user, password, 2);
        // The message formats come from a fixed table, each with one "%d".
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    putlog(LOG_ERROR | LOG_SECURITY, pam_result_message(code), code);
#pragma GCC diagnostic pop
}
