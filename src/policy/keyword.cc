// The keyword filter's section, its two processors and its hook: buffering
// a body some rule wants to read, scoring and blocking it, and the score page.
#include "keyword.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "hooks.h"
#include "interface_test.h"
#include "log.h"
#include "processors.h"
#include "score_page.h"
#include "templates.h"
#include "urlcommand.h"
#include <cstdio>
#include <shared_mutex>

// Scores responses against weighted keyword rules in stages. keyword_buffcheck says whether a rule
// has to search the body, keyword_respcheck then scores the body and may send the block page, and
// keyword_prerespmod answers the score command with the same calculation but without blocking. All
// three go through keyword_section and return 0 while it is null. The section's methods read the
// rules and the global fields under its shared lock.
KeywordSection* keyword_section = nullptr;

namespace {

const FieldSpec global_fields[] = {
    {KeywordSection::ENABLED, "enabled", FIELD_BOOL},
    {KeywordSection::THRESHOLD, "threshold", FIELD_INT},
    {KeywordSection::TEMPLATE, "template", FIELD_STRING},
};

const FieldSpec rule_fields[] = {
    {KEYWORD_ENABLED, "enabled", FIELD_BOOL},
    {KEYWORD_COMMENT, "comment", FIELD_STRING},
    {KEYWORD_LDAP_PROFILES, "ldap_profiles", FIELD_STRING_LIST},
    {KEYWORD_PROFILES, "profiles", FIELD_STRING_LIST},
    {KEYWORD_MIME_TYPE, "mime_type", FIELD_STRING},
    {KEYWORD_KEYWORD, "keyword", FIELD_STRING},
    {KEYWORD_SCORE, "score", FIELD_INT},
};

const char* const KEYWORD_ELEMENT = "keyword";

// The lists and the type are borrowed from the connection, so the facts must not outlive it.
// Without a response header content_type stays null.
KeywordFacts facts_of(CONNECTION_T* connection) {
    KeywordFacts facts;
    facts.ldap_profiles = &connection->ldap_profiles;
    facts.profiles = &connection->profiles;
    if (connection->rheader) facts.content_type = connection->rheader->content_type;
    return facts;
}

std::string decimal(int value) {
    // The longest int, -2147483648, takes 11 characters and a terminator, so 16 bytes are enough.
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return text;
}

}  // namespace

KeywordSection::KeywordSection() : Section("keywords-filtering", 0) {
    layout_check(global_fields);
    layout_check(KEYWORD_ELEMENT, rule_fields);
    // These pointers go straight into fields, so they hold only while its elements keep their
    // addresses.
    filter_enabled = &fields[ENABLED].int_value;
    threshold = &fields[THRESHOLD].int_value;
    block_template = &fields[TEMPLATE].text;
    processors.Add(keyword_respcheck, respcheck);
    processors.Add(keyword_buffcheck, buffcheck);
    hooks.Add(keyword_prerespmod, prerespmod);
}

void KeywordSection::update() {
    rules.clear();
    for (const Item& item : subsection_get(KEYWORD_ELEMENT)->items) rules.emplace_back(item.fields);
}

bool KeywordSection::active_for(CONNECTION_T* connection) const {
    return *filter_enabled && !(connection->bypass & BYPASS_KEYWORD_FILTER);
}

// False does not mean a zero score: a rule without a keyword needs no body here, yet check() still
// adds its score.
bool KeywordSection::check_match(CONNECTION_T* connection) {
    if (!connection || connection_for_interface(connection)) return false;
    std::shared_lock<Section> guard(*this);
    return active_for(connection) && keyword_wants_body(rules, facts_of(connection));
}

int KeywordSection::check(CONNECTION_T* connection, Filebuf* body) {
    if (!connection || connection_for_interface(connection)) return 0;
    std::shared_lock<Section> guard(*this);
    if (!active_for(connection)) return 0;
    // Every byte counts: a NUL byte inside the body does not hide what follows it.
    KeywordBody scored;
    // An empty Filebuf still counts as present, so keywords are searched for in zero bytes; only a
    // null pointer leaves present false.
    if (body) scored = {body->data, body->size, true};
    return keyword_score(rules, facts_of(connection), scored);
}

// Reads the threshold and the template name in place, so the caller must hold the section lock.
void KeywordSection::block(CONNECTION_T* connection, int score) {
    VARIABLES& variables = connection->variables;
    variables.erase("FILTER");
    variables.erase("REASON");
    char reason[127];
    snprintf(reason, sizeof reason, "score: %d exceeded threshold: %d", score, *threshold);
    variables["FILTER"] = "KeyWord Filter";
    variables["REASON"] = reason;
    LogEntry& log = connection->log_entry;
    log.filter_name = "keyword-filter";
    log.filter_reason = decimal(score);
    // A null client_ip is logged as "-", since passing null for %s is undefined.
    putlog(LOG_KEYWORD, "blocked: [IP: %s] score:%d threshold:%d", connection->client_ip ? connection->client_ip : "-",
           score, *threshold);
    const char* name = block_template->empty() ? "blocked" : block_template->c_str();
    if (template_section) template_section->send(name, connection, 200);
    log.set_cachecode(TCP_DENIED);
    log.set_peercode(1);
    log.peer = "quorvanel";
    log.status = 403;
}

bool KeywordSection::check_and_block(CONNECTION_T* connection, Filebuf* body) {
    // check() takes and releases the shared lock itself. It has to run before the guard below,
    // because locking twice in one thread can deadlock.
    int score = check(connection, body);
    if (score == 0) return false;
    std::shared_lock<Section> guard(*this);
    // Set before block(), so that both variables exist when the page is sent.
    connection->variables["THRESHOLD"] = decimal(*threshold);
    connection->variables["SCORE"] = decimal(score);
    // Reaching the threshold is enough: with a threshold of 100, a score of 99 passes and 100
    // blocks.
    if (score < *threshold) return false;
    block(connection, score);
    return true;
}

int keyword_buffcheck(CONNECTION_T* connection, Filebuf*) {
    return keyword_section && keyword_section->check_match(connection) ? 1 : 0;
}

int keyword_respcheck(CONNECTION_T* connection, Filebuf* body) {
    if (!keyword_section || !connection || connection_for_interface(connection)) return 0;
    return keyword_section->check_and_block(connection, body) ? 1 : 0;
}

int keyword_prerespmod(void* connection_arg, void* body_arg) {
    CONNECTION_T* connection = static_cast<CONNECTION_T*>(connection_arg);
    if (!keyword_section || !connection || !url_command_find(connection->url_commands, "score")) return 0;
    // With the filter off or bypassed check() returns 0, and the page is still shown with that
    // score.
    score_show(connection, keyword_section->check(connection, static_cast<Filebuf*>(body_arg)));
    return 1;
}
