// The page of the URL command "cookies": the Cookie lines the request sent
// and the Set-Cookie lines its response brought, as received (before any
// filtering), each parsed into its pairs and attributes.
#include "connection.h"
#include "cookie_filter.h"
#include "cookie_header.h"
#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "misc.h"
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// The escaped copy belongs to the caller of string_to_html and is freed here once it is in the
// result; a null result becomes an empty string.
std::string html(const std::string& text) {
    char* escaped = string_to_html(text.c_str(), 1);
    std::string result = escaped ? escaped : "";
    free(escaped);
    return result;
}

bool named(const HTTP_HEADER& line, const char* first, const char* second) {
    return line.name == first || line.name == second;
}

// Escapes both cells itself, so callers pass raw text. Cookie names and values come from the
// browser or the server and must not reach the page as markup.
void row(Filebuf& page, const std::string& label, const std::string& value) {
    page.Addf("<tr><td>%s</td><td>%s</td></tr>\n", html(label).c_str(), html(value).c_str());
}

// Leaves the outer row, its cell and the inner table open; pairs_close must follow to end them.
// The head is written unescaped, so it has to be fixed text, as it is in both callers.
void frame_open(Filebuf& page, const char* head) {
    page.Addf("<tr><td align=\"center\"><table class=\"dialog\">\n");
    page.Addf("<tr><td colspan=\"2\" class=\"dialoghead\" align=\"center\">%s</td></tr>\n", head);
}

// The last step of a frame: rows added after this would fall outside its table.
void pairs_close(Filebuf& page, const CookieHeader& cookie) {
    for (const auto& pair : cookie.pairs) row(page, pair.first, pair.second);
    page.Addf("</table></td></tr> <tr><td><br></td></tr>\n");
}

// Each matching line gets its own frame, even when it yields no pairs. Without a request nothing
// is written.
void sent_cookies(Filebuf& page, const HEADER* request) {
    if (!request) return;
    for (const HTTP_HEADER& line : request->header_list) {
        if (!named(line, "Cookie", "Cookie2")) continue;
        CookieHeader cookie(line.value);
        frame_open(page, "Sent cookie");
        pairs_close(page, cookie);
    }
}

void received_cookies(Filebuf& page, const HEADER* response) {
    if (!response) return;
    for (const HTTP_HEADER& line : response->header_list) {
        if (!named(line, "Set-Cookie", "Set-Cookie2")) continue;
        CookieHeader cookie(line.value);
        frame_open(page, "Received cookie");
        // An expiry date that could not be parsed leaves expires_set false and appears among the
        // pairs with its original text instead.
        if (cookie.expires_set) {
            char when[64] = "";
            // The fields are printed as they were parsed, with no conversion to local time, which
            // is why the fixed "GMT" still fits.
            strftime(when, sizeof when, "%a, %d-%b-%Y %H:%M:%S GMT", &cookie.expires);
            row(page, "Expires", when);
        }
        if (!cookie.domain.empty()) row(page, "Domain", cookie.domain);
        if (!cookie.path.empty()) row(page, "Path", cookie.path);
        pairs_close(page, cookie);
    }
}

}  // namespace

void interface_cookies_show(CONNECTION_T* connection) {
    const HEADER* request = connection->header;
    // Host and path may each be null and then count as empty. They are escaped here, so the title
    // below can take the joined text directly.
    std::string where =
        html(request && request->host ? request->host : "") + html(request && request->path ? request->path : "");
    Filebuf page;
    page.Addf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n");
    page.Addf("<html><head><title>Cookies for %s</title></head>", where.c_str());
    page.Addf("<body>\n");
    interface_stylesheet(connection, &page);
    // Addf reads its text as a format, so the percent sign of the width is doubled.
    page.Addf("<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%%\">\n");
    sent_cookies(page, request);
    // The response header may be null; the page then shows only the sent cookies.
    received_cookies(page, connection->rheader);
    page.Addf("</table></body></html>\n");
    interface_send_response(connection, &page);
}
