// The keyword score page, laid out like the other pages of URL commands.
#include "score_page.h"
#include "connection.h"
#include "field_display.h"
#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include <string>

void score_show(CONNECTION_T* connection, int score) {
    if (!connection) return;
    HEADER* request = connection->header;
    // The client chose these texts; escaped, they cannot script the page.
    std::string host = html_text(request && request->host ? request->host : "", 0);
    std::string path = html_text(request && request->path ? request->path : "", 0);
    Filebuf page;
    page.Addf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n");
    page.Addf("<html><head><title>Keyword score for %s%s</title></head>", host.c_str(), path.c_str());
    page.Addf("<body>\n");
    interface_stylesheet(connection, &page);
    page.Addf("<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%%\"><tr><td align=\"center\">\n");
    page.Addf("<table class=\"dialog\">\n");
    page.Addf("<tr class=\"listhead\"><td align=\"center\">Keyword score for %s%s</td></tr>\n", host.c_str(),
              path.c_str());
    page.Addf("<tr><td align=\"center\">%d</td></tr>\n", score);
    page.Addf("</table></td></tr> </table></body></html>\n");
    interface_send_response(connection, &page);
}
