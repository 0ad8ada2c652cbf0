// The URL blacklist: the section, the one load of its database, the record
// of every match on the request, and the block with the template and
// access-log record of a refusal.
#include "urlbl.h"
#include "connection.h"
#include "header.h"
#include "interface_test.h"
#include "log.h"
#include "processors.h"
#include "subsection.h"
#include "templates.h"
#include "urlbl_load.h"
#include <mutex>
#include <shared_mutex>

// Judges each request against category rules and blocks the ones a rule refuses. Control runs from
// urlbl_reqcheck through this pointer to check_and_block, which holds the read lock while check
// gathers the request's facts, gets a verdict from urlbl_decide and records the matches. The rule
// lists come from update and the database from load. Both replace what requests read, so they need
// the write lock.
URLBLSection* urlbl_section = nullptr;

namespace {

const FieldSpec global_fields[] = {
    {URLBLSection::ENABLED, "enabled", FIELD_BOOL},
    {URLBLSection::POLICY, "policy", FIELD_INT},
    {URLBLSection::DATABASE_DIRECTORY, "database_directory", FIELD_STRING},
    {URLBLSection::TEMPLATE, "template", FIELD_STRING},
};

const FieldSpec rule_fields[] = {
    {URLBL_ENABLED, "enabled", FIELD_BOOL},
    {URLBL_COMMENT, "comment", FIELD_STRING},
    {URLBL_LDAP_PROFILES, "ldap_profiles", FIELD_STRING_LIST},
    {URLBL_PROFILES, "profiles", FIELD_STRING_LIST},
    {URLBL_CATEGORIES, "categories", FIELD_STRING_LIST},
    {URLBL_TEMPLATE, "template", FIELD_STRING},
};

const char* const ALLOW_ELEMENT = "allow";
const char* const DENY_ELEMENT = "deny";

// Keeps a null client address or path from reaching a %s conversion.
const char* text_or_empty(const char* text) { return text ? text : ""; }

// Rules keep the order of the subsection's items; a missing subsection gives an empty list.
std::vector<URLBL> rules_build(Subsection* subsection) {
    std::vector<URLBL> rules;
    if (subsection)
        for (const Item& item : subsection->items) rules.emplace_back(item);
    return rules;
}

// Every match, allowing or refusing, names its category on the request; a
// later match overwrites an earlier one.
void match_record(CONNECTION_T* connection, const std::string& category) {
    connection->variables.erase("FILTER");
    // REASON is not set again here, so a value left by an earlier match does not stay beside the
    // new CATEGORY.
    connection->variables.erase("REASON");
    connection->variables["CATEGORY"] = category;
    connection->variables["FILTER"] = "URL BlackList";
    putlog(LOG_URLBL, "[IP:%s] match found in %s category", text_or_empty(connection->client_ip), category.c_str());
    connection->log_entry.filter_name = "urlbl";
    connection->log_entry.filter_reason = category;
}

// Runs after the block page is sent, so the peer and the status 403 replace whatever the log entry
// held before.
void refusal_record(CONNECTION_T* connection) {
    LogEntry& log = connection->log_entry;
    log.set_cachecode(TCP_DENIED);
    log.set_peercode(1);
    log.peer = "quorvanel";
    log.status = 403;
}

}  // namespace

URLBLSection::URLBLSection() : Section("urlblacklist", 0) {
    layout_check(global_fields);
    layout_check(ALLOW_ELEMENT, rule_fields);
    layout_check(DENY_ELEMENT, rule_fields);
    // These pointers look into the fields themselves, so a changed value is seen at the next read
    // without another step.
    enabled = &fields[ENABLED].int_value;
    policy = &fields[POLICY].int_value;
    database_directory = &fields[DATABASE_DIRECTORY].text;
    template_name = &fields[TEMPLATE].text;
    processors.Add(urlbl_reqcheck, reqcheck);
}

// Assigning the lists destroys the old rules, so a rule pointer obtained from check must not be
// used once the read lock is released.
void URLBLSection::update() {
    allow_list = rules_build(subsection_get(ALLOW_ELEMENT));
    deny_list = rules_build(subsection_get(DENY_ELEMENT));
}

void URLBLSection::load() {
    std::unique_lock<Section> guard(*this);
    // Filled apart from the live database: when the directory does not open, the old one stays.
    // One that opens but has no categories still replaces it, with an empty database.
    UrlblDatabase read;
    UrlblLoadResult result = urlbl_database_read(*database_directory, read);
    if (!result.opened) {
        putlog(LOG_URLBL, "failed to load URL blacklist from %s", database_directory->c_str());
        return;
    }
    database = std::move(read);
    putlog(LOG_URLBL, "loaded %d categories", result.categories);
    // Apart from the line above, whose words are fixed: a line too long for
    // its field is left out whole, never cut into entries.
    if (result.skipped)
        putlog(LOG_WARNING | LOG_URLBL, "skipped %zu over-long lines in %s", result.skipped,
               database_directory->c_str());
}

const URLBL* URLBLSection::check(CONNECTION_T* connection) {
    if (!*enabled || (connection->bypass & BYPASS_URL_BLACKLIST) || !connection->header) return nullptr;
    UrlblFacts facts;
    facts.ldap_profiles = &connection->ldap_profiles;
    facts.profiles = &connection->profiles;
    facts.host = connection->header->host;
    facts.path = connection->header->path;
    UrlblVerdict verdict = urlbl_decide(allow_list, deny_list, *policy, default_rule, database, facts);
    // Runs even when nothing refuses. With matches news, then ads, both get a log line, but
    // CATEGORY and filter_reason end as ads.
    for (int i = 0; i < verdict.match_count; i++) match_record(connection, *verdict.matches[i].category);
    return verdict.refusing;
}

int URLBLSection::check_and_block(CONNECTION_T* connection) {
    // Held until the page is sent, because the rule and its template are still read after check
    // returns.
    std::shared_lock<Section> guard(*this);
    const HEADER* header = connection->header;
    if (!header || !header->host || !*header->host) return 0;
    const URLBL* rule = check(connection);
    if (!rule) return 0;
    putlog(LOG_URLBL, "blocked %s%s", header->host, text_or_empty(header->path));
    std::string chosen = urlbl_template(*rule, *template_name);
    // Without a template section no page goes out, yet the refusal is still logged and 1 returned.
    if (template_section) template_section->send(chosen.c_str(), connection, 200);
    refusal_record(connection);
    return 1;
}

int urlbl_reqcheck(CONNECTION_T* connection, Filebuf* unused) {
    (void)unused;
    // A request for the web interface never goes through the blacklist.
    if (!urlbl_section || connection_for_interface(connection)) return 0;
    return urlbl_section->check_and_block(connection);
}
