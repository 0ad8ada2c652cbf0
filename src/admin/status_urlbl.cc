// "/urlbl": a search over the URL blacklist's database by category, domain
// pattern and path pattern. Category names, domains and paths come from
// files the administrator did not write, so every one is escaped.
#include "cgimap.h"
#include "filebuf.h"
#include "interface_html.h"
#include "regexp.h"
#include "status_pages.h"
#include "templates.h"
#include "urlbl.h"
#include <memory>
#include <shared_mutex>

namespace {

// Shows the blacklist's search form and, once it is posted with "show" set to "true", a table of
// the matching entries. interface_page_urlbl() takes the section's shared lock before it gets the
// database and keeps it until the page is written, so the helpers can read names and string views
// in place. An entry is listed when its category is ticked, its domain fits the domain pattern and
// its path fits the file pattern.
constexpr int CATEGORIES_PER_ROW = 8;

struct PatternFree {
    void operator()(regex_t* pattern) const { reg_free(pattern); }
};
using Pattern = std::unique_ptr<regex_t, PatternFree>;

// Compiled case-blind; an empty text, or one that does not compile (its
// error is logged), filters nothing.
Pattern pattern_compile(const std::string& text) {
    return Pattern(text.empty() ? nullptr : reg_compile(text.c_str(), 1));
}

// A null pattern holds for any text. The view is copied into a string because reg_exec() is given
// a C string, and a string_view need not end in a NUL.
bool pattern_holds(const Pattern& pattern, std::string_view text) {
    return !pattern || reg_exec(pattern.get(), std::string(text).c_str()) == 0;
}

// A browser sends a ticked box with a value and leaves an unticked one out, so any non-empty text
// under the category's name means ticked.
bool category_chosen(const CGIMap& form, const std::string& name) {
    return !interface_form_text(form, name.c_str()).empty();
}

void category_boxes(Filebuf* page, const UrlblDatabase& database, const CGIMap& form, bool search) {
    page->Addf("<tr><td colspan=\"2\"><table class=\"checklist\">\n<tr>");
    int in_row = 0;
    for (const auto& category : database) {
        // Tested before the box is written, so a new row begins only when another box follows: 8
        // categories fill one row, and a ninth opens the second.
        if (in_row == CATEGORIES_PER_ROW) {
            page->Addf("</tr>\n<tr>");
            in_row = 0;
        }
        // On the first visit all boxes are ticked; after a search they repeat what was posted.
        bool ticked = !search || category_chosen(form, category.first);
        interface_add(page, "<td><label><input type=\"checkbox\" name=\"" + template_html_escape(category.first) +
                                "\"" + (ticked ? " checked" : "") + "> " + interface_html(category.first) +
                                "</label></td>");
        in_row++;
    }
    page->Addf("</tr>\n</table></td></tr>\n");
}

void search_form(Filebuf* page, const UrlblDatabase& database, const CGIMap& form, bool search,
                 const std::string& domain, const std::string& file) {
    page->Addf(
        "<form method=\"post\" action=\"urlbl\">\n<table class=\"bigdialog\">\n"
        "<tr><td class=\"dialoghead\" colspan=\"2\">Search URL blacklist</td></tr>\n");
    category_boxes(page, database, form, search);
    interface_add(page, "<tr><td>Domain</td><td><input type=\"text\" name=\"domain\" size=\"80\" value=\"" +
                            template_html_escape(domain) + "\"></td></tr>\n");
    interface_add(page, "<tr><td>File</td><td><input type=\"text\" name=\"file\" size=\"80\" value=\"" +
                            template_html_escape(file) + "\"></td></tr>\n");
    // The hidden "show" marks the next request as a search. Without it, a post with no box ticked
    // would look like a first visit and tick them all again.
    page->Addf(
        "<tr><td class=\"dialogfoot\" colspan=\"2\"><input type=\"hidden\" name=\"show\" value=\"true\">"
        "<input type=\"submit\" value=\"Submit\"></td></tr>\n</table>\n</form>\n");
}

void listing(Filebuf* page, const UrlblDatabase& database, const CGIMap& form, const std::string& domain,
             const std::string& file) {
    // Both patterns are compiled once, before the walk, and freed on return.
    Pattern domain_pattern = pattern_compile(domain);
    Pattern file_pattern = pattern_compile(file);
    page->Addf("<table class=\"list\">\n<tr class=\"listhead\"><td>Category</td><td>Domain</td><td>Path</td></tr>\n");
    for (const auto& category : database) {
        if (!category_chosen(form, category.first)) continue;
        const std::string name = interface_html(category.first);
        // The row count starts again at 0 for each category.
        int row = 0;
        category.second.each([&](std::string_view listed, const std::vector<std::string_view>& prefixes) {
            // This leaves the callback for one domain only; it does not end the search.
            if (!pattern_holds(domain_pattern, listed)) return;
            const std::string shown = interface_html(std::string(listed));
            if (prefixes.empty()) {
                // A domain without prefixes is listed as a whole, with "/" as its path, and the
                // file pattern is tried on that "/". A pattern such as "banner" therefore leaves
                // the domain out.
                if (pattern_holds(file_pattern, "/")) interface_list_row(page, row++, {name, shown, "/"});
                return;
            }
            // Each prefix is judged alone: a domain with three prefixes of which two match gives
            // two rows.
            for (std::string_view prefix : prefixes)
                if (pattern_holds(file_pattern, prefix))
                    interface_list_row(page, row++, {name, shown, interface_html(std::string(prefix))});
        });
    }
    page->Addf("</table>\n");
}

}  // namespace

void interface_page_urlbl(Filebuf* page, CGIMap& form, CONNECTION_T*) {
    const std::string domain = interface_form_text(form, "domain");
    const std::string file = interface_form_text(form, "file");
    const bool search = interface_form_text(form, "show") == "true";
    static const UrlblDatabase empty;

    page->Addf("<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%%\"><tr><td align=\"center\">\n");
    // Starts out owning no lock, so that the section can be locked only if it exists, and yet the
    // guard lasts to the end of the function.
    std::shared_lock<Section> guard;
    if (urlbl_section) guard = std::shared_lock<Section>(*urlbl_section);
    const UrlblDatabase& database = urlbl_section ? urlbl_section->database_get() : empty;
    search_form(page, database, form, search, domain, file);
    if (search) {
        page->Addf("<br>\n");
        listing(page, database, form, domain, file);
    }
    page->Addf("</td></tr></table>\n");
}
