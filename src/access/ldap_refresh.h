// The directory refresh's plain parts: the search filter of a record with
// its values escaped as RFC 4515 asks, the attributes asked for, and the
// pool that turns the users and group memberships one search finds into
// DN-cache entries.
#ifndef QUORVANEL_LDAP_REFRESH_H
#define QUORVANEL_LDAP_REFRESH_H
#include "ldap_profile.h"
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class LdapAuth;

// Most attributes one search asks for.
constexpr size_t LDAP_SEARCH_ATTRIBUTES_MAX = 10;
// DNs and values read from a directory are used cut to this many characters.
constexpr size_t LDAP_VALUE_MAX = 511;
// The domain of users whose rule names none.
constexpr const char* LDAP_NO_DOMAIN = "_NA_";

// A value written into a filter: "*", "(", ")", "\" and NUL as a backslash
// and two hexadecimal digits.
std::string ldap_filter_escape(const std::string& value);
// The user search filter of a record: every entry with a login attribute for
// a rule copy, the one login (escaped) for a single-user record. Built whole,
// however long.
std::string ldap_user_filter(const LdapAuth& record);
// The login attributes, then the group attributes, at most ten in all.
std::vector<std::string> ldap_search_attributes(const LdapAuth& record);
// The comma-separated parts of a DN in order, without empty or repeated parts.
StringList ldap_dn_parts(const std::string& dn);

// The users that one run of the searches of one record collects.
class LdapGroupPool {
public:
    std::vector<groupinfo_t> users;  // in the order found

    ~LdapGroupPool() { Clean(); }
    // Adds a user whose profiles are the parts of its DN, unless one with the
    // same DN, login and domain (without case) is held.
    void user_insert(const std::string& login, const std::string& udn, const std::string& domain);
    // Adds the parts of the group's DN to every held user whose DN or login
    // is exactly `user`, unless both have a domain and they differ.
    void group_insert(const std::string& user, const std::string& group_dn, const std::string& domain);
    // Moves every collected user into the DN cache, one write-lock hold each.
    void show_users();
    void Clean();

private:
    // Users by exact DN and by exact login, so that a membership finds its
    // users without walking every user collected.
    std::unordered_map<std::string, std::vector<size_t>> by_dn;
    std::unordered_map<std::string, std::vector<size_t>> by_login;
    std::unordered_set<std::string> held;  // lower-cased DN, login and domain
};

#endif
