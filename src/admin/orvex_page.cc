// The "/orvex" page: the query form, and a table of the 32 scores of every
// site asked for. It works whether or not the category section is enabled.
#include "orvex_page.h"
#include "cgimap.h"
#include "filebuf.h"
#include "interface_html.h"
#include "orvex.h"
#include "orvex_keywords.h"

namespace {

// Turns the "domain" argument into a list of names and writes a block of labels and scores for
// each, or just the query form when there is no domain or no category section.
// interface_page_orvex() makes that choice first, so site_append() can use the section pointer
// without testing it. Text goes through a printf-style call, so a literal percent sign is doubled
// and names are passed as arguments, never as the format.
void form_append(Filebuf* page) {
    page->Addf("<table class=\"bigdialog\">\n");
    page->Addf("<tr class=\"dialoghead\"><td colspan=\"2\">Hostname</td></tr>\n");
    page->Addf("<form action=\"orvex\" method=\"POST\">\n");
    page->Addf(
        "<tr><td>Enter the comma separated list of domains to identify Orvex</td><td><input type=\"text\" "
        "name=\"domain\" value=\"\" size=\"125\"></td></tr>\n");
    page->Addf(
        "<tr><td width=\"10%%\">refresh</td><td align=\"center\">Yes: <input type=\"radio\" name=\"refresh\" "
        "value=\"yes\" checked> No: <input type=\"radio\" name=\"refresh\" value=\"no\"></td></tr>\n");
    page->Addf(
        "<tr><td><br></td></tr> <tr class=\"dialogfoot\"><td colspan=\"2\" align=\"center\"><input "
        "type=\"submit\" value=\"Submit\"></td></tr>\n");
    page->Addf("</form></table>\n");
    page->Addf("</td></tr></table>\n");
}

// One row: a first cell (none when empty), cells from..to, and a trailing
// empty cell when asked.
void labels_row(Filebuf* page, const char* row_class, const char* first, int from, int to, bool empty_cell) {
    page->Addf("<tr class=\"%s\">", row_class);
    // Only a null `first` drops the cell; an empty string would still write one. `first` and the
    // class are written unescaped, so pass fixed markup here, not request text.
    if (first) page->Addf("<td>%s</td>", first);
    for (int i = from; i <= to; i++) page->Addf("<td>%s</td>", orvex_keyword_label(i));
    if (empty_cell) page->Addf("<td></td>");
    page->Addf("</tr>\n");
}

// The counterpart of labels_row() for the numbers. Both ends of the range are included, so `to`
// may be 31 at most with 32 scores.
void scores_row(Filebuf* page, const char* row_class, const char* first, const OrvScores& scores, int from, int to,
                bool empty_cell) {
    page->Addf("<tr class=\"%s\">", row_class);
    if (first) page->Addf("<td>%s</td>", first);
    for (int i = from; i <= to; i++) page->Addf("<td>%d</td>", scores[i]);
    if (empty_cell) page->Addf("<td></td>");
    page->Addf("</tr>\n");
}

void site_append(Filebuf* page, const std::string& name, bool refresh, const char* row_class) {
    // The purge has to come before the search, or the search could answer from the entry that was
    // to be refreshed.
    if (refresh) orvex_section->orv_cache_purge(name);
    page->Addf("<tr><td align=\"center\">\n");
    page->Addf("<table class=\"bigdialog\"><tr class=\"listhead\"><td align=\"center\">%s</td></tr></table>\n",
               interface_html(name).c_str());
    OrvScores scores{};
    // Clears whatever a failed search may have left behind. On the page a failed search therefore
    // looks the same as a site whose scores are all 0.
    if (!orvex_section->orv_cache_search(name, scores)) scores.fill(0);
    page->Addf("<tr><td align=\"center\">\n<table class=\"list\">\n");
    labels_row(page, row_class, "<b>Category</b>", 0, 15, false);
    scores_row(page, row_class, "<b>Score</b>", scores, 0, 15, false);
    labels_row(page, row_class, nullptr, 16, 30, true);
    scores_row(page, row_class, nullptr, scores, 16, 31, true);
    page->Addf("</td></tr></table>\n");
    page->Addf("</td></tr></table>\n");
}

}  // namespace

// An end of text counts as a last comma, so the final name needs no special case. For "a,,b" the
// start moves 0, 2, 3, 5: "a" is taken, the empty name at 2 is dropped, "b" is taken, and 5 is
// past the size of 4. A name repeated in the list is kept twice.
std::vector<std::string> orvex_page_names(const std::string& domain) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= domain.size()) {
        size_t comma = domain.find(',', start);
        if (comma == std::string::npos) comma = domain.size();
        if (comma > start) names.push_back(domain.substr(start, comma - start));
        start = comma + 1;
    }
    return names;
}

void interface_page_orvex(Filebuf* page, CGIMap& form, CONNECTION_T* connection) {
    (void)connection;
    const std::string domain = form["domain"];
    // Asked without the form (a link naming only the domain), the page
    // refreshes, as the form's default does.
    const bool refresh = form.find("refresh") == form.end() || form["refresh"] == "yes";
    page->Addf("<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%%\">");
    std::vector<std::string> names = orvex_page_names(domain);
    // The form also answers a request that names domains while no section exists.
    if (domain.empty() || !orvex_section) {
        form_append(page);
        return;
    }
    page->Addf("<tr><td><table class=\"bigdialog\">\n");
    int row = 0;
    // The first site gets "listodd", the second "listeven"; all rows of one site share its class.
    for (const std::string& name : names) site_append(page, name, refresh, row++ % 2 == 0 ? "listodd" : "listeven");
    page->Addf("</table></td></tr>\n");
    page->Addf("</td></tr></table></td></tr></table>\n");
}
