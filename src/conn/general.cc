// The "general" section: its process-wide values and the rule lookup behind
// every per-request getter.
#include "general.h"
#include "connection.h"
#include "global.h"
#include "misc.h"
#include "profile_find.h"
#include "regexp.h"
#include "serverpool.h"
#include "settings.h"
#include "urlcommand.h"
#include <algorithm>
#include <shared_mutex>

// Answers per-request questions (timeouts, buffer limits, CONNECT ports, compression, forwarding
// headers) from an ordered list of rules, and keeps a few process-wide values. The constructor
// points its members at the global fields, and update() rebuilds the rule list from the section's
// entries. A per-request getter passes a fallback and a small picking function to rule_value,
// which takes the shared section lock, lets find() choose the rule and copies one value out. The
// free functions at the end go through general_section and cope with it being null.
GeneralSection* general_section = nullptr;

namespace {

// Each row ties an enum value to an element name and type; the constructor reads fields by the
// same enum values, so enum and table have to change together.
const FieldSpec global_fields[] = {
    {GeneralSection::PROXY_HOSTNAME, "hostname", FIELD_STRING},
    {GeneralSection::TEMPDIR, "tempdir", FIELD_STRING},
    {GeneralSection::LINELENGTH, "linelength", FIELD_INT},
    {GeneralSection::POOLSIZE, "poolsize", FIELD_INT, FIELD_NOT_NEGATIVE},
    {GeneralSection::POOLTIMEOUT, "pooltimeout", FIELD_INT, FIELD_NOT_NEGATIVE},
};

// General's constructor picks its values out of an entry by these ids, so a new rule field needs
// an enum value, a row here and an initializer there.
const FieldSpec rule_fields[] = {
    {GeneralSection::RULE_ENABLED, "enabled", FIELD_INT},
    {GeneralSection::RULE_COMMENT, "comment", FIELD_STRING},
    {GeneralSection::RULE_LDAP_PROFILES, "ldapprofiles", FIELD_STRING_LIST},
    {GeneralSection::RULE_PROFILES, "profiles", FIELD_STRING_LIST},
    {GeneralSection::RULE_CTIMEOUT, "ctimeout", FIELD_INT, FIELD_MINUS_ONE_OR_MORE},
    {GeneralSection::RULE_TIMEOUT, "timeout", FIELD_INT, FIELD_MINUS_ONE_OR_MORE},
    {GeneralSection::RULE_KEEPTIMEOUT, "keeptimeout", FIELD_INT, FIELD_NOT_NEGATIVE},
    {GeneralSection::RULE_MAXDBUFFER, "maxdbuffer", FIELD_FILE_SIZE},
    {GeneralSection::RULE_MAXUBUFFER, "maxubuffer", FIELD_FILE_SIZE},
    {GeneralSection::RULE_BUFFERWAIT, "bufferwait", FIELD_INT, FIELD_NOT_NEGATIVE},
    {GeneralSection::RULE_CPORTRANGE, "cportrange", FIELD_PORT_RANGE_LIST},
    {GeneralSection::RULE_ENCODEMIME, "encodemime", FIELD_STRING},
    {GeneralSection::RULE_COMPRESSOUT, "compressout", FIELD_INT},
    {GeneralSection::RULE_COMPRESSIN, "compressin", FIELD_INT},
    {GeneralSection::RULE_XFORWARDEDFOR, "xforwardedfor", FIELD_INT},
    {GeneralSection::RULE_VIA, "via", FIELD_INT},
};

// Shared by the layout check and update(), so both speak of the same subsection.
const char* const RULE_ELEMENT = "rule";

}  // namespace

// Runs when a rule is destroyed, for instance when update() clears the list, so each compiled
// pattern goes with its rule.
void GeneralRegexFree::operator()(regex_t* pattern) const { reg_free(pattern); }

General::General(const FieldVector& f)
    : enabled(f[GeneralSection::RULE_ENABLED].int_value),
      comment(f[GeneralSection::RULE_COMMENT].text),
      ldap_profiles(f[GeneralSection::RULE_LDAP_PROFILES].string_list),
      profiles(f[GeneralSection::RULE_PROFILES].string_list),
      ctimeout(f[GeneralSection::RULE_CTIMEOUT].int_value),
      timeout(f[GeneralSection::RULE_TIMEOUT].int_value),
      keeptimeout(f[GeneralSection::RULE_KEEPTIMEOUT].int_value),
      maxdbuffer(f[GeneralSection::RULE_MAXDBUFFER].uint_value),
      maxubuffer(f[GeneralSection::RULE_MAXUBUFFER].uint_value),
      bufferwait(f[GeneralSection::RULE_BUFFERWAIT].int_value),
      cportrange(f[GeneralSection::RULE_CPORTRANGE].port_ranges),
      encodemime(f[GeneralSection::RULE_ENCODEMIME].text),
      compressout(f[GeneralSection::RULE_COMPRESSOUT].int_value),
      compressin(f[GeneralSection::RULE_COMPRESSIN].int_value),
      xforwardedfor(f[GeneralSection::RULE_XFORWARDEDFOR].int_value),
      via(f[GeneralSection::RULE_VIA].int_value) {
    // With an empty text the pointer stays null, which encodemime_check answers with 0.
    if (!encodemime.empty()) encodemime_regex.reset(reg_compile(encodemime.c_str(), 1));
}

GeneralSection::GeneralSection() : Section("general", 0) {
    layout_check(global_fields);
    layout_check(RULE_ELEMENT, rule_fields);
    // These pointers lead straight into the section's field storage, so the elements must stay
    // where they are for as long as the section is used.
    proxy_hostname = &fields[PROXY_HOSTNAME].text;
    tempdir = &fields[TEMPDIR].text;
    linelength = &fields[LINELENGTH].int_value;
    poolsize = &fields[POOLSIZE].int_value;
    pooltimeout = &fields[POOLTIMEOUT].int_value;
    pool_limits_publish();
}

// The server pool knows nothing of sections: it is told its bounds.
void GeneralSection::pool_limits_publish() {
    // Before the global object or its pool exists nothing is handed over; the bounds then reach
    // the pool at a later call.
    if (global && global->serverpool) global->serverpool->limits_set(*poolsize, *pooltimeout);
}

void GeneralSection::update() {
    pool_limits_publish();
    // Text rendered as HTML follows the section in force only.
    if (this == general_section) html_linelength_set(*linelength);
    // Destroys every General, so a pointer obtained from find() must not be kept past the lock it
    // was found under.
    rules.clear();
    for (const Item& item : subsection_get(RULE_ELEMENT)->items) rules.emplace_back(item.fields);
}

// Takes no lock itself, because its callers already hold one. A null connection is matched as one
// holding no profiles, with the static empty list standing in. Both profile lists of a rule have
// to pass, and entry order decides between several matches.
const General* GeneralSection::find(CONNECTION_T* connection) const {
    static const StringList none;
    const StringList& ldap_held = connection ? connection->ldap_profiles : none;
    const StringList& held = connection ? connection->profiles : none;
    for (const General& rule : rules)
        if (rule.enabled && profile_find(ldap_held, rule.ldap_profiles) && profile_find(held, rule.profiles))
            return &rule;
    return nullptr;
}

// Only the first matching rule answers, even when it leaves the value at 0.
template <typename T, typename Pick>
T GeneralSection::rule_value(CONNECTION_T* connection, T fallback, Pick pick) {
    // Held until pick has copied the value, since the rule lives inside the guarded list.
    std::shared_lock<Section> guard(*this);
    const General* rule = find(connection);
    return rule ? pick(*rule) : fallback;
}

unsigned GeneralSection::maxdbuffer_get(CONNECTION_T* c) {
    return rule_value(c, 0u, [](const General& r) { return r.maxdbuffer; });
}

unsigned GeneralSection::maxubuffer_get(CONNECTION_T* c) {
    return rule_value(c, 0u, [](const General& r) { return r.maxubuffer; });
}

int GeneralSection::bufferwait_get(CONNECTION_T* c) {
    return rule_value(c, 0, [](const General& r) { return r.bufferwait; });
}

int GeneralSection::compressout_get(CONNECTION_T* c) {
    return rule_value(c, 0, [](const General& r) { return r.compressout; });
}

int GeneralSection::compressin_get(CONNECTION_T* c) {
    return rule_value(c, 0, [](const General& r) { return r.compressin; });
}

int GeneralSection::xforwardedfor_get(CONNECTION_T* c) {
    return rule_value(c, 0, [](const General& r) { return r.xforwardedfor; });
}

int GeneralSection::via_get(CONNECTION_T* c) {
    return rule_value(c, 0, [](const General& r) { return r.via; });
}

// The fallback is 1 here, unlike the other getters: without a matching rule every port is allowed.
// Under a rule whose list holds just 443, port 443 gives 1 and 8443 gives 0.
int GeneralSection::cportrange_check(CONNECTION_T* c, int port) {
    return rule_value(c, 1, [port](const General& r) { return r.cportrange.has(port) ? 1 : 0; });
}

int GeneralSection::encodemime_check(CONNECTION_T* c, const char* mime) {
    if (!mime) return 0;
    return rule_value(c, 0, [mime](const General& r) {
        // A reg_exec result of 0 means a match; the null test comes first so that a rule without a
        // pattern never reaches it.
        return r.encodemime_regex && reg_exec(r.encodemime_regex.get(), mime) == 0 ? 1 : 0;
    });
}

int GeneralSection::set_general_properties(CONNECTION_T* connection) {
    if (!connection) return GENERAL_TIMEOUT_DEFAULT;
    // One lock and one lookup serve all three timeouts, so they come from the same rule even if
    // the section is updated meanwhile.
    std::shared_lock<Section> guard(*this);
    const General* rule = find(connection);
    connection->ctimeout = rule ? rule->ctimeout : GENERAL_TIMEOUT_DEFAULT;
    connection->timeout = rule ? rule->timeout : GENERAL_TIMEOUT_DEFAULT;
    connection->keeptimeout = rule ? rule->keeptimeout : GENERAL_TIMEOUT_DEFAULT;
    // Comes after the new timeouts are stored in the connection.
    connection_write_timeouts_apply(connection);
    return connection->ctimeout;
}

// A single integer is read atomically instead of under the section lock, which the text getters
// below need while they copy a string.
int GeneralSection::linelength_get() { return atomic_read(linelength); }

int GeneralSection::poolsize_get() { return atomic_read(poolsize); }

int GeneralSection::pooltimeout_get() { return atomic_read(pooltimeout); }

std::string GeneralSection::proxy_hostname_get() {
    std::shared_lock<Section> guard(*this);
    return *proxy_hostname;
}

std::string GeneralSection::tempdir_get() {
    std::shared_lock<Section> guard(*this);
    return *tempdir;
}

std::string proxy_own_name() {
    if (proxyhost[0]) return proxyhost;
    return general_section ? general_section->proxy_hostname_get() : std::string();
}

unsigned download_buffer_of(CONNECTION_T* connection) {
    return general_section ? general_section->maxdbuffer_get(connection) : 0;
}

int buffer_wait_of(CONNECTION_T* connection) {
    return general_section ? general_section->bufferwait_get(connection) : 0;
}

uint64_t download_buffer_limit(unsigned maxdbuffer, bool process_command) {
    // The command only ever raises the limit: a maxdbuffer of 1 MiB becomes 64 MiB, while 100 MiB
    // stays 100 MiB. The explicit uint64_t is needed because the two arguments differ in type.
    return process_command ? std::max<uint64_t>(maxdbuffer, PROCESS_BUFFER_MAX) : maxdbuffer;
}

uint64_t download_buffer_limit_of(CONNECTION_T* connection) {
    // A null connection counts as having no "process" command, yet its rule is still looked up, as
    // for a request without profiles.
    bool process = connection && url_command_find(connection->url_commands, "process");
    return download_buffer_limit(download_buffer_of(connection), process);
}
