// The "rewrite" section: its rules, their selection for a kind of text, and
// the replacement of every match in a header text or a held body, rule
// after rule, each on the result of the ones before.
#include "rewrite.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "header_mask.h"
#include "log.h"
#include "processors.h"
#include "profile_find.h"
#include "variables.h"
#include <cstring>
#include <shared_mutex>

// Edits header texts and bodies in place by running compiled rule patterns over one buffer. The
// constructor registers the processors and ties the switch to its field, update() turns the
// configured entries into Rewrite objects, and rewrite_do and check_match walk those objects under
// a shared section lock. Both walks ask rewrite_rule_selected, so the early question whether a
// response body concerns any rule and the later edit apply the same test. The pointer below starts
// out null, and the processors answer 0 until it is set.
RewriteSection* rewrite_section = nullptr;

namespace {

constexpr FieldSpec global_fields[] = {
    {RewriteSection::ENABLED, "enabled", FIELD_BOOL},
};

// The enum constants are also the positions the Rewrite constructor reads, so a new field needs
// its constant, its row here and its initializer together.
constexpr FieldSpec rule_fields[] = {
    {RewriteSection::RULE_ENABLED, "enabled", FIELD_BOOL},
    {RewriteSection::RULE_COMMENT, "comment", FIELD_STRING},
    {RewriteSection::RULE_PROFILES, "profiles", FIELD_STRING_LIST},
    {RewriteSection::RULE_MIME_TYPE, "mime_type", FIELD_STRING},
    {RewriteSection::RULE_PATTERN, "pattern", FIELD_STRING},
    {RewriteSection::RULE_REPLACEMENT, "replacement", FIELD_STRING},
    {RewriteSection::RULE_APPLIES_TO, "applies_to", FIELD_INT},
};

const char* kind_name(int kind) {
    switch (kind) {
    case REWRITE_REQUEST_HEADER: return "client header";
    case REWRITE_RESPONSE_HEADER: return "server header";
    case REWRITE_RESPONSE_BODY: return "body";
    default: return "post body";
    }
}

bool kind_is_header(int kind) { return kind == REWRITE_REQUEST_HEADER || kind == REWRITE_RESPONSE_HEADER; }

// Values put into a header text must stay on their line: a decoded host
// holding CR or LF would add lines of its own. What the administrator
// wrote in the replacement (escapes included) stays as written.
VARIABLES variables_for_header(const VARIABLES& variables) {
    // A separate map is filled so that the connection's own variables keep their control bytes for
    // rules on bodies.
    VARIABLES safe;
    for (const auto& [name, value] : variables) {
        std::string kept;
        // Going through unsigned char keeps bytes from 0x80 up, which a signed char would make
        // negative and drop. A tab goes as well: "a\r\nX:\t1" becomes "aX:1".
        for (unsigned char c : value)
            if (c >= 0x20 && c != 0x7f) kept += char(c);
        safe.emplace(name, kept);
    }
    return safe;
}

// The buffer's text up to its first NUL.
std::string buffer_text(const Filebuf* buffer) {
    if (!buffer->data) return std::string();
    // The size bounds the scan, so the data needs no closing NUL.
    return std::string(buffer->data, strnlen(buffer->data, buffer->size));
}

void modified_log(const CONNECTION_T* connection, const Filebuf* buffer, int kind) {
    // The text passes through header_text_mask before it reaches the log; a raw header must not be
    // logged here directly.
    putlog(LOG_DEBUG | LOG_HEADER, "[IP:%s] modified: %s headers:\n%s", connection_client_name(connection),
           kind == REWRITE_REQUEST_HEADER ? "request" : "response", header_text_mask(buffer_text(buffer)).c_str());
}

}  // namespace

// The two patterns are compiled from the members mime_type and pattern, not from the item, so the
// class must go on declaring those strings ahead of the compiled forms: members are initialized in
// declaration order.
Rewrite::Rewrite(const Item& item)
    : enabled(item.fields.at(RewriteSection::RULE_ENABLED).int_value),
      comment(item.fields.at(RewriteSection::RULE_COMMENT).text),
      profiles(item.fields.at(RewriteSection::RULE_PROFILES).string_list),
      mime_type(item.fields.at(RewriteSection::RULE_MIME_TYPE).text),
      pattern(item.fields.at(RewriteSection::RULE_PATTERN).text),
      replacement(item.fields.at(RewriteSection::RULE_REPLACEMENT).text),
      applies_to(item.fields.at(RewriteSection::RULE_APPLIES_TO).int_value),
      mime_compiled(mime_type),
      compiled(pattern) {}

bool rewrite_rule_selected(const Rewrite& rule, int kind, const StringList& profiles, bool has_request,
                           const char* content_type) {
    // applies_to is a bit set and kind a single bit: a rule with 5 takes request headers (1) and
    // response bodies (4), while kind 2 gives 5 & 2 = 0 and skips it.
    if (!rule.enabled || !(rule.applies_to & kind) || !profile_find(profiles, rule.profiles)) return false;
    if (has_request && rule.mime_compiled) {
        // Only a response body has a type; other texts test the empty one.
        const char* type = kind == REWRITE_RESPONSE_BODY && content_type ? content_type : "";
        // Zero from reg_exec means a match. With a request present, a MIME pattern that needs some
        // text therefore keeps its rule away from headers and request bodies, whose type is tested
        // as empty.
        if (reg_exec(rule.mime_compiled.get(), type) != 0) return false;
    }
    // Callers hand the compiled pattern straight to reg_replace, so a rule whose pattern is empty
    // or did not compile has to be turned down here.
    return rule.compiled.get() != nullptr;
}

RewriteSection::RewriteSection() : Section("rewrite", 0) {
    layout_check(global_fields);
    layout_check("rewrite", rule_fields);
    // Points into the section's own fields, so a changed value is seen without update() copying
    // it.
    enabled = &fields[ENABLED].int_value;
    processors.Add(rewrite_reqmod, reqmod);
    processors.Add(rewrite_respmod, respmod);
    processors.Add(rewrite_buffcheck, buffcheck);
    processors.Add(rewrite_reqheader, reqheader);
    processors.Add(rewrite_respheader, respheader);
}

void RewriteSection::update() {
    // Cleared before the lookup, so a configuration without the subsection leaves no old rules in
    // force.
    rewrites.clear();
    Subsection* rules = subsection_get("rewrite");
    if (!rules) return;
    for (const Item& item : rules->items) rewrites.emplace_back(item);
}

bool RewriteSection::idle(const CONNECTION_T* connection) const {
    return (connection->bypass & BYPASS_REWRITE) || !*enabled;
}

int RewriteSection::rewrite_do(CONNECTION_T* connection, Filebuf* buffer, int kind) {
    // Held for the whole walk, because update() empties the vector being iterated.
    std::shared_lock<Section> hold(*this);
    if (idle(connection) || !buffer) return 0;
    const HEADER* request = connection->header;
    const char* content_type = connection->rheader ? connection->rheader->content_type : nullptr;
    VARIABLES header_variables;
    if (kind_is_header(kind)) header_variables = variables_for_header(connection->variables);
    // Header kinds work on the filtered copy, bodies on the connection's own map, which spares
    // bodies the copying.
    VARIABLES& variables = kind_is_header(kind) ? header_variables : connection->variables;
    int applied = 0;
    for (const Rewrite& rule : rewrites) {
        if (!rewrite_rule_selected(rule, kind, connection->profiles, request != nullptr, content_type)) continue;
        // Set before the search: the result says that a rule was selected, not that the text
        // changed.
        applied = 1;
        int found = reg_replace(buffer, rule.compiled.get(), rule.replacement.c_str(), variables);
        if (found <= 0) continue;
        putlog(LOG_REWRITE, "[IP:%s] %s matched %d times in %s", connection_client_name(connection),
               rule.pattern.c_str(), found, kind_name(kind));
        if (kind_is_header(kind)) modified_log(connection, buffer, kind);
    }
    return applied;
}

int RewriteSection::check_match(CONNECTION_T* connection, int kind) {
    std::shared_lock<Section> hold(*this);
    if (idle(connection)) return 0;
    const char* content_type = connection->rheader ? connection->rheader->content_type : nullptr;
    // Stops at the first selected rule and never looks at a text, so 1 does not promise that a
    // pattern will be found.
    for (const Rewrite& rule : rewrites)
        if (rewrite_rule_selected(rule, kind, connection->profiles, connection->header != nullptr, content_type))
            return 1;
    return 0;
}
