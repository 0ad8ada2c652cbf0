// Read-only HTML of configuration values: one row per field and an entry's
// listing with the links that edit, delete, clone and move it. Shared by the
// configuration editor and the filters' pages that show a deciding rule.
#include "field_display.h"
#include "config_file.h"
#include "fatal.h"
#include "filebuf.h"
#include "misc.h"
#include "subsection.h"
#include "utf8.h"
#include <cstdlib>
#include <memory>

namespace {

// What a password field shows in place of its value.
const char SECRET_MASK[] = "********";

// The listing's links all name the entry the same way; `token`, when given,
// follows the action.
void entry_link(Filebuf* page, const Item& item, const char* action, const char* label, const std::string& token = "") {
    std::string carried = token.empty() ? "" : "&amp;token=" + html_text(token, 0);
    page->Addf("<a href=\"config?section=%s&amp;subsection=%s&amp;%s%s&amp;id=%d\">%s</a>",
               html_text(item.section_name, 0).c_str(), html_text(item.element_name, 0).c_str(), action,
               carried.c_str(), item.id, label);
}

}  // namespace

std::string html_text(const std::string& text, int flags) {
    std::unique_ptr<char, decltype(&free)> escaped(string_to_html(text.c_str(), flags), &free);
    if (!escaped) FATAL_ALLOC("html_text", (unsigned)text.size() + 1);
    return escaped.get();
}

bool field_row_shown(const Field& field) {
    if (!field.enabled) return false;
    return field.optional ? field.active : !field.text.empty();
}

std::string field_shown_text(const Field& field) {
    if (field_is_secret(field)) return field.text.empty() ? "" : SECRET_MASK;
    return utf8_from_encoding(field.text, documentencoding);
}

const char* field_row_class(bool odd) { return odd ? "entryfieldodd" : "entryfieldeven"; }

void Field::display(Filebuf* page, bool& odd) const {
    if (!field_row_shown(*this)) return;
    page->Addf("<tr class=\"%s\"><td width=\"20%%\">%s</td><td>%s</td></tr>\n", field_row_class(odd),
               html_text(comment, 0).c_str(), html_text(field_shown_text(*this), TOHTML_BREAKS).c_str());
    odd = !odd;
}

void FieldVector::display(Filebuf* page) const {
    bool odd = false;
    for (const Field& field : *this) field.display(page, odd);
}

void Item::display(Filebuf* page, int moves, const std::string& token) const {
    page->Addf("<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>\n");
    fields.display(page);
    page->Addf("<tr class=\"entrydialogfoot\"><td colspan=\"2\">");
    entry_link(page, *this, "dialog=show", "Edit");
    page->Addf(" ");
    entry_link(page, *this, "action=delete", "Delete", token);
    page->Addf(" ");
    entry_link(page, *this, "action=clone", "Clone", token);
    if (moves) {
        page->Addf("</td><td>");
        entry_link(page, *this, "action=shift&amp;direction=up", "Up", token);
        page->Addf(" ");
        entry_link(page, *this, "action=shift&amp;direction=down", "Down", token);
        page->Addf("</td><td>");
        entry_link(page, *this, "action=shift&amp;direction=top", "Top", token);
        page->Addf(" ");
        entry_link(page, *this, "action=shift&amp;direction=bottom", "Bottom", token);
    }
    page->Addf("</td></tr>\n");
}
