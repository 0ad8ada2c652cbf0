// The document around every diagnostic page, and the masking of credentials
// in a header text shown on one.
#include "diagnostic_page.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "interface_html.h"
#include <strings.h>

// The result is already escaped, so callers put it into a page or title as it is; escaping it
// again would show the entities. It is empty when there is no connection or no request header.
std::string diagnostic_request_name(const CONNECTION_T* connection) {
    const HEADER* request = connection ? connection->header : nullptr;
    if (!request) return "";
    return interface_html(request->host) + interface_html(request->path);
}

// Leaves a table cell open for the caller's content; diagnostic_page_send closes it, so the two
// calls belong together. `title` must already be escaped.
void diagnostic_page_open(Filebuf* page, CONNECTION_T* connection, const std::string& title) {
    page->Addf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head>\n");
    // Added as plain text, not through Addf, where a percent sign from a URL in the title would be
    // taken as a format.
    interface_add(page, "<title>" + title + "</title>\n</head>\n<body>\n");
    interface_stylesheet(connection, page);
    page->Addf("<table width=\"100%%\" border=\"0\"><tr><td align=\"center\">\n");
}

void diagnostic_page_send(Filebuf* page, CONNECTION_T* connection) {
    page->Addf("</td></tr></table>\n</body>\n</html>\n");
    interface_send_response(connection, page);
}

std::string diagnostic_credentials_masked(const std::string& header_text) {
    static const char* const SECRET[] = {"authorization", "proxy-authorization"};
    std::string out;
    size_t start = 0;
    while (start < header_text.size()) {
        size_t end = header_text.find('\n', start);
        // `next` lies past the newline, so each line keeps its own ending and unmasked text is
        // copied byte for byte. A last line without a newline runs to the end of the text.
        size_t next = end == std::string::npos ? header_text.size() : end + 1;
        std::string line = header_text.substr(start, next - start);
        size_t colon = line.find(':');
        bool secret = false;
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
            for (const char* hidden : SECRET) secret = secret || strcasecmp(name.c_str(), hidden) == 0;
        }
        if (secret) {
            // The line ending is noted before the value is cut off and then put back:
            // "Authorization: Basic abc\r\n" becomes "Authorization: *****\r\n".
            bool cr = line.size() >= 2 && line[line.size() - 2] == '\r';
            bool lf = !line.empty() && line.back() == '\n';
            line = line.substr(0, colon + 1) + " *****" + (cr ? "\r" : "") + (lf ? "\n" : "");
        }
        out += line;
        start = next;
    }
    return out;
}
