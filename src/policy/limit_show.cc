// The "limits" diagnostic page: a whole HTML document with the request's
// download allowance and upload limit.
#include "limit_show.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "misc.h"
#include <cstdlib>
#include <memory>

namespace {

struct FreeText {
    void operator()(char* text) const { free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

std::string html(const char* text) {
    Text escaped(string_to_html(text ? text : "", 0));
    return escaped ? escaped.get() : "";
}

}  // namespace

std::string limit_size_text(int64_t allowance) {
    // Unlimited shows as the largest 32-bit size; a real allowance above it
    // is shown as it is, not cut down to 4.0 GB.
    Text text(filesize(allowance < 0 ? uint64_t(UINT32_MAX) : uint64_t(allowance)));
    return text ? text.get() : "";
}

void limits_show(CONNECTION_T* connection) {
    const HEADER* header = connection->header;
    std::string target = html(header ? header->host : nullptr) + html(header ? header->path : nullptr);
    Filebuf page;
    page.Addf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head>\n");
    page.Addf("<title>Transfer limits for %s</title>\n</head><body>\n", target.c_str());
    interface_stylesheet(connection, &page);
    page.Addf("<table width=\"100%%\"><tr><td align=\"center\">\n");
    page.Addf(
        "<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td colspan=\"2\">Transfer limits for %s</td></tr>\n",
        target.c_str());
    page.Addf("<tr class=\"listeven\"><td>Download limit</td><td>%s</td></tr>\n",
              limit_size_text(connection->transfer_allowance).c_str());
    page.Addf("<tr class=\"listodd\"><td>Upload limit</td><td>%s</td></tr>\n",
              limit_size_text(connection->upload_limit).c_str());
    page.Addf("</table>\n</td></tr></table>\n</body></html>\n");
    interface_send_response(connection, &page);
}
