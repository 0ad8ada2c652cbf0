// Who a user is in the directory and whether the directory accepts its
// password: the DN and LDAP profiles put on the connection (from the DN
// cache, or a search for that one login on a miss), and the password check
// by a bind as the user's DN.
#include "access_section.h"
#include "compat.h"
#include "connection.h"
#include "fatal.h"
#include "global.h"
#include "ldap_connect.h"
#include "ldap_pool.h"
#include "ldap_profile.h"
#include "ldap_refresh.h"
#include "ldap_section.h"
#include "log.h"
#include "mem.h"
#include <cstdlib>
#include <ldap.h>
#include <shared_mutex>
#include <strings.h>

namespace {

// A DN copied out of the cache holds at most this many characters.
constexpr size_t DN_COPY_MAX = 2047;

const char* or_none(const std::string& text) { return text.empty() ? LDAP_NO_DOMAIN : text.c_str(); }

// Copies the DN and profiles of the login's entry; false on a miss.
bool cache_copy(const char* user, std::string& dn, StringList& profiles) {
    if (!global || !global->dn_cache) return false;
    std::shared_lock<std::shared_mutex> guard(global->dn_cache_lock);
    DN_CACHE_ENTRY* entry = dn_cache_search_unlocked(global->dn_cache, user);
    if (!entry) return false;
    dn = entry->dn.substr(0, DN_COPY_MAX);
    for (const std::string& profile : entry->profiles) profiles.push_back(profile);
    return true;
}

int dn_part_count(const std::string& dn) {
    int parts = 0;
    size_t start = 0;
    while (start <= dn.size()) {
        size_t comma = dn.find(',', start);
        if (comma == std::string::npos) comma = dn.size();
        if (comma > start) parts++;
        start = comma + 1;
    }
    return parts > 0 ? parts : 1;
}

void bind_log(bool accepted, const std::string& dn) {
    putlog(accepted ? LOG_SECURITY : LOG_WARNING | LOG_SECURITY, "LDAP: authentication %s: user[%s]",
           accepted ? "succeeded" : "failed", access_printable(dn.c_str()).c_str());
}

void unreachable_log(int code, const std::string& dn) {
    putlog(LOG_WARNING | LOG_SECURITY, "LDAP: [LDAP:%d:%s] directory unreachable, user[%s] not checked", code,
           ldap_err2string(code), access_printable(dn.c_str()).c_str());
}

// One bind as the user on a handle, which is then pooled or dropped: 1, 0 or
// -1 when the server did not answer (not a verdict on the password).
int user_bind(LdapAuth* record, ldap* ld, const std::string& pool_domain) {
    int code = record->ldap_bind_code(ld);
    switch (ldap_bind_outcome(code)) {
    case LdapBindOutcome::ACCEPTED:
        bind_log(true, record->bind_name);
        ldappool_create()->Add(ld, pool_domain.c_str(), LDAP_STATE_USER);
        return 1;
    case LdapBindOutcome::REFUSED:
        bind_log(false, record->bind_name);
        ldappool_create()->Add(ld, pool_domain.c_str(), LDAP_STATE_FAILED);
        return 0;
    case LdapBindOutcome::UNREACHABLE: break;
    }
    unreachable_log(code, record->bind_name);
    ldap_handle_close(ld);
    return -1;
}

}  // namespace

int set_connection_dn(const char* user, CONNECTION_T* connection) {
    free(connection->ldap_dn);
    connection->ldap_dn = nullptr;
    connection->ldap_profiles.clear();
    if (!ldap_section || !ldap_section->is_ldap_enabled() || !user || !*user) return -1;
    std::string dn;
    StringList profiles;
    if (check_dn_cache(user, dn, profiles) != 0) {
        putlog(LOG_WARNING | LOG_SECURITY, "LDAP: [IP:%s] DN not found for user %s",
               connection->client_ip ? connection->client_ip : "-", access_printable(user).c_str());
        return -1;
    }
    connection->ldap_dn = xstrdup(dn.c_str());
    if (!connection->ldap_dn) FATAL_ALLOC("set_connection_dn", (unsigned)(dn.size() + 1));
    for (const std::string& profile : profiles) connection->ldap_profiles.push_back(profile);
    return dn_part_count(dn);
}

int check_dn_cache(const char* user, std::string& dn, StringList& profiles) {
    if (cache_copy(user, dn, profiles)) return 0;
    if (ldap_section) ldap_section->re_check_dn_cache(user);
    return cache_copy(user, dn, profiles) ? 0 : -1;
}

void LdapSection::re_check_dn_cache(const char* user) {
    char login_domain[LDAP_DOMAIN_BUFFER] = {};
    int form = get_user_domain(user, login_domain);
    std::shared_lock<Section> guard(*this);
    LdapPool* pool = ldappool_create();
    for (const auto& rule : rules) {
        LdapAuth working(*rule);
        if (!working.valid) continue;
        putlog(LOG_DEBUG | LOG_SECURITY, "LDAP: entry domain:[%s] entry basedn:[%s]", or_none(working.domain),
               or_none(working.base_dn));
        if (form != LOGIN_PLAIN && strcasecmp(working.domain.c_str(), login_domain) != 0) continue;
        ldap* ld = pool->Find(working.domain.c_str(), LDAP_STATE_SERVICE);
        if (!ld) {
            ld = rule_ld(&working);
            if (!ld) continue;
            if (!ldap_service_bind(working, ld)) {
                ldap_handle_close(ld);
                continue;
            }
        }
        set_search_limit(ld, 1);
        LdapAuth record(working, user);
        bool reachable = true;
        int found = ldap_search_into_cache(ld, &record, reachable);
        // The handle goes back with its rule's limit, or a later refresh
        // that takes it would read a single user.
        set_search_limit(ld, ldap_rule_limit(working.size_limit));
        if (reachable) pool->Add(ld, working.domain.c_str(), LDAP_STATE_SERVICE);
        else ldap_handle_close(ld);
        if (found > 0) break;
    }
}

int auth_ldap(const char* user, const char* password, CONNECTION_T* connection) {
    if (!ldap_section || !ldap_section->is_ldap_enabled()) return -1;
    LdapAuth record(user, password, connection && connection->ldap_dn ? connection->ldap_dn : "");
    int result = ldap_section->do_ldap_auth(&record, connection);
    putlog(result == 1 ? LOG_SECURITY : LOG_WARNING | LOG_SECURITY, "LDAP: %s", qvanel_ldaperror(result));
    return result;
}

int LdapSection::do_ldap_auth(LdapAuth* record, CONNECTION_T*) {
    // An empty DN or password makes an unauthenticated bind, which a server
    // may accept as anonymous: no check at all.
    if (record->bind_name.empty() || record->clear_password.empty()) return -1;
    LdapPool* pool = ldappool_create();
    if (ldap* ld = pool->Find(record->domain.c_str(), LDAP_STATE_FAILED)) return user_bind(record, ld, record->domain);

    std::shared_lock<Section> guard(*this);
    int result = -1;
    // A directory that did not answer may hold the user: no rule's refusal
    // then says the password is wrong.
    bool unanswered = false;
    for (const auto& rule : rules) {
        if (!rule->valid) continue;
        putlog(LOG_DEBUG | LOG_SECURITY, "user domain:[%s] entry domain:[%s]  user basedn:[%s] entry basedn:[%s]",
               or_none(record->domain), or_none(rule->domain), or_none(record->base_dn), or_none(rule->base_dn));
        ldap* ld = rule_ld(rule.get());
        if (!ld) {
            result = -1;
            continue;
        }
        result = user_bind(record, ld, rule->domain);
        if (result == 1) return 1;
        if (result == -1) unanswered = true;
    }
    return unanswered ? -1 : result;
}
