// "/prefetch": a posted URL is queued for the administrator as any client's
// "prefetch" command would be, then the queue is listed. Queued URLs come
// from pages and clients, so each is escaped.
#include "prefetch_page.h"
#include "cgimap.h"
#include "filebuf.h"
#include "interface_html.h"
#include "interface_pages.h"
#include "interface_token.h"
#include "misc.h"
#include "prefetch.h"
#include "url.h"
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The queued URLs in queue order, rebuilt under the section's lock.
std::vector<std::string> queued_urls() {
    std::vector<std::string> urls;
    if (!prefetch_section) return urls;
    std::lock_guard<Section> guard(*prefetch_section);
    for (const PREFETCH_QUEUE* node = prefetch_section->queue; node; node = node->next) {
        char* text = node->url ? url_create(node->url) : nullptr;
        urls.push_back(text ? text : "");
        free(text);
    }
    return urls;
}

}  // namespace

void interface_page_prefetch(Filebuf* page, CGIMap& form, CONNECTION_T* connection) {
    std::string wanted = interface_form_text(form, "queue");
    if (!wanted.empty() && prefetch_section) {
        // The queue owns the URL from here on, whatever it decides.
        if (URL* url = url_parse(wanted.c_str()))
            prefetch_section->queue_add(url, nullptr, -1, 1, prefetch_requester_of(connection));
    }
    page->Addf("<form method=\"post\" action=\"prefetch\">");
    interface_token_input(page, connection);
    page->Addf("\n<table class=\"bigdialog\">");
    page->Addf(
        "\n<tr><td class=\"dialoghead\" colspan=\"2\">Add URL to prefetch queue</td></tr>\n"
        "<tr><td><input type=\"text\" name=\"queue\" size=\"80\" value=\"\"></td>"
        "<td><input type=\"submit\" value=\"Submit\"></td></tr>\n</table>\n</form>\n<br>\n"
        "<table class=\"list\">\n");
    int row = 0;
    for (const std::string& url : queued_urls()) interface_list_row(page, row++, {interface_html(url, TOHTML_BREAKS)});
    page->Addf("</table>\n");
}

void prefetch_page_register() { interface_page_set("/prefetch", interface_page_prefetch); }
