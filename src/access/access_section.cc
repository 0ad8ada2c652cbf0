// The "access" section: its lists rebuilt from the entries, the deciding
// rule for a connection, the set-up of the connection from it, and the
// anonymous check.
#include "access_section.h"
#include "access.h"
#include "accesslog.h"
#include "atom.h"
#include "connection.h"
#include "fatal.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "processors.h"
#include "settings.h"
#include "stats.h"
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

// Turns the configured allow and deny entries into rule objects, picks the rule that decides for a
// connection and copies its effects onto that connection. `update()` rebuilds both lists;
// `check()` gathers the client's data through `client_of()` and leaves the choice to
// `access_decide`; `setup()` then applies the chosen rule. `check()` takes no lock itself, so its
// callers here hold the section's shared lock, and they keep it for as long as they use the
// returned rule. Rule statistics outlive a rebuild because each connection holds a counted
// reference to them.
AccessSection* access_section = nullptr;

namespace {

constexpr FieldSpec global_fields[] = {
    {AccessSection::POLICY, "policy", FIELD_INT},
    {AccessSection::NTLM, "ntlm", FIELD_BOOL},
};

// The `Access` constructor reads an entry by these positions and expects the matching value
// member, so a changed position or type must be changed there too. `add_profiles` is a plain
// string here because the constructor makes the list from its text with "," as separator.
constexpr FieldSpec rule_fields[] = {
    {ACCESS_ENABLED, "enabled", FIELD_BOOL},
    {ACCESS_COMMENT, "comment", FIELD_STRING},
    {ACCESS_LOG, "log", FIELD_BOOL},
    {ACCESS_LDAP_PROFILES, "ldap_profiles", FIELD_STRING_LIST},
    {ACCESS_INTERFACES, "interfaces", FIELD_STRING_LIST},
    {ACCESS_CLIENT_RANGES, "client_ranges", FIELD_IP_RANGE_LIST},
    {ACCESS_AUTH_MODE, "auth_mode", FIELD_INT},
    {ACCESS_USER, "user", FIELD_STRING},
    {ACCESS_PASSWORD, "password", FIELD_STRING},
    {ACCESS_PERMISSIONS, "permissions", FIELD_INT},
    {ACCESS_BYPASS, "bypass", FIELD_INT},
    {ACCESS_INTERFACE_USER, "interface_user", FIELD_STRING},
    {ACCESS_INTERFACE_PASSWORD, "interface_password", FIELD_STRING},
    {ACCESS_ADD_PROFILES, "add_profiles", FIELD_STRING},
};

// The two subsections, by their position in the description.
constexpr size_t ALLOW_SUBSECTION = 0;
constexpr size_t DENY_SUBSECTION = 1;

// A trusted-forwarder list that does not parse trusts no one: the option
// was checked when it was read, so this only guards a start without it.
IpRangeList forwarders_read() {
    try {
        return IpRangeList(trusted_forwarders);
    } catch (const ConfigError&) {
        putlog(LOG_ERROR | LOG_SECURITY, "trusted forwarders unreadable, X-Forwarded-For is not used: %s",
               trusted_forwarders);
        // With no ranges, `access_client_address` returns the peer's own address and does not look
        // at the header.
        return IpRangeList();
    }
}

// Entry order is kept because `list_walk` stops at the first rule that matches. A subsection
// missing from the configuration leaves the list empty, not with its former rules.
void list_rebuild(AccessList& list, const std::vector<Subsection>& subsections, size_t position) {
    list.clear();
    if (position >= subsections.size()) return;
    for (const Item& item : subsections[position].items) list.push_back(std::make_unique<Access>(item));
}

// The connection holds one reference to its rule's statistics; the last
// holder destroys them.
void stats_take(CONNECTION_T* connection, Stats* stats) {
    // A kept-alive connection set up again under the same rule holds these
    // already: its count would only drop and rise again, under a lock every
    // worker takes.
    if (connection->atom == stats) return;
    std::lock_guard<std::mutex> guard(atomlock);
    // The old reference goes first. It cannot be the object about to be taken, since equal
    // pointers returned above, so deleting it here leaves `stats` intact.
    if (connection->atom && connection->atom->Delete()) delete connection->atom;
    connection->atom = stats;
    if (stats) stats->New();
}

void profiles_add(CONNECTION_T* connection, const Access& rule) {
    // Starting from empty keeps a kept-alive connection from carrying over the profiles of an
    // earlier rule. Entries "a", "", "b", "a" leave "a" and "b".
    connection->profiles.clear();
    for (const std::string& name : rule.add_profiles) {
        if (name.empty() || connection->profiles.has(name)) continue;
        connection->profiles.push_back(name);
        if (rule.log == 1) connection->profiles.show_p("Added", name.c_str());
    }
}

// Used when no rule admits the client, so there is no access error code to record; `access_block`
// afterwards only logs and prepares the page.
void refusal_record(CONNECTION_T* connection) {
    LogEntry& log = connection->log_entry;
    log.set_cachecode(TCP_DENIED);
    log.set_peercode(1);
    log.peer = "quorvanel";
    log.size = 0;
    log.status = 403;
    log.filter_name = "access-section";
    log.filter_reason = "access policy restrictions";
}

}  // namespace

std::string access_printable(const char* text) { return accesslog_escape(text ? text : "", true); }

void access_user_text_set(CONNECTION_T* connection, const char* user, const std::string& address) {
    std::string text = std::string(user ? user : "") + "@" + address;
    // The cut falls on the end of the text, so a very long user name costs the address, not the
    // name.
    if (text.size() > ACCESS_USER_TEXT_MAX) text.resize(ACCESS_USER_TEXT_MAX);
    char* copy = xstrdup(text.c_str());
    if (!copy) FATAL_ALLOC("access_user_text_set", (unsigned)(text.size() + 1));
    // Freed only after the new text is built and copied, so `user` may point into the old one.
    free(connection->user);
    connection->user = copy;
}

// The forwarder list is read once, here; `update()` does not read it again.
AccessSection::AccessSection() : Section("access", 0), trusted_forwarders(forwarders_read()) {
    layout_check(global_fields);
    layout_check("allow", rule_fields);
    layout_check("deny", rule_fields);
    // Both pointers refer into `fields`, so they hold only while its elements stay where they are.
    policy = &fields[POLICY].int_value;
    ntlm = &fields[NTLM].int_value;
    processors.Add(access_auth, auth);
}

AccessSection::~AccessSection() = default;

void AccessSection::update() {
    list_rebuild(allow_list, subsections, ALLOW_SUBSECTION);
    list_rebuild(deny_list, subsections, DENY_SUBSECTION);
    // The default rule holds every permission and asks for no interface
    // login, so under policy 0 any client that no deny rule names gets the
    // web administration.
    if (*policy == 0)
        putlog(LOG_WARNING | LOG_SECURITY,
               "access: policy 0 gives every client that no deny rule matches the default rule, with the web "
               "interface and without interface credentials");
}

// The result borrows pointers from the connection and must not outlive it. The header may be gone
// once an NTLM exchange has answered by itself; the peer's address is used then.
AccessClient AccessSection::client_of(CONNECTION_T* connection) {
    AccessClient client;
    const char* forwarded_for = connection->header ? connection->header->x_forwarded_for : nullptr;
    client.address = access_client_address(connection->client_ip, forwarded_for, trusted_forwarders, &client.forwarded);
    client.interface_ip = connection->interface_ip ? connection->interface_ip : "";
    client.listen_port = connection->listen_port;
    client.auth_user = connection->auth_user;
    client.ldap_profiles = &connection->ldap_profiles;
    return client;
}

// Null means refused. The rule belongs to the section and dies with the next rebuild of the lists.
const Access* AccessSection::check(CONNECTION_T* connection, const char* user, const char* password) {
    AccessClient client = client_of(connection);
    AccessDecision decision = access_decide(*policy, allow_list, deny_list, default_rule, client, user, password);
    if (decision.bad_address)
        putlog(LOG_ERROR | LOG_SECURITY, "%s malformatted: %s", client.forwarded ? "xforwardedfor" : "connection ip",
               access_printable(client.address.c_str()).c_str());
    return decision.rule;
}

void AccessSection::setup(CONNECTION_T* connection, const Access* rule) {
    if (rule->demands_credentials()) {
        // `access_auth` and its helpers read this flag after the set-up to choose between
        // admitting the client and sending a challenge.
        connection->access_flags |= ACCESS_AUTH_PENDING;
    } else {
        connection->access_flags &= ~ACCESS_AUTH_PENDING;
        access_user_text_set(connection, "anonymous", client_of(connection).address);
    }
    profiles_add(connection, *rule);
    connection->bypass |= rule->bypass;
    // The default -1 becomes 0xFFFFFFFF, every permission bit set.
    connection->permissions = (uint32_t)rule->permissions;
    connection->interface_user = rule->interface_user;
    connection->interface_password = rule->interface_password;
    stats_take(connection, rule->stats);
}

bool AccessSection::check_and_setup(CONNECTION_T* connection) {
    {
        // Held over `setup()` as well, since `rule` points into the lists; the inner block
        // releases it before the refusal is logged.
        std::shared_lock<Section> guard(*this);
        const Access* rule = check(connection, nullptr, nullptr);
        if (rule) {
            setup(connection, rule);
            return true;
        }
    }
    putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] access policy has refused connection on port %d", connection->client_ip,
           connection->listen_port);
    refusal_record(connection);
    return false;
}

bool AccessSection::is_ntlm_enabled() {
    std::shared_lock<Section> guard(*this);
    return *ntlm != 0;
}

// Only asks which rule would apply without credentials; the connection is not set up from it.
bool AccessSection::commands_permitted(CONNECTION_T* connection) {
    std::shared_lock<Section> guard(*this);
    const Access* rule = check(connection, nullptr, nullptr);
    return rule && ((uint32_t)rule->permissions & PERM_URL_COMMANDS);
}
