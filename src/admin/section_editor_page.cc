// The editor's pages: a section with its global-fields form and its entry
// lists filtered by the search patterns, the add or edit form of one entry,
// and the on/off switch of a section.
#include "field_display.h"
#include "filebuf.h"
#include "interface_token.h"
#include "log.h"
#include "regexp.h"
#include "section_editor.h"
#include <memory>
#include <shared_mutex>

namespace {

// Renders the HTML of the section editor into a Filebuf that the caller supplies. The three entry
// points at the end take the section's shared lock first and hold it until they return, so the
// helpers above them walk fields, subsections and items without locking. Nothing here changes a
// setting: the two forms post to "config", with hidden inputs that carry the token and name the
// section, the action and, for an entry, its subsection and id.
struct PatternFree {
    void operator()(regex_t* pattern) const { reg_free(pattern); }
};
// unique_ptr skips its deleter for a null pointer, so an unset pattern does not reach reg_free().
typedef std::unique_ptr<regex_t, PatternFree> Pattern;

// An empty pattern, or one that does not compile, sets no condition.
Pattern search_pattern(const std::string& text) {
    if (text.empty()) return nullptr;
    return Pattern(reg_compile(text.c_str(), 1));
}

// Writes one row across both columns, so it must be called inside an open two-column table, after
// dialog_head().
void errors_list(Filebuf* page, const StringList& errors) {
    page->Addf("<tr><td colspan=\"2\" style=\"color: rgb(102, 0, 0);\"><ul>");
    for (const std::string& error : errors) page->Addf("<li>%s</li>", html_text(error, 0).c_str());
    page->Addf("</ul></td></tr>\n");
}

// Leaves the table open: the caller adds its rows and writes the closing tag itself.
void dialog_head(Filebuf* page) {
    page->Addf(
        "<table class=\"entryeditdialog\">\n<tr class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n");
}

void hidden(Filebuf* page, const char* name, const std::string& value) {
    page->Addf("<input type=\"hidden\" name=\"%s\" value=\"%s\">", name, html_text(value, 0).c_str());
}

void submit_row(Filebuf* page) {
    page->Addf(
        "<tr class=\"entryeditdialogfoot\"><td colspan=\"2\" align=\"center\"><input type=\"submit\" "
        "value=\"Submit\"></td></tr>\n");
}

void section_heading(const Section& section, Filebuf* page) {
    // The text is a format for Addf(), so a literal percent sign is doubled: "100%%" reaches the
    // browser as "100%".
    page->Addf(
        "<table class=\"sectiondesc\" width=\"100%%\">\n<tr class=\"listhead1\"><td>%s section</td></tr>\n"
        "<tr><td>%s</td></tr>\n</table>\n",
        html_text(section.name, 0).c_str(), section.desc.c_str());
}

// The form encloses its table, so that every browser sends the rows' inputs.
void globals_form(const Section& section, Filebuf* page, const StringList& errors, const std::string& token) {
    page->Addf("<form action=\"config\" method=\"POST\">");
    hidden(page, INTERFACE_TOKEN_ARGUMENT, token);
    hidden(page, "section", section.name);
    hidden(page, "action", "global");
    page->Addf("\n");
    dialog_head(page);
    if (!errors.empty()) errors_list(page, errors);
    fieldvector_dialog_rows(section.fields, page);
    submit_row(page);
    page->Addf("</table>\n</form>\n");
}

// Both patterns may be null and go to Item::match() as they are. The heading and the Add link are
// written even when no entry matches.
void subsection_list(const Subsection& subsection, Filebuf* page, regex_t* name, regex_t* value,
                     const std::string& token) {
    page->Addf(
        "<table class=\"subsectionheader\" width=\"100%%\">\n<tr class=\"listhead\"><td %s><b>%s</b></td></tr>\n",
        tooltip_handlers(subsection.comment, subsection.desc).c_str(), html_text(subsection.comment, 0).c_str());
    page->Addf("<tr><td><a href=\"config?section=%s&amp;subsection=%s&amp;dialog=show\">Add</a></td></tr>\n",
               html_text(subsection.section_name, 0).c_str(), html_text(subsection.element_name, 0).c_str());
    for (const Item& entry : subsection.items) {
        if (!entry.match(name, value)) continue;
        page->Addf("<tr><td><table class=\"entrydialog\" width=\"100%%\">\n");
        entry.display(page, 1, token);
        page->Addf("</table></td></tr>\n");
    }
    page->Addf("</table>\n");
}

// Writes to the log and leaves the page as it is. It returns void so that a void page function can
// leave with "return bad_request();".
void bad_request() { putlog(LOG_ERROR | LOG_REQUEST, "interface: Bad Request"); }

// The entry the dialog edits: NULL for an add; `found` false when the form
// names an entry the subsection does not hold.
const Item* dialog_entry(const Subsection& subsection, int id, bool& found) {
    found = true;
    if (id == ENTRY_NONE) return nullptr;
    // The result points into subsection.items, so it may be used only while the caller still holds
    // the section's lock.
    for (const Item& entry : subsection.items)
        if (entry.id == id) return &entry;
    found = false;
    return nullptr;
}

}  // namespace

void editor_section_page(Section& section, Filebuf* page, const EditorForm& form, const StringList& errors,
                         const std::string& token) {
    std::shared_lock<Section> guard(section);
    section_heading(section, page);
    // A search shows just the entry lists: one non-empty pattern is enough to leave the global
    // form out.
    if (!section.fields.empty() && form.matchname.empty() && form.matchvalue.empty())
        globals_form(section, page, errors, token);
    // Compiled once for the whole page and lent to each subsection as raw pointers; both are freed
    // when this function returns.
    Pattern name = search_pattern(form.matchname), value = search_pattern(form.matchvalue);
    for (const Subsection& subsection : section.subsections)
        if (subsection.enabled) subsection_list(subsection, page, name.get(), value.get(), token);
}

void editor_entry_dialog(Section& section, Filebuf* page, const EditorForm& form, const StringList& errors,
                         const std::string& token) {
    std::shared_lock<Section> guard(section);
    const Subsection* subsection = section.subsection_get(form.subsection);
    if (!subsection) return bad_request();
    // A disabled subsection gives an empty page with no log line, unlike an unknown one, which is
    // logged as a bad request.
    if (!subsection->enabled) return;
    bool found = false;
    const Item* entry = dialog_entry(*subsection, form.id, found);
    if (!found) return bad_request();
    // With errors the dialog consists of the error list alone, and the form is not written again.
    if (!errors.empty()) {
        dialog_head(page);
        errors_list(page, errors);
        page->Addf("</table>\n");
        return;
    }
    page->Addf("<form action=\"config\" method=\"POST\">");
    hidden(page, INTERFACE_TOKEN_ARGUMENT, token);
    hidden(page, "section", section.name);
    hidden(page, "subsection", subsection->element_name);
    // A null entry means an add, and then no id is sent. An edit sends the entry's id so that the
    // post can name it.
    hidden(page, "action", entry ? "edit" : "add");
    if (entry) hidden(page, "id", std::to_string(entry->id));
    page->Addf("\n");
    dialog_head(page);
    // An edit starts from the entry's own values, an add from the fields the subsection itself
    // holds.
    fieldvector_dialog_rows(entry ? entry->fields : subsection->fields, page);
    submit_row(page);
    page->Addf("</table>\n</form>\n");
}

void section_display_enabled(Section& section, Filebuf* page) {
    std::shared_lock<Section> guard(section);
    // Testing empty() first keeps fields[0] valid. A section whose first field is not "enabled"
    // has no switch and gets no row.
    if (section.fields.empty() || section.fields[0].name != "enabled") return;
    // Any value other than 1 is shown as off.
    bool on = section.fields[0].int_value == 1;
    std::string name = html_text(section.name, 0);
    // The radio pair is named after the section, so one form can hold the switches of many
    // sections. This writes a row only; table and form are the caller's.
    page->Addf(
        "<tr><td>%s</td><td>on <input type=\"radio\" name=\"%s\" value=\"on\"%s> off <input type=\"radio\" "
        "name=\"%s\" value=\"off\"%s></td></tr>\n",
        html_text(section.comment, 0).c_str(), name.c_str(), on ? " checked" : "", name.c_str(), on ? "" : " checked");
}
