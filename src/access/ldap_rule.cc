// Directory rules: the records made from an entry, the validity test and
// the domain part of a login.
#include "ldap_rule.h"
#include "ldap_key.h"
#include "ldap_section.h"
#include "settings.h"
#include "subsection.h"
#include <cstring>
#include <strings.h>

namespace {

// The most characters of each domain form that get_user_domain writes.
constexpr size_t AT_DOMAIN_MAX = 1022;
// One less than LDAP_DOMAIN_BUFFER, which leaves room for the closing NUL.
constexpr size_t OTHER_DOMAIN_MAX = 2047;
constexpr size_t USER_DOMAIN_MAX = 1023;

// Position of the first "dc=" in any letter case, or npos.
size_t dc_position(const std::string& text) {
    // Adding to i, rather than subtracting from the size, keeps the unsigned arithmetic from
    // wrapping for texts shorter than three characters.
    for (size_t i = 0; i + 3 <= text.size(); i++)
        if (strncasecmp(text.c_str() + i, "dc=", 3) == 0) return i;
    return std::string::npos;
}

// The form of a login and its domain part.
int login_form(const char* login, std::string& domain) {
    domain.clear();
    if (!login) return LOGIN_PLAIN;
    const std::string text = login;
    size_t at = text.find('@');
    if (at != std::string::npos) {
        domain = text.substr(at + 1, AT_DOMAIN_MAX);
        return LOGIN_AT_DOMAIN;
    }
    size_t backslash = text.find('\\');
    if (backslash != std::string::npos) {
        domain = text.substr(0, std::min(backslash, OTHER_DOMAIN_MAX));
        return LOGIN_DOMAIN_BACKSLASH;
    }
    if (text.find(',') != std::string::npos) {
        // "cn=bob,ou=staff,dc=corp,dc=com" gives "dc=corp,dc=com". A DN without a "dc=" part keeps
        // its form but has an empty domain.
        size_t dc = dc_position(text);
        if (dc != std::string::npos) domain = text.substr(dc, OTHER_DOMAIN_MAX);
        return LOGIN_DN;
    }
    return LOGIN_PLAIN;
}

}  // namespace

// Needs an entry with a field at each position of LdapRuleField. The bind name, clear password and
// validity keep their defaults, so the record is not ready for use until a rule copy is made from
// it.
LdapAuth::LdapAuth(const Item& entry) {
    const FieldVector& f = entry.fields;
    enabled = f[LDAP_ENABLED].int_value;
    comment = f[LDAP_COMMENT].text;
    proxy_host = f[LDAP_PROXY_HOST].text;
    server = f[LDAP_SERVER].text;
    port = f[LDAP_PORT].int_value;
    ssl = f[LDAP_SSL].int_value;
    reserved = f[LDAP_RESERVED].int_value;
    size_limit = f[LDAP_SIZE_LIMIT].int_value;
    user_filter = f[LDAP_USER_FILTER].text;
    group_filter = f[LDAP_GROUP_FILTER].text;
    bind_dn = f[LDAP_BIND_DN].text;
    bind_password = f[LDAP_BIND_PASSWORD].text;
    base_dn = f[LDAP_BASE_DN].text;
    domain = f[LDAP_DOMAIN].text;
    login_attributes = f[LDAP_LOGIN_ATTRIBUTES].string_list;
    group_attributes = f[LDAP_GROUP_ATTRIBUTES].string_list;
}

// More than a plain copy: the password is recovered and validity decided anew each time. The
// configured values must come first, because pwd() and validate() read them from this object.
LdapAuth::LdapAuth(const LdapAuth& rule) {
    configured_copy(rule);
    bind_name = bind_dn;
    if (!bind_dn.empty() && !bind_password.empty()) clear_password = pwd();
    valid = (unsigned char)validate();
    search_limit = size_limit;
}

// Takes the password and validity already worked out for the rule instead of deriving them again.
// The search limit of 1 marks the record as single-user.
LdapAuth::LdapAuth(const LdapAuth& rule, const char* login) {
    configured_copy(rule);
    bind_name = login ? login : "";
    clear_password = rule.clear_password;
    valid = rule.valid;
    search_limit = 1;
}

// Validity is set directly, since validate() would refuse a record without server, base DN or
// login attributes. The login goes into bind_dn and supplies the domain, while binds use the given
// DN.
LdapAuth::LdapAuth(const char* login, const char* password, const char* dn) {
    enabled = 1;
    port = 389;
    size_limit = 1;
    bind_dn = login ? login : "";
    domain = user_domain(login);
    bind_name = dn ? dn : "";
    clear_password = password ? password : "";
    valid = 1;
    search_limit = 1;
}

// Leaves out bind_name, clear_password, valid and search_limit, which each constructor sets for
// its own kind of record. A new configured field has to be added both here and in the constructor
// from an entry.
void LdapAuth::configured_copy(const LdapAuth& other) {
    enabled = other.enabled;
    comment = other.comment;
    proxy_host = other.proxy_host;
    server = other.server;
    port = other.port;
    ssl = other.ssl;
    reserved = other.reserved;
    size_limit = other.size_limit;
    user_filter = other.user_filter;
    group_filter = other.group_filter;
    bind_dn = other.bind_dn;
    bind_password = other.bind_password;
    base_dn = other.base_dn;
    domain = other.domain;
    login_attributes = other.login_attributes;
    group_attributes = other.group_attributes;
}

int ldap_rule_valid(const LdapAuth& rule, const char* proxy_name) {
    if (rule.enabled == 0) return 0;
    if (rule.port <= 0) return 0;
    if (rule.base_dn.empty()) return 0;
    if (rule.server.empty()) return 0;
    if (rule.login_attributes.empty()) return 0;
    if (!rule.proxy_host.empty() && strcasecmp(rule.proxy_host.c_str(), proxy_name ? proxy_name : "") == 0) return 0;
    // A rule without a domain is refused even when its other fields pass.
    return rule.domain.empty() ? 0 : 1;
}

int LdapAuth::validate() const { return ldap_rule_valid(*this, proxyhost); }

std::string LdapAuth::pwd() const {
    if (!ldap_section) return "";
    return ldap_password_recover(bind_password, ldap_section->key_bytes);
}

int get_user_domain(const char* login, char* buffer) {
    std::string domain;
    int form = login_form(login, domain);
    // No NUL is written: the text ends because the caller zero-filled the buffer and at most 2047
    // bytes are copied. With a null buffer only the form is returned.
    if (buffer && !domain.empty()) memcpy(buffer, domain.data(), std::min(domain.size(), LDAP_DOMAIN_BUFFER - 1));
    return form;
}

std::string LdapAuth::user_domain(const char* login) {
    std::string domain;
    login_form(login, domain);
    // Matters for the backslash and DN forms, which may bring up to 2047 characters; the at-sign
    // form is already cut to 1022.
    if (domain.size() > USER_DOMAIN_MAX) domain.resize(USER_DOMAIN_MAX);
    return domain;
}
