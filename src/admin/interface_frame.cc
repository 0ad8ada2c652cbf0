// The frame of the web interface's HTML pages. Menu links are relative, so
// they resolve under whichever directory the interface was reached by: the
// reserved host's root or "/quorvanel.cfg/".
#include "interface_frame.h"
#include "filebuf.h"
#include "interface_request.h"
#include "templates.h"

#ifndef QUORVANEL_VERSION
#define QUORVANEL_VERSION "unknown"
#endif

namespace {

struct MenuLink {
    const char* target;  // relative: the page path without its "/"
    const char* text;
};

// An empty target is an empty cell; a NULL one ends the row.
const MenuLink MENU[4][6] = {
    {{"connections", "Active connections"},
     {"stats", "Statistics"},
     {"dnscache", "DNS cache"},
     {"headers", "Show headers"}},
    {{"cache", "View cache entries"},
     {"pool", "Connection pool"},
     {"prefetch", "Prefetch queue"},
     {"urlbl", "URL blacklist"}},
    {{"config", "Config"}, {"log", "View log entries"}, {"save", "Save settings"}, {"load", "Load settings"}},
    {{"ldap", "Show LDAP Profiles"},
     {"password", "Encrypt Password"},
     {"orvex", "Test Orvex"},
     {"", ""},
     {"", ""},
     {"", ""}},
};

void frame_template(CONNECTION_T* connection, Filebuf* page, const char* name) {
    if (template_section) template_section->insert(connection, page, name);
}

}  // namespace

void interface_frame_open(Filebuf* page, CONNECTION_T* connection) {
    page->Addf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head>\n");
    // Saved pages keep it; without it a browser guesses and posts the forms'
    // letters in its guess.
    page->Addf("<meta http-equiv=\"Content-Type\" content=\"%s\">\n", INTERFACE_PAGE_TYPE);
    frame_template(connection, page, "interface.css");
    frame_template(connection, page, "tooltip");
    std::string title = template_html_escape(interface_proxy_name());
    page->Addf("<title>Quorvanel %s web interface for %s</title>\n</head>\n", QUORVANEL_VERSION, title.c_str());
    page->Addf("<body onmousemove=\"overhere(event)\">\n<div id=\"ToolTip\"></div>\n");
    frame_template(connection, page, "interfacehead");
    page->Addf(
        "<table width=\"100%%\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\">\n"
        "<tr><td align=\"center\">\n");
}

void interface_frame_menu(Filebuf* page) {
    page->Addf(
        "</td></tr>\n<tr><td>&nbsp;</td></tr>\n<tr><td class=\"topmenu\">Top Menu</td></tr>\n"
        "<tr><td align=\"center\"><table class=\"menu\">\n");
    for (const auto& row : MENU) {
        page->Addf("<tr>");
        for (const MenuLink& link : row) {
            if (!link.target) break;
            if (*link.target) page->Addf("<td align=\"center\"><a href=\"%s\">%s</a></td>", link.target, link.text);
            else page->Addf("<td></td>");
        }
        page->Addf("</tr>\n");
    }
    page->Addf("</table></td></tr>\n<tr><td>&nbsp;</td></tr>\n<tr><td align=\"center\">\n");
}

void interface_frame_close(Filebuf* page) { page->Addf("</td></tr>\n</table>\n</body>\n</html>\n"); }
