// The "ldap" section: its fields, the rebuild of the rules with the
// installation key read anew, and the switch every directory entry point
// asks first.
#include "ldap_section.h"
#include "global.h"
#include "hooks.h"
#include "ldap_key.h"
#include "ldap_pool.h"
#include "ldap_profile.h"
#include "log.h"
#include <shared_mutex>

// Rebuilds the directory rules and their key from the configuration and answers whether directory
// support is on. The constructor ties the switch to its live setting and registers the configure
// hook. update() empties the caches and replaces the key before it rebuilds the rules, because the
// warnings for each rule depend on whether a key was loaded. Rules, key and switch share the
// section lock: update() expects it held for writing, is_ldap_enabled() takes it for reading.
LdapSection* ldap_section = nullptr;

namespace {

constexpr FieldSpec global_fields[] = {
    {LdapSection::ENABLED, "enabled", FIELD_BOOL},
};

constexpr FieldSpec rule_fields[] = {
    {LDAP_ENABLED, "enabled", FIELD_BOOL},
    {LDAP_COMMENT, "comment", FIELD_STRING},
    {LDAP_PROXY_HOST, "proxy_host", FIELD_STRING},
    {LDAP_SERVER, "server", FIELD_STRING},
    {LDAP_PORT, "port", FIELD_INT, FIELD_PORT},
    {LDAP_SSL, "ssl", FIELD_BOOL},
    {LDAP_RESERVED, "reserved", FIELD_INT},
    {LDAP_SIZE_LIMIT, "size_limit", FIELD_INT},
    {LDAP_USER_FILTER, "user_filter", FIELD_STRING},
    {LDAP_GROUP_FILTER, "group_filter", FIELD_STRING},
    {LDAP_BIND_DN, "bind_dn", FIELD_STRING},
    {LDAP_BIND_PASSWORD, "bind_password", FIELD_STRING},
    {LDAP_BASE_DN, "base_dn", FIELD_STRING},
    {LDAP_DOMAIN, "domain", FIELD_STRING},
    {LDAP_LOGIN_ATTRIBUTES, "login_attributes", FIELD_STRING_LIST},
    {LDAP_GROUP_ATTRIBUTES, "group_attributes", FIELD_STRING_LIST},
};

// The one subsection, of the directory rules.
constexpr const char* RULES_SUBSECTION = "directory";

// How a rule is named in log lines: never by its stored password.
std::string rule_name(const LdapAuth& rule) {
    // Server "dc1", port 389 and domain "corp" give "dc1:389 corp".
    return rule.server + ":" + std::to_string(rule.port) + " " + rule.domain;
}

// What the administrator should know about a rule that cannot work as
// configured: said once per rebuild.
void rule_warnings(const LdapAuth& rule, bool have_key) {
    if (!rule.valid) return;
    // No return follows, so a TLS rule whose bind password is unreadable logs both warnings.
    if (rule.ssl)
        putlog(LOG_WARNING | LOG_SECURITY, "ldap: rule %s asks for TLS, which is not offered: the rule is not used",
               rule_name(rule).c_str());
    // A stored password whose clear form is empty could not be decoded. Rules without a bind DN or
    // a stored password stay silent.
    if (!rule.bind_dn.empty() && !rule.bind_password.empty() && rule.clear_password.empty()) {
        if (!have_key)
            putlog(LOG_WARNING | LOG_SECURITY,
                   "ldap: no installation key: the bind password of rule %s cannot be read, its service bind is "
                   "refused",
                   rule_name(rule).c_str());
        else
            putlog(LOG_WARNING | LOG_SECURITY,
                   "ldap: the bind password of rule %s is no stored form of this key, its service bind is refused",
                   rule_name(rule).c_str());
    }
}

}  // namespace

LdapSection::LdapSection() : Section("ldap", 0), last_refresh(time(nullptr)) {
    layout_check(global_fields);
    layout_check(RULES_SUBSECTION, rule_fields);
    // Points into fields, so it holds only while that storage stays in place.
    enabled_field = &fields[ENABLED].int_value;
    hooks.Add(ldap_configure, configure);
}

LdapSection::~LdapSection() = default;

bool LdapSection::is_ldap_enabled() {
    std::shared_lock<Section> guard(*this);
    return *enabled_field != 0;
}

void LdapSection::rules_rebuild() {
    rules.clear();
    Subsection* subsection = subsection_get(RULES_SUBSECTION);
    if (!subsection) return;
    for (const Item& item : subsection->items) {
        LdapAuth entry(item);
        // Each rule is its own heap object, so its address survives growth of the vector, but not
        // the next clear().
        rules.push_back(std::make_unique<LdapAuth>(entry));
        rule_warnings(*rules.back(), !key_bytes.empty());
    }
}

void LdapSection::update() {
    if (global) dn_cache_expire(global->dn_cache, 0);
    ldappool_create()->Clean(1);
    last_refresh = time(nullptr);
    rules.clear();
    // clear() alone resets the length and leaves the old characters in the buffer, hence the
    // overwrite first.
    std::fill(installation_key.begin(), installation_key.end(), '\0');
    installation_key.clear();
    std::fill(key_bytes.begin(), key_bytes.end(), '\0');
    key_bytes.clear();
    // On failure key_bytes stays empty, which rules_rebuild() takes as no key.
    if (ldap_key_load(installation_key)) key_bytes = installation_key;
    rules_rebuild();
    // The section lock is already held here, so the variant that does not take it is called.
    if (*enabled_field == 1) ldap_init_routine_unlocked();
}
