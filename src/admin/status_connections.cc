// "/connections": the requests in progress, then the parked keep-alive
// client connections. The slots are copied under the thread table's lock
// and formatted after it, since nothing may log while that lock is held.
#include "clientpool.h"
#include "filebuf.h"
#include "global.h"
#include "interface_html.h"
#include "misc.h"
#include "status_pages.h"
#include "threads.h"
#include <ctime>

void interface_page_connections(Filebuf* page, CGIMap&, CONNECTION_T*) {
    std::vector<thread_busy_t> busy = thread_busy_slots();
    time_t now = time(nullptr);
    page->Addf(
        "<table width=\"100%%\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\">\n<tr><td align=\"center\">\n"
        "<table class=\"list\">\n"
        "<tr class=\"listhead\"><td colspan=\"7\" align=\"center\"><b>Transferring</b></td></tr>\n"
        "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Method</td><td>URL</td>"
        "<td>Age</td></tr>\n");
    int rows = 0;
    for (const thread_busy_t& slot : busy) {
        std::string method = slot.has_method ? interface_html(slot.method) : "NONE";
        std::string url = slot.has_url ? interface_html(slot.url, TOHTML_BREAKS) : "NONE";
        interface_list_row(page, rows,
                           {std::to_string(slot.clientid), interface_html(slot.ip), std::to_string(slot.requests),
                            method, url, std::to_string((long)(now - slot.started))});
        ++rows;
    }
    page->Addf(
        "<tr class=\"listhead\"><td colspan=\"7\" align=\"center\"><b>Total Active Connections: %d</b></td></tr>\n"
        "</table>\n</td></tr>\n<tr><td>&nbsp;</td></tr>\n<tr><td align=\"center\">\n",
        rows);
    if (global && global->clientpool) global->clientpool->show_connections(page);
    page->Addf("</td></tr>\n</table>\n");
}
