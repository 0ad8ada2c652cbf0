// The "ldap" section: directory support switched on or off, and the rules
// of the directories whose users authenticate with Basic credentials and
// take LDAP profiles from their groups. Its lock comes before the LDAP pool's
// mutex and the DN-cache lock (never both of those at once).
#ifndef QUORVANEL_LDAP_SECTION_H
#define QUORVANEL_LDAP_SECTION_H
#include "ldap_rule.h"
#include "section.h"
#include <ctime>
#include <memory>
#include <string>
#include <vector>

struct ldap;
class Filebuf;
struct CONNECTION_T;

class LdapSection : public Section {
public:
    enum Global { ENABLED };

    // Guarded by the section lock: rebuilt by update(), read under the read lock.
    std::vector<std::unique_ptr<LdapAuth>> rules;  // rule copies, in configuration order
    const int* enabled_field;                      // global field 0, read in place
    std::string installation_key;                  // reloaded by every update(); never shown
    std::string key_bytes;                         // what the obscuring routine is keyed with; empty: no key
    time_t last_refresh;                           // of the whole directory

    // Registers the configure hook ldap_configure.
    LdapSection();
    ~LdapSection() override;
    // Empties the DN cache and the pool, rebuilds the rules with the key read
    // anew, and refreshes at once when field 0 holds exactly 1; write lock held.
    void update() override;

    bool is_ldap_enabled();

    // A handle prepared for the rule (protocol 3, size and time limits, and
    // client-side timeouts), not yet connected; none on failure.
    ldap* get_simple_ld(const LdapAuth* rule);
    // TLS connections are not opened: always none.
    ldap* get_ssl_ld(const LdapAuth* rule);
    // get_ssl_ld or get_simple_ld, as the rule asks.
    ldap* rule_ld(const LdapAuth* rule);
    // Binds as the rule's service account; a bind DN without a readable
    // password is refused without binding.
    bool qvanel_ldap_bind(const LdapAuth* rule, ldap* ld);

    // Reads the users (and groups) that the record's searches find into the
    // DN cache; see ldap_refresh.cc for the result.
    int qvanel_ldap_to_cache(ldap* ld, LdapAuth* record);
    // Refresh from every valid rule, under the read lock / with it held.
    void ldap_init_routine();
    void ldap_init_routine_unlocked();

    // Searches the directories for one login that missed the cache.
    void re_check_dn_cache(const char* user);
    // The bind as the user of a password check: 1, 0 or -1.
    int do_ldap_auth(LdapAuth* user_record, CONNECTION_T* connection);

    // The DN cache as tab-separated lines, for "/ldapcache".
    void interface_page_sendldap(Filebuf* body);

private:
    void rules_rebuild();
};

extern LdapSection* ldap_section;

// The configure hook: creates the pool and adds the refresh timer.
int ldap_configure(void* unused1, void* unused2);
// The refresh timer.
void ldap_configure(void* unused);
// Seconds between refreshes: password_cachexpire, or 600 when below 1.
int ldap_refresh_period();

// The password check of the credential check: 1 accepted, 0 refused, -1 no
// check could be made (nothing to cache).
int auth_ldap(const char* user, const char* password, CONNECTION_T* connection);
// 0 when the user was found (DN and profiles copied out), -1 when not even
// after a re-check.
int check_dn_cache(const char* user, std::string& dn, StringList& profiles);

// The searches of one record into the DN cache, as qvanel_ldap_to_cache;
// `reachable` turns false when the server stopped answering, so that the
// caller drops the handle instead of pooling it.
int ldap_search_into_cache(ldap* ld, LdapAuth* record, bool& reachable);

#endif
