// The directory refresh: the user and group searches of one record into the
// DN cache, the refresh from every rule, and the configure hook with its
// periodic timer.
#include "ldap_refresh.h"
#include "access_section.h"
#include "global.h"
#include "ldap_connect.h"
#include "ldap_pool.h"
#include "ldap_section.h"
#include "log.h"
#include "settings.h"
#include "timers.h"
#include <cstring>
#include <ldap.h>
#include <mutex>
#include <shared_mutex>
#include <strings.h>

namespace {

// Seconds, used when password_cachexpire is zero or negative.
constexpr int DEFAULT_REFRESH_PERIOD = 600;
// Negative, so that a user search that brought no result at all differs from one that found 0
// entries.
constexpr int SEARCH_FAILED = -11;

// Frees a search result whatever path leaves.
struct MessageGuard {
    // Filled through its address by the search. A failed search can still hand back a message,
    // which has to be freed as well.
    LDAPMessage* message = nullptr;
    ~MessageGuard() {
        if (message) ldap_msgfree(message);
    }
};

struct ValuesGuard {
    berval** values;
    ~ValuesGuard() {
        if (values) ldap_value_free_len(values);
    }
};

// A value as text: up to its first NUL, cut to what is used.
std::string value_text(const berval* value) {
    // The library gives a length with each value, so the scan for a NUL is bounded by it. A value
    // of 600 characters without a NUL is cut to 511.
    size_t length = strnlen(value->bv_val, value->bv_len);
    return std::string(value->bv_val, std::min(length, LDAP_VALUE_MAX));
}

std::string entry_dn(LDAP* ld, LDAPMessage* entry) {
    // The library allocates this string, so it is copied and then released with ldap_memfree. A
    // failure becomes an empty text, and the callers skip such an entry.
    char* dn = ldap_get_dn(ld, entry);
    if (!dn) return "";
    std::string text(dn, strnlen(dn, LDAP_VALUE_MAX));
    ldap_memfree(dn);
    return text;
}

// Returns a reference, into the record when it has a domain, so the record must outlive its use.
const std::string& domain_or_none(const LdapAuth& record) {
    static const std::string none = LDAP_NO_DOMAIN;
    return record.domain.empty() ? none : record.domain;
}

// Splits "login@domain"; false when the value's domain is not the rule's.
bool value_login(const std::string& value, const LdapAuth& record, std::string& login, std::string& domain) {
    size_t at = value.find('@');
    if (at == std::string::npos) {
        login = value;
        domain = domain_or_none(record);
        return true;
    }
    login = value.substr(0, at);
    domain = value.substr(at + 1);
    return record.domain.empty() || strcasecmp(record.domain.c_str(), domain.c_str()) == 0;
}

// A search that failed because the server did not answer leaves a handle
// that must not be pooled.
bool search_unreachable(int code) {
    // Other codes come with an answer from the server, such as a size limit reached, and leave the
    // connection fit for reuse.
    return code == LDAP_SERVER_DOWN || code == LDAP_CONNECT_ERROR || code == LDAP_TIMEOUT || code == LDAP_UNAVAILABLE ||
           code == LDAP_BUSY;
}

int search(LDAP* ld, const LdapAuth& record, const std::string& filter, std::vector<char*>& attributes,
           LDAPMessage** result) {
    // A size limit of -1 (not 0, which asks for no limit) and no time-out
    // leave the handle's own size and time limits in force.
    return ldap_search_ext_s(ld, record.base_dn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attributes.data(), 0,
                             nullptr, nullptr, nullptr, -1, result);
}

}  // namespace

int ldap_refresh_period() { return password_cachexpire > 0 ? password_cachexpire : DEFAULT_REFRESH_PERIOD; }

// The handle stays the caller's on every path; reachable tells it whether to pool or close it. The
// result is the entry count of the user search, replaced by that of the group search when one
// returns a message.
int ldap_search_into_cache(ldap* ld, LdapAuth* record, bool& reachable) {
    reachable = true;
    if (record->login_attributes.empty()) {
        putlog(LOG_ERROR | LOG_SECURITY, "Error %s ", "in Ldap Rule atleast 1 Login attribute required");
        return 0;
    }
    if (!ld) {
        putlog(LOG_ERROR | LOG_SECURITY, "Error %s ", "in obtaining Ldap Pointer to proceed");
        return 0;
    }
    const std::string filter = ldap_user_filter(*record);
    // The filter may carry a client's login: logged the way client texts are.
    const std::string shown_filter = access_printable(filter.c_str());
    putlog(LOG_DEBUG | LOG_SECURITY, "bind_filter: [%s]", shown_filter.c_str());
    std::vector<std::string> names = ldap_search_attributes(*record);
    std::vector<char*> attributes;
    for (size_t i = 0; i < names.size(); i++) {
        putlog(LOG_DEBUG | LOG_SECURITY, "user search Requested Attributes: %d# %s", (int)i, names[i].c_str());
        // The library wants plain char pointers, so these point into the strings of names. That
        // vector must stay unchanged until both searches are done.
        attributes.push_back(&names[i][0]);
    }
    // The library finds the end of the attribute list by this null pointer.
    attributes.push_back(nullptr);

    // Users are gathered here first and reach the cache only in show_users, so the cache lock is
    // not held while the directory is being read.
    LdapGroupPool pool;
    MessageGuard users;
    int code = search(ld, *record, filter, attributes, &users.message);
    if (code != LDAP_SUCCESS) {
        putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] user search [%s] under [%s] pMsg is %s", code,
               ldap_err2string(code), shown_filter.c_str(), record->base_dn.c_str(),
               users.message ? "Not NULL" : "NULL");
        if (search_unreachable(code)) reachable = false;
        // An error may come with partial results, for example when a size limit is reached; those
        // entries are still processed below.
        if (!users.message) return SEARCH_FAILED;
    }
    const std::string& rule_domain = domain_or_none(*record);
    int returned = ldap_count_entries(ld, users.message);
    int refreshed = 0;
    putlog(LOG_DEBUG | LOG_SECURITY, "user search returned %d matching entries", returned);
    for (LDAPMessage* entry = ldap_first_entry(ld, users.message); entry; entry = ldap_next_entry(ld, entry)) {
        const std::string dn = entry_dn(ld, entry);
        if (dn.empty()) continue;
        // Each value of each login attribute makes a user of its own, so one directory entry can
        // give several logins that share a DN.
        for (const std::string& attribute : record->login_attributes) {
            if (attribute.empty()) continue;
            ValuesGuard values{ldap_get_values_len(ld, entry, attribute.c_str())};
            if (!values.values) continue;
            putlog(LOG_DEBUG | LOG_SECURITY, "UserDN: %s found value for Login attribute: %s", dn.c_str(),
                   attribute.c_str());
            for (berval** value = values.values; *value; value++) {
                std::string login, domain;
                if (value_login(value_text(*value), *record, login, domain)) pool.user_insert(login, dn, domain);
            }
        }
        // Without a group filter, the user's own entry names its groups. This must follow the
        // login loop, because group_insert adds only to users already held, found here by the same
        // DN text.
        if (record->group_filter.empty()) {
            for (const std::string& attribute : record->group_attributes) {
                if (attribute.empty()) continue;
                ValuesGuard values{ldap_get_values_len(ld, entry, attribute.c_str())};
                if (!values.values) continue;
                putlog(LOG_DEBUG | LOG_SECURITY, "searching for group info: %s", attribute.c_str());
                // The entry's whole DN stands for the user, even when it holds an at sign.
                for (berval** value = values.values; *value; value++)
                    pool.group_insert(dn, value_text(*value), rule_domain);
            }
        }
        refreshed++;
    }
    putlog(LOG_SECURITY, "ldap: entries returned [%d] refreshed [%d]", returned, refreshed);
    int result = returned;

    // The second search is skipped when the first found the server unreachable, as it would use
    // the same connection.
    if (!record->group_filter.empty() && reachable) {
        putlog(LOG_DEBUG | LOG_SECURITY, "GROUP FILTER: %s", record->group_filter.c_str());
        MessageGuard groups;
        code = search(ld, *record, record->group_filter, attributes, &groups.message);
        if (code != LDAP_SUCCESS) {
            putlog(LOG_ERROR | LOG_SECURITY, "%d: %s", code, ldap_err2string(code));
            if (search_unreachable(code)) reachable = false;
        }
        if (groups.message) {
            int group_entries = ldap_count_entries(ld, groups.message);
            putlog(LOG_DEBUG | LOG_SECURITY, "group num_entries_returned: %d", group_entries);
            for (LDAPMessage* entry = ldap_first_entry(ld, groups.message); entry; entry = ldap_next_entry(ld, entry)) {
                const std::string group_dn = entry_dn(ld, entry);
                if (group_dn.empty()) continue;
                // Here the roles are reversed: the entry is the group, and its attribute values
                // name the members, each matched against the held users by DN or by login.
                for (const std::string& attribute : record->group_attributes) {
                    if (attribute.empty()) continue;
                    ValuesGuard values{ldap_get_values_len(ld, entry, attribute.c_str())};
                    if (!values.values) continue;
                    for (berval** value = values.values; *value; value++) {
                        std::string login, domain;
                        if (value_login(value_text(*value), *record, login, domain))
                            pool.group_insert(login, group_dn, domain);
                    }
                }
            }
            result = group_entries;
        }
    }
    // Reached after a failed group search too; the users are then stored with the profiles
    // gathered so far.
    pool.show_users();
    return result;
}

int LdapSection::qvanel_ldap_to_cache(ldap* ld, LdapAuth* record) {
    bool reachable = true;
    return ldap_search_into_cache(ld, record, reachable);
}

void LdapSection::ldap_init_routine() {
    // The shared hold lasts for the whole refresh, network calls included, so a writer of the
    // section waits until the walk over the rules is over.
    std::shared_lock<Section> guard(*this);
    ldap_init_routine_unlocked();
}

// The caller must hold the section's lock, since the rules are walked here.
void LdapSection::ldap_init_routine_unlocked() {
    LdapPool* pool = ldappool_create();
    for (const auto& rule : rules) {
        if (!rule->valid) continue;
        // Asking for the service state means a pooled handle needs no new bind; only a freshly
        // opened one is bound below.
        ldap* ld = pool->Find(rule->domain.c_str(), LDAP_STATE_SERVICE);
        if (!ld) {
            ld = rule_ld(rule.get());
            if (!ld) continue;
            if (!ldap_service_bind(*rule, ld)) {
                // The handle is not in the pool yet, so it must be closed here or it would leak.
                ldap_handle_close(ld);
                continue;
            }
        }
        bool reachable = true;
        ldap_search_into_cache(ld, rule.get(), reachable);
        // Whether found or opened, the handle belongs to this loop, which has to hand it to the
        // pool or unbind it before the next rule.
        if (reachable) pool->Add(ld, rule->domain.c_str(), LDAP_STATE_SERVICE);
        else ldap_handle_close(ld);
    }
}

int ldap_configure(void*, void*) {
    ldappool_create();
    // The overload taking a single pointer is the timer callback; this one, with two, is the hook
    // that registers it.
    if (global && global->timers) timers_add(global->timers, ldap_refresh_period(), 1, ldap_configure, nullptr);
    return 0;
}

void ldap_configure(void*) {
    if (!ldap_section || !global) return;
    LdapPool* pool = ldappool_create();
    if (!ldap_section->is_ldap_enabled()) {
        // With directory support off, both the idle connections and the cached users are dropped,
        // so nothing found earlier stays in use.
        pool->Clean(1);
        dn_cache_expire(global->dn_cache, 0);
        return;
    }
    pool->Clean(0);
    const int period = ldap_refresh_period();
    {
        // Testing and setting last_refresh under one exclusive hold lets just one of several
        // simultaneous calls go on. The block must end before ldap_init_routine, which takes the
        // same lock shared and would otherwise deadlock.
        std::unique_lock<Section> guard(*ldap_section);
        time_t now = time(nullptr);
        // With a period of 600 and a last refresh at 1000, a call at 1599 returns and one at 1600
        // goes on.
        if (now - ldap_section->last_refresh < period) return;
        // Recorded before the searches run, so a refresh that fails is not tried again here until
        // a full period has passed.
        ldap_section->last_refresh = now;
    }
    // Old entries go before the searches, so a user no longer in the directory does not linger;
    // those found again are stored with a new time.
    dn_cache_expire(global->dn_cache, (unsigned)period);
    ldap_section->ldap_init_routine();
}
