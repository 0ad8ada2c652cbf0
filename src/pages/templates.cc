// The "templates" section: finding a template (configured file or program
// per profile, else built-in), expanding request variables in it, and
// answering a client with it as a complete response.
#include "templates.h"
#include "connection.h"
#include "external.h"
#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "pages.h"
#include "profile_find.h"
#include "socket.h"
#include "template_response.h"
#include "variables.h"
#include <cstring>
#include <memory>
#include <mutex>
#include <strings.h>

// Turns a template name into page text and, when asked, into a whole response. A lookup takes the
// first configured rule that applies, reads its file or runs its program, and otherwise builds the
// text from the built-in table; variables are expanded last, so they also reach the common head of
// a built-in page. The Content-Type travels with the text in `extra`, where it decides both the
// escaping of variables and the header that is sent. The rules are copies of the section's
// entries, rebuilt by `update` and read under the section lock.
TemplateSection* template_section = nullptr;

namespace {

const FieldSpec template_globals[] = {
    {TemplateSection::DIRECTORY, "directory", FIELD_STRING},
};

const FieldSpec template_entry_fields[] = {
    {TemplateSection::ENABLED, "enabled", FIELD_BOOL},
    {TemplateSection::COMMENT, "comment", FIELD_STRING},
    {TemplateSection::LDAP_PROFILES, "ldapprofiles", FIELD_STRING_LIST},
    {TemplateSection::PROFILES, "profiles", FIELD_STRING_LIST},
    {TemplateSection::NAME, "name", FIELD_STRING},
    {TemplateSection::FILE_OR_COMMAND, "file", FIELD_STRING},
    {TemplateSection::MIME, "mime", FIELD_STRING},
    {TemplateSection::CODE, "code", FIELD_INT},
    {TemplateSection::TYPE, "type", FIELD_STRING_SELECT_ONE},
    {TemplateSection::PARSE, "parse", FIELD_BOOL},
};

// Entries of the section's one subsection carry this tag.
const char TEMPLATE_ENTRY[] = "template";

// A built-in HTML page inserts the style sheet, which looks templates up
// again on the same thread: the read lock is taken only by the outermost
// lookup, so a waiting writer cannot wedge a thread against itself.
thread_local int template_read_depth = 0;

class TemplateReadGuard {
public:
    // The first guard on a thread moves the depth from 0 to 1 and locks; a nested one moves it
    // from 1 to 2 and does not. The count belongs to the thread and not to a section, so nested
    // guards must all be for the same section object.
    explicit TemplateReadGuard(Section* section) : section_(section) {
        if (template_read_depth++ == 0) section_->read_lock();
    }
    ~TemplateReadGuard() {
        if (--template_read_depth == 0) section_->unlock();
    }
    TemplateReadGuard(const TemplateReadGuard&) = delete;
    TemplateReadGuard& operator=(const TemplateReadGuard&) = delete;

private:
    Section* section_;
};

void text_mime_set(Filebuf* text, const char* mime) {
    // The old value goes to free(), so whatever is stored in `extra` must come from the malloc
    // family. An empty or null type leaves `extra` null, which `send` turns into text/plain and
    // the expansion treats as not HTML.
    free(text->extra);
    text->extra = mime && *mime ? xstrdup(mime) : nullptr;
}

// The first enabled entry of that name whose profile lists apply.
const Template* template_rule_find(const std::vector<Template>& rules, CONNECTION_T* connection, const char* name) {
    // Without a connection both held lists are empty, and `profile_find` alone decides whether a
    // rule still applies.
    static const StringList nobody;
    const StringList& ldap_held = connection ? connection->ldap_profiles : nobody;
    const StringList& held = connection ? connection->profiles : nobody;
    for (const Template& rule : rules) {
        if (!profile_find(ldap_held, rule.ldap_profiles) || !profile_find(held, rule.profiles)) continue;
        if (rule.name.empty() || rule.enabled != 1) continue;
        // The pointer leads into the rule vector, which `update` clears, so it may be used only
        // while the section lock is held.
        if (strcasecmp(rule.name.c_str(), name) == 0) return &rule;
    }
    return nullptr;
}

// A built-in row's text; HTML pages get the common head and style sheet.
Filebuf* builtin_get(CONNECTION_T* connection, const char* name, int* parse) {
    const BUILTIN_PAGE* page = page_find(name);
    if (!page) return nullptr;
    auto text = std::make_unique<Filebuf>();
    // The style sheet is excluded by name whatever its type, because adding the style sheet to
    // itself would start the same lookup again.
    if (strcasecmp(page->mime, "text/html") == 0 && strcasecmp(name, "interface.css") != 0) {
        // The head is taken straight from the built-in table, so a configured entry named
        // "htmlheader" has no effect here.
        const BUILTIN_PAGE* head = page_find("htmlheader");
        if (head) text->Add(head->content, page_size(head));
        interface_stylesheet(connection, text.get());
    }
    uint32_t size = page_size(page);
    if (size) text->Add(page->content, size);
    text_mime_set(text.get(), page->mime);
    *parse = page->parse;
    return text.release();
}

}  // namespace

// Each input character is looked at once, so the ampersands written here are not escaped again:
// a<b&c becomes a&lt;b&amp;c. Escaping a result a second time would change it.
std::string template_html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

bool template_is_html(const char* content_type) {
    if (!content_type) return false;
    while (*content_type == ' ' || *content_type == '\t') content_type++;
    if (strncasecmp(content_type, "text/html", 9) != 0) return false;
    // Nine characters have matched, so index 9 is at most the terminator. "text/html;
    // charset=utf-8" has a semicolon there and is HTML; "text/html5" has a 5 and is not.
    char after = content_type[9];
    return after == '\0' || after == ';' || after == ' ' || after == '\t';
}

void template_variables_expand(CONNECTION_T* connection, Filebuf* text) {
    VARIABLES none;
    VARIABLES& variables = connection ? connection->variables : none;
    if (!template_is_html(text->extra)) {
        variables_parse(variables, text);
        return;
    }
    // Request values (URL, host, file name) come from the client: in an HTML
    // page they are written as text, never as markup.
    VARIABLES escaped;
    // The escaped values go into a copy because the connection's own variables must stay raw:
    // other texts use them too, and a second HTML page would otherwise escape them twice.
    for (const auto& variable : variables) escaped[variable.first] = template_html_escape(variable.second);
    variables_parse(escaped, text);
    // Names the page asked for but nobody set are remembered, as an
    // unescaped expansion would have done.
    for (const auto& variable : escaped) variables.emplace(variable.first, std::string());
}

TemplateSection::TemplateSection() : Section("templates", 0) {
    layout_check(template_globals);
    layout_check(TEMPLATE_ENTRY, template_entry_fields);
    // `update` expects the write lock, which this guard takes. The layout checks come first
    // because `update` reads fields by their enum positions.
    std::unique_lock<Section> guard(*this);
    update();
}

void TemplateSection::update() {
    directory = fields[DIRECTORY].text;
    // Clearing before the early return means that a section without entries ends up with no rules
    // instead of keeping the old ones.
    templates.clear();
    Subsection* entries = subsection_get(TEMPLATE_ENTRY);
    if (!entries) return;
    for (const Item& item : entries->items) {
        const FieldVector& f = item.fields;
        Template rule;
        rule.enabled = f[ENABLED].int_value;
        rule.comment = f[COMMENT].text;
        rule.ldap_profiles = f[LDAP_PROFILES].string_list;
        rule.profiles = f[PROFILES].string_list;
        rule.name = f[NAME].text;
        rule.file = f[FILE_OR_COMMAND].text;
        rule.mime = f[MIME].text;
        rule.code = f[CODE].int_value;
        rule.type = f[TYPE].int_value;
        rule.parse = f[PARSE].int_value;
        templates.push_back(rule);
    }
}

Filebuf* TemplateSection::program_get(CONNECTION_T* connection, const Template& rule) {
    int status = 0;
    std::unique_ptr<Filebuf> output(external_exec(connection, rule.file.c_str(), nullptr, EXTERNAL_INPUT_STDIN, &status));
    if (!output || output->size == 0) {
        putlog(LOG_ERROR | LOG_TEMPLATE, "template %s: program %s gave no output", rule.name.c_str(), rule.file.c_str());
        return nullptr;
    }
    unsigned head = (unsigned)header_length(output->data, output->size);
    // The parser gets a writable, terminated copy of the header block, leaving the output intact
    // for the body that is cut from it below.
    std::string block(output->data, head);
    HeaderPtr parsed(http_header_parse_response(&block[0]));
    if (!parsed) {
        putlog(LOG_ERROR | LOG_TEMPLATE, "template %s: program %s gave no response header", rule.name.c_str(),
               rule.file.c_str());
        return nullptr;
    }
    auto text = std::make_unique<Filebuf>();
    // A program that prints only a header yields an empty text, which still counts as a found
    // template.
    if (output->size > head) text->Add(output->data + head, output->size - head);
    // The type must be copied before `parsed` gives up its header to the connection below.
    text_mime_set(text.get(), parsed->content_type);
    if (connection) {
        // The program's header replaces the connection's response header, which is freed, so a
        // pointer to the old one must not be kept across a lookup.
        http_header_free(connection->rheader);
        connection->rheader = parsed.release();
    }
    return text.release();
}

Filebuf* TemplateSection::file_get(const Template& rule) {
    std::string path = rule.file;
    // `get` passes only rules with a non-empty file. With the directory /srv/pages, "a.html"
    // becomes /srv/pages/a.html, while a name starting with a slash stays as it is.
    if (rule.file[0] != '/' && !directory.empty()) path = directory + "/" + rule.file;
    auto text = std::make_unique<Filebuf>();
    // A longer path would be cut and could name another file: it reads as
    // a file that cannot be read.
    if (path.size() > TEMPLATE_PATH_MAX || text->Read(path.c_str()) < 0)
        putlog(LOG_ERROR | LOG_TEMPLATE, "template %s: cannot read %s", rule.name.c_str(), path.c_str());
    // A failed read is logged but still returns a text, so the caller sees a found template and
    // not a missing one.
    text_mime_set(text.get(), rule.mime.c_str());
    return text.release();
}

Filebuf* TemplateSection::configured_get(CONNECTION_T* connection, const Template& rule) {
    switch (rule.type) {
    case TEMPLATE_PROGRAM:
        return program_get(connection, rule);
    case TEMPLATE_FILE:
        return file_get(rule);
    default:
        return nullptr;
    }
}

Filebuf* TemplateSection::get(CONNECTION_T* connection, const char* name, int* code) {
    if (!name) return nullptr;
    // Held until the return, because `rule` points into the guarded vector while the file is read
    // or the program runs.
    TemplateReadGuard guard(this);
    const Template* rule = template_rule_find(templates, connection, name);
    Filebuf* text = nullptr;
    int parse = 0;
    // An applicable rule without a file leads to the built-in page, with that page's own parse
    // flag and `code` untouched. A rule whose program fails gives null instead, with no built-in
    // page in its place.
    if (rule && !rule->file.empty()) {
        text = configured_get(connection, *rule);
        parse = rule->parse;
        if (text && code) *code = rule->code;
    } else {
        text = builtin_get(connection, name, &parse);
    }
    if (text && parse == 1) template_variables_expand(connection, text);
    return text;
}

int TemplateSection::insert(CONNECTION_T* connection, Filebuf* page, const char* name) {
    std::unique_ptr<Filebuf> text(get(connection, name, nullptr));
    if (!text) return 0;
    if (text->size) page->Add(text->data, text->size);
    return 1;
}

int TemplateSection::send(const char* name, CONNECTION_T* connection, int code) {
    if (!connection || (connection->flags & CONN_CLIENT_GONE) || !connection->client || connection->client->closed)
        return 0;
    if (connection->header && (connection->header->hdr_flags & HDR_HAS_BODY)) template_request_discard(connection);

    // -1 stands for no code of the entry's own. Called with 403, an entry code of 200 sends 200;
    // an entry code of -1 or a built-in page sends 403.
    int entry_code = -1;
    std::unique_ptr<Filebuf> text(get(connection, name, &entry_code));
    // Every response is offered to the template named after its status:
    // most have none, and nothing is built for them.
    if (!text) return 0;
    HeaderPtr response(header_new());
    response->request_kind = HDR_RESPONSE;
    response->hdr_flags |= HDR_HAS_LENGTH;
    response->status_code = entry_code != -1 ? entry_code : code;
    response->header_list.push_back(HTTP_HEADER{1, "X-Template", template_header_value(name)});
    // Read only after `get`, since a program template may have freed the earlier response header
    // and put its own there.
    HEADER* previous = connection->rheader;
    connection->rheader = response.get();

    const char* mime = text->extra ? text->extra : "text/plain";
    // The length is set even when the request wants no body, so a HEAD answer announces the size
    // of the page it leaves out.
    response->content_length = text->size;
    header_text_set(&response->content_type, mime);
    header_text_set(&response->cache_control, "no-cache");
    LogEntry& log = connection->log_entry;
    log.set_cachecode(TCP_MISS);
    log.set_peercode(1);
    log.peer = "quorvanel";
    log.size = text->size;
    log.status = response->status_code;
    log.mime = mime;

    template_header_send(response.get(), connection);
    response.reset();
    // The connection must not keep pointing at the response just freed, so it gets back the header
    // it had after the lookup.
    connection->rheader = previous;
    template_body_send(connection, text.get());
    putlog(LOG_TEMPLATE, "[IP:%s] sent %s", connection->client_ip ? connection->client_ip : "-", name);
    return 1;
}
