// The "cache" command's page: what the cache holds for the request's URL.
// The object is opened read-only with the offline flag, so asking never
// fetches or creates anything, and its one hold is dropped at the end.
#include "cache.h"
#include "connection.h"
#include "diagnostic_page.h"
#include "filebuf.h"
#include "header.h"
#include "http_date.h"
#include "interface_html.h"
#include "timeutil.h"
#include <mutex>
#include <string>

namespace {

// A time on the cache's clock written in GMT.
std::string gmt_text(time_t when) { return http_date_text(utc_time_to_clock(when)); }

void row(Filebuf* page, const char* name, const std::string& value) {
    interface_add(page, std::string("<tr><td>") + name + "</td><td>" + value + "</td></tr>\n");
}

// The rows of a held object; the caller holds the cache lock.
void object_rows(Filebuf* page, CACHEMAP* object) {
    if (object->store && (object->flags & CACHE_DISK) && object->store->directory)
        row(page, "Path", interface_html(*object->store->directory));
    // Unsigned: an object over 2 GiB is not a negative size.
    row(page, "Size", std::to_string(object->size) + " bytes");
    row(page, "Retrieved", gmt_text(object->stored));
    if (object->lastmod) row(page, "Last modified", gmt_text(object->lastmod));
    if (object->expires) row(page, "Expires", gmt_text(object->expires));
    if (object->heuristic) row(page, "Fresh until", gmt_text(object->heuristic));
    row(page, "Minimum age", std::to_string(object->minmod));
    row(page, "Maximum age", std::to_string(object->maxage));
    row(page, "Validate age", std::to_string(object->defaultage));
    row(page, "Last-Modified time factor", std::to_string(object->lmfactor));
    row(page, "MD5 sum", interface_html(object->md5));
    row(page, "Flags", interface_html(cache_section->flag_string(object)));
    page->Addf("<tr><td class=\"dialoghead\" colspan=\"2\">Header</td></tr>\n<tr><td colspan=\"2\"><pre>");
    if (object->map && object->header_len > 0 && object->header_len <= object->mapped)
        interface_add(page, interface_html(std::string(object->map, object->header_len)));
    page->Addf("</pre></td></tr>\n");
}

}  // namespace

void cache_show(CONNECTION_T* connection) {
    if (!connection || !connection->header) return;
    const HEADER* request = connection->header;
    CACHEMAP* object = nullptr;
    if (cache_section && request->full_url)
        object = cache_section->cache_open(connection, request->full_url, nullptr, CACHE_OFFLINE);
    std::string name = interface_html(request->scheme) + "://" + interface_html(request->host) + ":" +
                       std::to_string(request->port) + interface_html(request->path);
    Filebuf page;
    diagnostic_page_open(&page, connection, "Cache information for " + name);
    interface_add(
        &page, "<table class=\"bigdialog\">\n<tr><td class=\"dialoghead\" colspan=\"2\">Cache information for " + name +
                   "</td></tr>\n");
    if (object) {
        std::lock_guard<Section> guard(*cache_section);
        object_rows(&page, object);
    } else {
        page.Addf("<tr><td colspan=\"2\">Nothing found</td></tr>\n");
    }
    page.Addf("</table>\n");
    if (object) cache_section->cache_close(object, false);
    diagnostic_page_send(&page, connection);
}
