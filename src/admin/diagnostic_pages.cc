// The diagnostic pages over a request's own data: its HTML tree, variables,
// profiles and headers. Everything shown here was chosen by the client, the
// server or a rule, so every text is escaped.
#include "connection.h"
#include "diagnostic_page.h"
#include "filebuf.h"
#include "header.h"
#include "hstream.h"
#include "interface_html.h"
#include "misc.h"
#include <memory>

namespace {

// Both flags apply only to free text: node text here, variable names and values further down. Tag
// and attribute names and values are escaped without them.
constexpr int TREE_TEXT_FLAGS = TOHTML_BREAKS | TOHTML_NBSP;

// A tag becomes its name and then its attributes, each piece followed by a space: an "a" with href
// "x" gives a href="x". A node without a tag is shown as its text in quotes, or as an empty string
// when it has no text either.
std::string node_text(const htmlstream_node* node) {
    if (!node->tag) return node->text ? "\"" + interface_html(node->text, TREE_TEXT_FLAGS) + "\"" : "";
    std::string shown = interface_html(node->tag->name) + " ";
    for (const htmlstream_attribute* a = node->tag->attributes; a; a = a->next)
        shown += interface_html(a->name) + "=\"" + interface_html(a->value) + "\" ";
    return shown;
}

// The row counter is local, so the second list on the profiles page starts again at 0. An empty
// list still writes its table tags.
void profile_rows(Filebuf* page, const StringList& profiles) {
    page->Addf("<table class=\"list\">\n");
    int row = 0;
    for (const std::string& name : profiles) interface_list_row(page, row++, {interface_html(name)});
    page->Addf("</table>\n");
}

// The title is written unescaped, so callers must pass text that is ready as markup. A null header
// keeps its titled block.
void header_block(Filebuf* page, const char* title, const HEADER* header) {
    page->Addf("<tr><td class=\"dialoghead\">%s</td></tr>\n<tr><td><pre>", title);
    interface_add(page, interface_html(header ? header->raw_header : nullptr));
    page->Addf("</pre></td></tr>\n");
}

}  // namespace

// Siblings are walked by the loop and only children recurse, so stack use follows nesting, not the
// number of nodes. A parent's row comes before its children's.
void show_htmltree_node(Filebuf* page, const htmlstream_node* node, int depth) {
    // The tokenizer caps nesting, so the recursion is as shallow as the tree.
    for (; node; node = node->next) {
        // An empty cell makes the indent, 36 per level: 0 at the root, 72 at depth 2.
        page->Addf("<tr><td><table border=\"0\" cellspacing=\"0\" cellpadding=\"0\"><tr><td width=\"%d\"></td><td>",
                   depth * 36);
        // Added as plain text, not as Addf's format, where a % in the node would be read as a
        // conversion.
        interface_add(page, node_text(node));
        page->Addf("</td></tr></table></td></tr>\n");
        if (node->children) show_htmltree_node(page, node->children, depth + 1);
    }
}

void show_htmltree(CONNECTION_T* connection, Filebuf* body) {
    if (!connection || !connection->header) return;
    // Owns the stream built from the body until the function returns, because the nodes walked
    // below belong to it.
    std::unique_ptr<HTMLStream> own;
    const HTMLStream* stream = connection->htmlstream;
    // The connection's own stream wins over the body. With neither, the page is sent with an empty
    // table.
    if (!stream && body) {
        own = std::make_unique<HTMLStream>();
        own->Add(body->data, body->size);
        own->Add(nullptr, 0);
        stream = own.get();
    }
    Filebuf page;
    diagnostic_page_open(&page, connection, "HTML tree for " + diagnostic_request_name(connection));
    page.Addf("<table class=\"list\">\n");
    if (stream && stream->root) show_htmltree_node(&page, stream->root, 0);
    page.Addf("</table>\n");
    diagnostic_page_send(&page, connection);
}

void show_variables(CONNECTION_T* connection) {
    // Without a request header nothing is sent, not even an empty page.
    if (!connection || !connection->header) return;
    Filebuf page;
    diagnostic_page_open(&page, connection, "Variables for " + diagnostic_request_name(connection));
    page.Addf("<table class=\"list\">\n<tr class=\"listhead\"><td><b>Name</b></td><td><b>Value</b></td></tr>\n");
    int row = 0;
    // Rows follow the container's own order; nothing is sorted here.
    for (const auto& [name, value] : connection->variables)
        interface_list_row(&page, row++,
                           {interface_html(name, TREE_TEXT_FLAGS), interface_html(value, TREE_TEXT_FLAGS)});
    page.Addf("</table>\n");
    diagnostic_page_send(&page, connection);
}

void show_profiles(CONNECTION_T* connection) {
    if (!connection || !connection->header) return;
    // Already escaped, so it goes into the title and the heading as it is; a second escape would
    // show its entities as text.
    std::string name = diagnostic_request_name(connection);
    Filebuf page;
    diagnostic_page_open(&page, connection, "Active profiles for " + name);
    // The cell is left open so that the profile table nests inside it; the next piece closes it.
    interface_add(&page, "<table>\n<tr><td>Active profiles for " + name + "</td></tr>\n<tr><td>\n");
    profile_rows(&page, connection->profiles);
    // The name is escaped before the bold tags go round it, so the tags stay markup.
    std::string dn = connection->ldap_dn ? "<b>" + interface_html(connection->ldap_dn) + "</b>" : "<b>_NA_</b>";
    interface_add(&page, "</td></tr>\n<tr><td>LDAP profiles for " + interface_html(connection->user) +
                             " LDAP DN: " + dn + "</td></tr>\n<tr><td>\n");
    profile_rows(&page, connection->ldap_profiles);
    page.Addf("</td></tr>\n</table>\n");
    diagnostic_page_send(&page, connection);
}

void show_headers(CONNECTION_T* connection) {
    if (!connection || !connection->header) return;
    Filebuf page;
    diagnostic_page_open(&page, connection, "HTTP headers to/from " + diagnostic_request_name(connection));
    page.Addf("<table class=\"bigdialog\">\n");
    header_block(&page, "Client header", connection->header);
    // The response header may be null here; header_block allows for that.
    header_block(&page, "Server header", connection->rheader);
    page.Addf("</table>\n");
    diagnostic_page_send(&page, connection);
}
