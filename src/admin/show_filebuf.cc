// The "raw" page of a body: its text up to the first NUL byte, escaped, in
// a preformatted block under the title of the request.
#include "show_filebuf.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "misc.h"
#include <cstdlib>
#include <string>

namespace {

std::string escaped(const char* text) {
    char* html = string_to_html(text ? text : "", 0);
    std::string out = html ? html : "";
    free(html);
    return out;
}

}  // namespace

void show_filebuf(CONNECTION_T* connection, Filebuf* body) {
    if (!connection || !connection->header) return;
    HEADER* request = connection->header;
    // A copy ends the text at its first NUL, as a C string would, and leaves
    // the caller's buffer as it was.
    std::string text = body && body->data ? std::string(body->data, body->size) : std::string();
    text = text.c_str();
    std::string title = escaped(request->host) + escaped(request->path);
    Filebuf page;
    page.Addf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head>\n");
    page.Addf("<title>Raw contents of %s</title>\n</head>\n<body>\n", title.c_str());
    interface_stylesheet(connection, &page);
    page.Addf("<table width=\"100%%\" border=\"0\"><tr><td align=\"center\">\n<pre>");
    std::string shown = escaped(text.c_str());
    page.Add(shown.data(), unsigned(shown.size()));
    page.Addf("</pre>\n</td></tr></table>\n</body>\n</html>\n");
    interface_send_response(connection, &page);
}
