// The "templates" section: named pages the proxy answers with itself, taken
// from configured files or programs (per profile) or from the built-in table,
// and the one function by which every part sends such a page as a response.
#ifndef QUORVANEL_TEMPLATES_H
#define QUORVANEL_TEMPLATES_H
#include "section.h"
#include "stringlist.h"
#include <string>
#include <vector>

struct CONNECTION_T;
class Filebuf;

// Template kinds (`Template::type`).
enum { TEMPLATE_FILE = 0, TEMPLATE_PROGRAM = 1 };

// The page sent when a named template has no entry and no built-in page.
constexpr char TEMPLATE_FALLBACK[] = "unknown";

// Longest path of a file template, in characters.
constexpr size_t TEMPLATE_PATH_MAX = 254;

// One configured entry, in the order of its fields.
struct Template {
    int enabled = 0;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    std::string name;
    std::string file;
    std::string mime;
    int code = -1;
    int type = TEMPLATE_FILE;
    int parse = 0;
};

class TemplateSection : public Section {
public:
    // Field positions, checked against the section description.
    enum Global { DIRECTORY };
    enum Entry { ENABLED, COMMENT, LDAP_PROFILES, PROFILES, NAME, FILE_OR_COMMAND, MIME, CODE, TYPE, PARSE };

    std::string directory;           // guarded by the section lock
    std::vector<Template> templates; // guarded by the section lock; entry order

    TemplateSection();
    // Rebuilds the rules from the entries; called with the write lock held.
    void update() override;

    // The template's text for this connection (the caller owns it), with its
    // Content-Type in `extra`; null when there is none. When a configured
    // entry supplied it and `code` is not null, *code gets the entry's code.
    Filebuf* get(CONNECTION_T* connection, const char* name, int* code);
    // Appends the template's bytes to `page`; 1 when found, else 0.
    int insert(CONNECTION_T* connection, Filebuf* page, const char* name);
    // Answers the client with the template as the whole response; 1 when
    // sent, 0 when there is no such template or the client cannot be reached.
    int send(const char* name, CONNECTION_T* connection, int code);

private:
    Filebuf* configured_get(CONNECTION_T* connection, const Template& rule);
    Filebuf* program_get(CONNECTION_T* connection, const Template& rule);
    Filebuf* file_get(const Template& rule);
};

extern TemplateSection* template_section;

// Expands the request variables of `connection` in `text`; values are
// HTML-escaped when the text is an HTML page (its Content-Type in `extra`).
void template_variables_expand(CONNECTION_T* connection, Filebuf* text);
// The text escaped for HTML text and attribute values (both quote kinds).
std::string template_html_escape(const std::string& text);
// Whether a Content-Type names an HTML page (case-blind, parameters ignored).
bool template_is_html(const char* content_type);

#endif
