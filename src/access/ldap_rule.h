// One directory rule of the "ldap" section (LdapAuth): the server, the
// service account, the searches and the domain of its users; the four kinds
// of record made from it, whether a rule may be used on this proxy, and the
// domain part of a login.
#ifndef QUORVANEL_LDAP_RULE_H
#define QUORVANEL_LDAP_RULE_H
#include "stringlist.h"
#include <string>

class Item;
struct ldap;

// Fields of a rule entry, by position.
enum LdapRuleField {
    LDAP_ENABLED,
    LDAP_COMMENT,
    LDAP_PROXY_HOST,
    LDAP_SERVER,
    LDAP_PORT,
    LDAP_SSL,
    LDAP_RESERVED,
    LDAP_SIZE_LIMIT,
    LDAP_USER_FILTER,
    LDAP_GROUP_FILTER,
    LDAP_BIND_DN,
    LDAP_BIND_PASSWORD,
    LDAP_BASE_DN,
    LDAP_DOMAIN,
    LDAP_LOGIN_ATTRIBUTES,
    LDAP_GROUP_ATTRIBUTES,
};

// Login forms of get_user_domain.
enum LdapLoginForm { LOGIN_PLAIN = 0, LOGIN_AT_DOMAIN = 1, LOGIN_DOMAIN_BACKSLASH = 2, LOGIN_DN = 3 };

// A recovered bind password holds at most this many characters.
constexpr size_t LDAP_PASSWORD_MAX = 1022;
// The buffer get_user_domain writes into.
constexpr size_t LDAP_DOMAIN_BUFFER = 2048;

class LdapAuth {
public:
    int enabled = 0;
    std::string comment;
    std::string proxy_host;
    std::string server;
    int port = 0;
    int ssl = 0;
    int reserved = 0;
    int size_limit = 0;
    std::string user_filter;
    std::string group_filter;
    std::string bind_dn;
    std::string bind_password;  // the stored form
    std::string base_dn;
    std::string domain;
    StringList login_attributes;
    StringList group_attributes;
    std::string bind_name;       // DN of every bind made with the record
    std::string clear_password;  // password of those binds; never logged or shown
    unsigned char valid = 0;
    int search_limit = 0;  // 1 or less: a single-user record

    // The configured values of an entry; only the source of a rule copy.
    explicit LdapAuth(const Item& entry);
    // The rule copy: binds as bind_dn with the recovered password, valid as
    // validate() decides.
    LdapAuth(const LdapAuth& rule);
    // The single-user record of a re-check: searches for the login alone.
    LdapAuth(const LdapAuth& rule, const char* login);
    // The user record of a password check: binds as the DN with the password.
    LdapAuth(const char* login, const char* password, const char* dn);
    LdapAuth& operator=(const LdapAuth&) = delete;

    // 1 when the rule may be used on this proxy (-H name), else 0.
    int validate() const;
    // The clear bind password, or empty.
    std::string pwd() const;
    // The domain part of a login, at most 1023 characters; empty for a plain name.
    static std::string user_domain(const char* login);
    // Makes a simple bind with bind_name and clear_password; true when accepted.
    bool qvanel_ldap_bind(ldap* ld) const;
    // The same, with the library's result code (LDAP_SUCCESS when accepted).
    int ldap_bind_code(ldap* ld) const;

private:
    void configured_copy(const LdapAuth& other);
};

// The validity test over plain values: the first failing test gives 0.
int ldap_rule_valid(const LdapAuth& rule, const char* proxy_name);

// The login's form; writes its domain part into buffer (LDAP_DOMAIN_BUFFER
// bytes, zero-filled by the caller), nothing for a plain name.
int get_user_domain(const char* login, char* buffer);

#endif
