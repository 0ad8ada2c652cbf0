// The header filter: the section and the pass over one header's lines that
// fills its filtered list, logging what it removes and adds.
#include "header_filter.h"
#include "header_spare.h"
#include "connection.h"
#include "log.h"
#include "subsection.h"
#include <shared_mutex>

HeaderSection* header_section = nullptr;

namespace {

const FieldSpec global_fields[] = {
    {HeaderSection::ENABLED, "enabled", FIELD_BOOL},
    {HeaderSection::POLICY, "policy", FIELD_INT},
};

// One layout serves the allow, deny and insert entries. The positions are those the Header
// constructor reads its fields by, so the table and the HeaderField enum must change together.
const FieldSpec rule_fields[] = {
    {HEADER_ENABLED, "enabled", FIELD_BOOL},
    {HEADER_COMMENT, "comment", FIELD_STRING},
    {HEADER_LDAP_PROFILES, "ldap_profiles", FIELD_STRING_LIST},
    {HEADER_PROFILES, "profiles", FIELD_STRING_LIST},
    {HEADER_NAME, "name", FIELD_STRING},
    {HEADER_VALUE, "value", FIELD_STRING},
    {HEADER_DIRECTION, "direction", FIELD_INT},
};

const char* const ALLOW_ELEMENT = "allow";
const char* const DENY_ELEMENT = "deny";
const char* const INSERT_ELEMENT = "insert";

// Starts from an empty list every time, so rules gone from the configuration do not linger. A
// missing subsection simply leaves no rules of that kind.
void rules_build(std::vector<Header>& rules, Subsection* subsection, HeaderKind kind) {
    rules.clear();
    if (!subsection) return;
    for (const Item& item : subsection->items) rules.emplace_back(item, kind);
}

// The value is masked first, because credentials and cookie values must not end up in the log.
void line_log(const char* what, const char* side, const HTTP_HEADER& line) {
    std::string shown = header_value_for_log(line.name, line.value);
    putlog(LOG_HEADER, "%s %s: %s: %s", what, side, line.name.c_str(), shown.c_str());
}

}  // namespace

HeaderSection::HeaderSection() : Section("header-filtering", 0) {
    layout_check(global_fields);
    layout_check(ALLOW_ELEMENT, rule_fields);
    layout_check(DENY_ELEMENT, rule_fields);
    layout_check(INSERT_ELEMENT, rule_fields);
    // These point into the section's own fields, so filter sees a changed setting without any
    // copying in update.
    enabled = &fields[ENABLED].int_value;
    policy = &fields[POLICY].int_value;
}

// The kind is stored in each rule and matters later: insert rules get no search patterns, and a
// pattern that did not compile counts as a match in a deny rule but as none in an allow rule.
void HeaderSection::update() {
    rules_build(allow_rules, subsection_get(ALLOW_ELEMENT), HeaderKind::ALLOW);
    rules_build(deny_rules, subsection_get(DENY_ELEMENT), HeaderKind::DENY);
    rules_build(insert_rules, subsection_get(INSERT_ELEMENT), HeaderKind::INSERT);
}

namespace {

const HTTP_HEADER& line_copy_append(HTTP_HEADER_LIST& lines, int kind, const std::string& name,
                                    const std::string& value) {
    // The record may have been used before, so kind, name and value are all overwritten. The
    // returned reference is the line in the list itself.
    HTTP_HEADER& copy = header_line_append(lines);
    copy.kind = kind;
    copy.name.assign(name);
    copy.value.assign(value);
    return copy;
}

}  // namespace

int HeaderSection::filter(CONNECTION_T* connection, int direction) {
    // Held to the end, because the rule lists and both settings are read in place while update
    // could otherwise rebuild them.
    std::shared_lock<Section> guard(*this);
    if ((connection->bypass & BYPASS_HEADER_FILTER) || !*enabled) return 0;
    bool request = direction == 1;
    HEADER* header = request ? connection->header : connection->rheader;
    if (!header) return 0;
    HeaderFacts facts;
    facts.ldap_profiles = &connection->ldap_profiles;
    facts.profiles = &connection->profiles;
    facts.direction = request ? HEADER_REQUEST : HEADER_RESPONSE;
    const char* side = request ? "client" : "server";
    // Set only once filtering really takes place: a bypassed or disabled filter returns earlier
    // and leaves the header unmarked, with its received lines in force.
    header->hdr_flags |= HDR_FILTERED;
    // The copies reuse the thread's kept line records, as parsing does.
    header_lines_keep(header->filtered_list);
    // The received list is only read; lines that pass are copied in their order. With no rules at
    // all, policy 0 keeps every line, while any other policy removes every line of kind 1.
    for (const HTTP_HEADER& line : header->header_list) {
        // Lines the writer regenerates from the header's members go out
        // whatever the rules say, so they are neither tested nor reported.
        if (line.kind != 1 || header_line_passes(allow_rules, deny_rules, *policy, line, facts))
            line_copy_append(header->filtered_list, line.kind, line.name, line.value);
        else line_log("removed: from", side, line);
    }
    // Runs after the pass above, so added lines come last and are not tested against the allow and
    // deny rules. A received line of the same name is not replaced; both are then in the list.
    for (const Header& rule : insert_rules) {
        if (!header_insert_applies(rule, facts)) continue;
        line_log("added: to", side, line_copy_append(header->filtered_list, 1, rule.name, rule.value));
    }
    return 0;
}
