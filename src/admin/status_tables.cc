// "/dnscache", "/headers", "/pool" and "/stats": listings of data kept
// elsewhere, each read under the lock of its owner. Host and user names and
// header lines were chosen by clients and servers, so every one is escaped.
#include "connection.h"
#include "filebuf.h"
#include "global.h"
#include "hash.h"
#include "header.h"
#include "interface_html.h"
#include "serverpool.h"
#include "stats.h"
#include "status_pages.h"
#include <ctime>
#include <mutex>

namespace {

// Fills the tables of four status pages. Each page writes its table's head and end whether or not
// there is data, so a missing cache or pool gives an empty but complete table. The DNS cache and
// the server pool are read in place under their mutex, and ages are seconds counted from one
// reading of the clock per page. The headers come from the viewer's own connection, and the
// statistics write their own rows through Display().
int header_rows(Filebuf* page, const char* title, const HTTP_HEADER_LIST& lines, int row) {
    page->Addf(
        "<table class=\"list\">\n<tr class=\"listhead\"><td colspan=\"2\" align=\"center\"><b>%s</b></td></tr>\n"
        "<tr class=\"listhead\"><td>Type</td><td>Value</td></tr>\n",
        title);
    for (const HTTP_HEADER& line : lines) {
        interface_list_row(page, row, {interface_html(line.name), interface_html(line.value)});
        ++row;
    }
    page->Addf("</table>\n");
    // Returns the next free row number, so that a second table can go on counting: after three
    // lines, rows 0 to 2, the next table begins at row 3.
    return row;
}

}  // namespace

void interface_page_dnscache(Filebuf* page, CGIMap&, CONNECTION_T*) {
    page->Addf(
        "<table class=\"list\">\n<tr class=\"listhead\"><td>Hostname</td><td>IP address</td><td>Age</td></tr>\n");
    if (global && global->dnscache) {
        time_t now = time(nullptr);
        int row = 0;
        // Held for the whole walk, because keys, values and chain links are read straight from the
        // table.
        std::lock_guard<std::mutex> guard(global->dnscache_lock);
        const HASH_TABLE* cache = global->dnscache;
        for (int bucket = 0; bucket < cache->size; ++bucket) {
            // Each bucket is a linked chain, possibly empty. Rows come out in bucket order, sorted
            // neither by name nor by age.
            for (const HASH_ENTRY* entry = cache->buckets[bucket]; entry; entry = entry->next) {
                interface_list_row(page, row,
                                   {interface_html(entry->key), interface_html(static_cast<const char*>(entry->value)),
                                    std::to_string((long)(now - entry->stamp))});
                ++row;
            }
        }
    }
    page->Addf("</table>\n");
}

void interface_page_headers(Filebuf* page, CGIMap&, CONNECTION_T* connection) {
    // Stands in when there is no connection or no header: both tables then appear with their
    // headings and no rows.
    static const HTTP_HEADER_LIST none;
    const HEADER* header = connection ? connection->header : nullptr;
    int row = header_rows(page, "Unfiltered", header ? header->header_list : none, 0);
    page->Addf("<br>\n");
    header_rows(page, "Filtered", header ? header->filtered_list : none, row);
}

void interface_page_pool(Filebuf* page, CGIMap&, CONNECTION_T*) {
    page->Addf(
        "<table class=\"list\">\n<tr class=\"listhead\"><td>Protocol</td><td>Host</td><td>Port</td>"
        "<td>Username</td><td>Age</td><td>Privacy</td></tr>\n");
    if (global && global->serverpool) {
        ServerPool* pool = global->serverpool;
        time_t now = time(nullptr);
        int row = 0;
        std::lock_guard<std::mutex> guard(pool->mutex);
        for (const serverpool_t& entry : pool->entries) {
            // A connection with the shared owner mark is shown as "common"; any other shows the
            // number of its owner.
            std::string privacy = entry.owner == SERVERPOOL_SHARED ? "common" : std::to_string(entry.owner);
            // The user is reached through a pointer-like member that may be unset, so it is tested
            // before it is read.
            std::string user = entry.user ? interface_html(*entry.user) : "(none)";
            interface_list_row(page, row,
                               {interface_html(entry.scheme), interface_html(entry.host), std::to_string(entry.port),
                                user, std::to_string((long)(now - (time_t)entry.added)), privacy});
            ++row;
        }
    }
    page->Addf("</table>\n");
}

void interface_page_stats(Filebuf* page, CGIMap&, CONNECTION_T*) {
    page->Addf("<table>\n");
    if (global) global->stats.Display(page);
    page->Addf("</table>\n");
}
