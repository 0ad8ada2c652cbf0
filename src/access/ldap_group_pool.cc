// The refresh's plain parts: filters, attribute lists, and the collection of
// users and group memberships of one search.
#include "global.h"
#include "ldap_refresh.h"
#include "ldap_rule.h"
#include "log.h"
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <strings.h>

namespace {

// Gathers users and their groups in memory, then publishes them to the DN cache. A user must go
// through user_insert before group_insert can add a membership, because groups of unknown users
// are dropped; show_users then writes the collected users out. The records sit in users, while
// by_dn and by_login hold positions in it, so these must change together. The filter and attribute
// helpers only shape a search and keep no state.
std::string lower(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return out;
}

// Zero bytes keep the fields apart: without them "ab" with "c" and "a" with "bc" would give the
// same key. Lowering makes entries that differ only in ASCII case count as duplicates.
std::string held_key(const std::string& login, const std::string& udn, const std::string& domain) {
    return lower(udn) + '\0' + lower(login) + '\0' + lower(domain);
}

// Appends the parts of a DN that the list does not hold yet; the parts added.
std::vector<std::string> parts_append(StringList& profiles, const std::string& dn) {
    std::vector<std::string> added;
    size_t start = 0;
    // For "ou=a,ou=b" (9 characters) start goes 0, 5, 10, and 10 ends the loop. Setting comma to
    // the size at the last part is what moves start past the end.
    while (start <= dn.size()) {
        size_t comma = dn.find(',', start);
        if (comma == std::string::npos) comma = dn.size();
        std::string part = dn.substr(start, comma - start);
        if (!part.empty() && !profiles.has(part)) {
            profiles.push_back(part);
            added.push_back(part);
        }
        start = comma + 1;
    }
    return added;
}

}  // namespace

// The escaped characters have a meaning in a search filter; left alone, a login of "*" would match
// everybody. It becomes "\2a", a backslash and the byte's two hex digits.
std::string ldap_filter_escape(const std::string& value) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (char c : value) {
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
            out += '\\';
            out += hex[((unsigned char)c) >> 4];
            out += hex[((unsigned char)c) & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string ldap_user_filter(const LdapAuth& record) {
    // More than one wanted result means a search for all users, so the name gives way to a
    // wildcard, which must stay unescaped to work.
    const std::string value = record.search_limit > 1 ? "*" : ldap_filter_escape(record.bind_name);
    std::string alternatives = "(|";
    for (const std::string& attribute : record.login_attributes) {
        if (attribute.empty()) continue;
        alternatives += "(" + attribute + "=" + value + ")";
    }
    alternatives += ")";
    // Without a user filter the alternatives stand alone: "((|...))" is no
    // filter at all, and every search would fail.
    if (record.user_filter.empty()) return alternatives;
    // The user filter is stored without its outer brackets. "&(objectClass=person)" with the
    // attribute uid and the name ann gives "(&(objectClass=person)(|(uid=ann)))".
    return "(" + record.user_filter + alternatives + ")";
}

std::vector<std::string> ldap_search_attributes(const LdapAuth& record) {
    std::vector<std::string> names;
    // Login attributes go first, so when the maximum is reached it is group attributes that are
    // left out before them.
    for (const StringList* list : {&record.login_attributes, &record.group_attributes})
        for (const std::string& name : *list)
            if (!name.empty() && names.size() < LDAP_SEARCH_ATTRIBUTES_MAX) names.push_back(name);
    return names;
}

StringList ldap_dn_parts(const std::string& dn) {
    StringList parts;
    parts_append(parts, dn);
    return parts;
}

void LdapGroupPool::user_insert(const std::string& login, const std::string& udn, const std::string& domain) {
    if (login.empty() || udn.empty()) return;
    putlog(LOG_DEBUG | LOG_SECURITY, "Loginattribute: [%s] UDN: [%s] domain: [%s]", login.c_str(), udn.c_str(),
           domain.c_str());
    // The insert doubles as the duplicate test: second is false when the key was already there,
    // and the first record stays unchanged.
    if (!held.insert(held_key(login, udn, domain)).second) {
        putlog(LOG_DEBUG | LOG_SECURITY, "%s: already added Loginattribute: [%s] UDN: [%s] domain: [%s]", "user_insert",
               login.c_str(), udn.c_str(), domain.c_str());
        return;
    }
    groupinfo_t user;
    user.login = login;
    user.udn = udn;
    user.domain = domain;
    user.profiles = ldap_dn_parts(udn);
    // The position is taken before push_back, so it is the index the new record will get. Indexes
    // stay valid when the vector grows, where pointers would not.
    by_dn[udn].push_back(users.size());
    by_login[login].push_back(users.size());
    users.push_back(std::move(user));
    putlog(LOG_DEBUG | LOG_SECURITY, "%s: adding Loginattribute: [%s] UDN: [%s] domain: [%s]", "user_insert",
           login.c_str(), udn.c_str(), domain.c_str());
}

void LdapGroupPool::group_insert(const std::string& user, const std::string& group_dn, const std::string& domain) {
    if (user.empty() || group_dn.empty()) return;
    putlog(LOG_DEBUG | LOG_SECURITY, "User: [%s] Groupname: [%s]", user.c_str(), group_dn.c_str());
    std::vector<size_t> matches;
    // The user may be given as a DN or as a login, so both indexes are asked; one record can turn
    // up in both.
    for (const auto* index : {&by_dn, &by_login}) {
        auto found = index->find(user);
        if (found != index->end()) matches.insert(matches.end(), found->second.begin(), found->second.end());
    }
    // In the order collected, each user once, as a walk of every user would.
    std::sort(matches.begin(), matches.end());
    matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
    for (size_t i : matches) {
        groupinfo_t& held_user = users[i];
        // Domains rule a user out only when both are known and differ; an empty one on either side
        // matches.
        if (!domain.empty() && !held_user.domain.empty() && strcasecmp(domain.c_str(), held_user.domain.c_str()) != 0)
            continue;
        for (const std::string& part : parts_append(held_user.profiles, group_dn))
            putlog(LOG_DEBUG | LOG_SECURITY, "%s: adding LDAP profile: [%s] to Loginattribute: [%s] domain: [%s]",
                   "group_insert", part.c_str(), held_user.login.c_str(), held_user.domain.c_str());
    }
}

void LdapGroupPool::show_users() {
    if (!global || !global->dn_cache) return;
    for (const groupinfo_t& user : users) {
        // The lock is taken anew for each user, so lookups can run in between, yet purge and
        // insert share one hold and no reader sees the gap between them.
        std::unique_lock<std::shared_mutex> guard(global->dn_cache_lock);
        dn_cache_purge_unlocked(global->dn_cache, &user);
        dn_cache_insert_unlocked(global->dn_cache, &user);
    }
}

void LdapGroupPool::Clean() {
    users.clear();
    by_dn.clear();
    by_login.clear();
    held.clear();
}
