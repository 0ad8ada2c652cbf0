// The "redirect" section: its rules, the walk that finds the first rule
// matching a request's URL or a server's Location, and the three things a
// matching rule does (answer with a 302, rewrite the request, rewrite the
// Location).
#include "redirect.h"
#include "connection.h"
#include "connection_header.h"
#include "fatal.h"
#include "header.h"
#include "header_writer.h"
#include "log.h"
#include "mem.h"
#include "profile_find.h"
#include "redirect_url.h"
#include "url.h"
#include "urlcommand.h"
#include <cstdlib>
#include <cstring>
#include <shared_mutex>

RedirectSection* redirect_section = nullptr;

namespace {

constexpr FieldSpec global_fields[] = {
    {RedirectSection::ENABLED, "enabled", FIELD_BOOL},
};

constexpr FieldSpec rule_fields[] = {
    {RedirectSection::RULE_ENABLED, "enabled", FIELD_BOOL},
    {RedirectSection::RULE_COMMENT, "comment", FIELD_STRING},
    {RedirectSection::RULE_LDAP_PROFILES, "ldap_profiles", FIELD_STRING_LIST},
    {RedirectSection::RULE_PROFILES, "profiles", FIELD_STRING_LIST},
    {RedirectSection::RULE_PATTERN, "pattern", FIELD_STRING},
    {RedirectSection::RULE_REPLACEMENT, "replacement", FIELD_STRING},
    {RedirectSection::RULE_PORT, "port", FIELD_INT, FIELD_PORT_OR_MINUS_ONE},
    {RedirectSection::RULE_SEND_302, "send_302", FIELD_BOOL},
    {RedirectSection::RULE_URL_CODING, "url_coding", FIELD_INT},
    {RedirectSection::RULE_APPLIES_TO, "applies_to", FIELD_INT},
};

// Longest Location a 302 answer carries with the request's URL commands.
constexpr size_t LOCATION_WITH_COMMANDS_MAX = 1023;

void text_set(char** member, const std::string& value) {
    char* copy = xstrdup(value.c_str());
    if (!copy) FATAL_ALLOC("redirect_do", unsigned(value.size() + 1));
    free(*member);
    *member = copy;
}

std::string heap_take(char* text, const char* function) {
    if (!text) FATAL_ALLOC(function, 1);
    std::string value(text);
    free(text);
    return value;
}

// The new URL of a matching rule: replacement expanded, path coded.
std::string rule_url(const Redirect& rule, regmatch_sub_t* match, CONNECTION_T* connection) {
    std::string expanded =
        heap_take(reg_sub_parse(match, rule.replacement.c_str(), connection->variables), "redirect_do");
    return redirect_path_code(expanded, rule.url_coding);
}

// A rewrite whose full URL would not fit is no rewrite: the cut URL would
// name another resource.
bool rewrite_fits(const HEADER* request, const RedirectTarget& target) {
    size_t scheme = target.has_scheme ? target.scheme.size() : (request->scheme ? strlen(request->scheme) : 0);
    size_t host = target.has_host ? target.host.size() : (request->host ? strlen(request->host) : 0);
    // "://", ":" and five port digits around them.
    return scheme + host + target.path.size() + 9 <= HDR_FULL_URL_MAX;
}

void location_rewrite(CONNECTION_T* connection, const std::string& subject, const std::string& url) {
    putlog(LOG_REDIRECT, "[IP:%s] 302 redirect for %s to %s", connection_client_name(connection), subject.c_str(),
           url.c_str());
    text_set(&connection->rheader->location, url);
}

void answer_302(CONNECTION_T* connection, const std::string& subject, const std::string& url) {
    putlog(LOG_REDIRECT, "[IP:%s] sent 302 redirect for request for %s to %s", connection_client_name(connection),
           subject.c_str(), url.c_str());
    std::string commands;
    if (connection->url_commands) commands = heap_take(url_command_create(connection->url_commands), "redirect_do");
    HeaderPtr answer(header_new());
    if (!answer) FATAL_ALLOC("redirect_do", unsigned(sizeof(HEADER)));
    answer->request_kind = HDR_RESPONSE;
    answer->status_code = 302;
    answer->content_length = 0;
    answer->hdr_flags |= HDR_HAS_LENGTH;
    text_set(&answer->location, redirect_location_build(url, commands, LOCATION_WITH_COMMANDS_MAX));
    // A request body still on the wire would be read as the next request.
    HEADER* request = connection->header;
    if (request->hdr_flags & HDR_HAS_BODY) {
        connection->keepalive = 0;
        request->hdr_flags &= ~HDR_HAS_BODY;
    }
    header_send(answer.get(), connection, SIDE_CLIENT, SEND_CLIENT);
}

void request_rewrite(CONNECTION_T* connection, const Redirect& rule, const RedirectTarget& target,
                     const std::string& subject) {
    HEADER* request = connection->header;
    if (target.has_scheme) text_set(&request->scheme, target.scheme);
    if (target.has_host) text_set(&request->host, target.host);
    text_set(&request->path, target.path);
    if (rule.port != -1) request->port = uint32_t(rule.port);
    if (!request->host) {
        putlog(LOG_REDIRECT, "[IP:%s] request for %s to %s", connection_client_name(connection), subject.c_str(),
               request->path);
        return;
    }
    if (request->request_kind == HDR_ORIGIN)
        putlog(LOG_WARNING | LOG_HEADER, "this was a HTTP request, it's now a proxy request");
    request->request_kind = HDR_ABSOLUTE;
    // Everything after this step reads the full URL: it names the new target.
    header_complete(request);
    putlog(LOG_REDIRECT, "[IP:%s] request for %s to %s://%s%s", connection_client_name(connection), subject.c_str(),
           request->scheme ? request->scheme : "", request->host, request->path);
}

bool rule_tried(const Redirect& rule, const CONNECTION_T* connection, int mode) {
    return rule.enabled && rule.compiled && redirect_mode_admitted(rule.applies_to, mode) &&
           profile_find(connection->ldap_profiles, rule.ldap_profiles) &&
           profile_find(connection->profiles, rule.profiles);
}

}  // namespace

Redirect::Redirect(const Item& item)
    : enabled(item.fields.at(RedirectSection::RULE_ENABLED).int_value),
      comment(item.fields.at(RedirectSection::RULE_COMMENT).text),
      ldap_profiles(item.fields.at(RedirectSection::RULE_LDAP_PROFILES).string_list),
      profiles(item.fields.at(RedirectSection::RULE_PROFILES).string_list),
      pattern(item.fields.at(RedirectSection::RULE_PATTERN).text),
      replacement(item.fields.at(RedirectSection::RULE_REPLACEMENT).text),
      port(item.fields.at(RedirectSection::RULE_PORT).int_value),
      send_302(item.fields.at(RedirectSection::RULE_SEND_302).int_value),
      url_coding(item.fields.at(RedirectSection::RULE_URL_CODING).int_value),
      applies_to(item.fields.at(RedirectSection::RULE_APPLIES_TO).int_value),
      compiled(pattern),
      need(rule_sub_need(pattern)) {}

RedirectSection::RedirectSection() : Section("redirect", 0) {
    layout_check(global_fields);
    layout_check("redirect", rule_fields);
    enabled = &fields[ENABLED].int_value;
}

void RedirectSection::update() {
    redirects.clear();
    Subsection* rules = subsection_get("redirect");
    if (!rules) return;
    for (const Item& item : rules->items) redirects.emplace_back(item);
}

const Redirect* RedirectSection::rule_find(CONNECTION_T* connection, int mode, const std::string& subject,
                                           std::string& url) {
    for (const Redirect& rule : redirects) {
        if (!rule_tried(rule, connection, mode)) continue;
        bool decoded = rule.url_coding & REDIRECT_DECODE_SUBJECT;
        std::string text = decoded ? url_decode_bytes(subject.c_str(), ~0u) : std::string();
        // The pattern would see the decoded subject only up to a NUL, and
        // the new URL take a part of it cut there.
        if (decoded && text.find('\0') != std::string::npos) {
            putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] redirect rule \"%s\" refused: its decoded URL holds a NUL",
                   connection_client_name(connection), rule.pattern.c_str());
            continue;
        }
        // Most rules need letters the subject lacks: no engine run, no copy.
        if (!rule_sub_may_match(rule.need, (decoded ? text : subject).c_str())) continue;
        if (!decoded) text = subject;  // the engine takes a writable text
        MatchPtr match(reg_sub_exec(rule.compiled.get(), &text[0]));
        if (!match) continue;
        url = rule_url(rule, match.get(), connection);
        // Decoded subjects and variables can bring CR, LF or NUL, which would
        // split the answer or the request line or cut it: such a rule does
        // not match.
        if (!redirect_url_clean(url)) {
            putlog(LOG_WARNING | LOG_SECURITY, "[IP:%s] redirect rule \"%s\" refused: its URL holds control characters",
                   connection_client_name(connection), rule.pattern.c_str());
            continue;
        }
        return &rule;
    }
    return nullptr;
}

int RedirectSection::redirect_do(CONNECTION_T* connection, int mode) {
    std::shared_lock<Section> hold(*this);
    if ((connection->bypass & BYPASS_REDIRECT) || !*enabled) return 0;
    if (mode == REDIRECT_LOCATION ? !(connection->rheader && connection->rheader->location) : !connection->header)
        return 0;
    std::string subject = redirect_subject(mode, connection->header, connection->rheader);
    std::string url;
    const Redirect* rule = rule_find(connection, mode, subject, url);
    if (!rule) return 0;
    if (mode == REDIRECT_LOCATION) {
        location_rewrite(connection, subject, url);
        return 0;
    }
    if (rule->send_302 == 1) {
        answer_302(connection, subject, url);
        return 1;
    }
    RedirectTarget target = redirect_target_parse(url);
    if (!rewrite_fits(connection->header, target)) {
        putlog(LOG_WARNING | LOG_REDIRECT, "[IP:%s] redirect rule \"%s\" not applied: the new URL is too long",
               connection_client_name(connection), rule->pattern.c_str());
        return 0;
    }
    request_rewrite(connection, *rule, target, subject);
    return 0;
}
