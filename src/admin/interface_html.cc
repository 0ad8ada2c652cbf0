// Escaping and list-row helpers shared by the pages of the web interface.
#include "interface_html.h"
#include "cgimap.h"
#include "filebuf.h"
#include "misc.h"
#include <cstdlib>

// Builds HTML pieces for the interface's pages. Escaped text is copied out of the buffer
// string_to_html returns, which is then freed, and a list row is assembled whole before it is
// appended to the page in one call.
std::string interface_html(const char* text, int flags) {
    char* html = string_to_html(text ? text : "", flags);
    std::string out = html ? html : "";
    free(html);
    return out;
}

const char* interface_row_class(int row) { return row % 2 == 0 ? "listeven" : "listodd"; }

// Looks up with find, so asking for an absent argument leaves the form unchanged.
std::string interface_form_text(const CGIMap& form, const char* name) {
    auto found = form.find(name);
    return found == form.end() ? std::string() : found->second;
}

void interface_add(Filebuf* page, const std::string& text) { page->Add(text.data(), unsigned(text.size())); }

void interface_list_row(Filebuf* page, int row, std::initializer_list<std::string> cells) {
    std::string line = std::string("<tr class=\"") + interface_row_class(row) + "\">";
    for (const std::string& cell : cells) line += "<td>" + cell + "</td>";
    line += "</tr>\n";
    interface_add(page, line);
}
