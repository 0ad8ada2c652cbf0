// The FTP directory listing page. Every text the server supplied (names)
// is escaped before it reaches the page, and link targets are
// percent-encoded so that a name cannot become a scheme or a query.
#include "show_dirlist.h"
#include "connection.h"
#include "dirlist.h"
#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "interface_request.h"
#include "misc.h"
#include "url.h"
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Turns a linked list of directory entries into an HTML page. show_dirlist() takes host, port and
// path from the request, drops the query and lets dirlist_page_build() write the page, which it
// then sends in one piece. The listing and the manage rows share one GET form, so the ticked
// names, the action and its argument come back as a query on the same path. The small helpers copy
// heap strings into std::string and free them at once; a null text becomes an empty one.
std::string escaped(const char* text) {
    char* html = string_to_html(text ? text : "", 0);
    std::string out = html ? html : "";
    free(html);
    return out;
}

// Takes over the string, which must come from malloc() since free() releases it; the caller may
// not use it afterwards.
std::string taken(char* heap) {
    std::string out = heap ? heap : "";
    free(heap);
    return out;
}

// A name as a relative link target: only unreserved bytes and "/" stay.
std::string href_of(const char* name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char* p = name; p && *p; p++) {
        // Without the cast a byte above 127 could be negative, which isalnum() does not accept and
        // which would make a wrong index into hex.
        unsigned char c = (unsigned char)*p;
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += char(c);
        } else {
            out += '%';
            // The high four bits come first, then the low four: ":" is 0x3A and becomes "%3A", so
            // a name like "a:b" is not read as a scheme.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string date_of(const dir_t* entry) {
    // timegm() normalises the struct it is given, so it works on a copy and the entry stays as it
    // was.
    struct tm when = entry->tm;
    timegm(&when);  // fills in the weekday of the listed date
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &when);
    return text;
}

void head_row(Filebuf* page) {
    static const char* const fields[] = {"name", "size", "date"};
    page->Addf("<tr class=\"dialoghead\"><td></td>");
    for (const char* field : fields) {
        // A link that is just a query keeps the path of the current page and replaces its old
        // query, so sorting stays in the same directory.
        page->Addf(
            "<td><a href=\"?order=descending&amp;field=%s\"><img src=\"http://%s/template/uparrow\" "
            "border=\"0\" alt=\"descending\"></a> <a href=\"?order=ascending&amp;field=%s\"><img "
            "src=\"http://%s/template/downarrow\" border=\"0\" alt=\"ascending\"></a></td>",
            field, INTERFACE_HOST, field, INTERFACE_HOST);
    }
    page->Addf("</tr>\n");
}

void entry_row(Filebuf* page, const dir_t* entry, int row) {
    std::string name = escaped(entry->name);
    // Two encodings for two readers: percent-encoding for the URL, then HTML escaping for the
    // attribute around it.
    std::string href = escaped(href_of(entry->name).c_str());
    // Type 1 is listed as a directory and has no size; for the others filesize() returns a heap
    // string that taken() frees.
    std::string size = entry->type == 1 ? std::string("DIR") : taken(filesize(entry->size));
    page->Addf(
        "<tr class=\"%s\"><td><input type=\"checkbox\" name=\"filename\" value=\"%s\"></td>"
        "<td><a href=\"%s\">%s</a></td><td>%s</td><td>%s</td></tr>\n",
        row % 2 == 0 ? "listeven" : "listodd", name.c_str(), href.c_str(), name.c_str(), size.c_str(),
        date_of(entry).c_str());
}

void manage_rows(Filebuf* page) {
    static const char* const actions[][2] = {{"Delete:", "delete"},        {"Rename:", "rename"},
                                             {"Mkdir:", "mkdir"},          {"Rmdir:", "rmdir"},
                                             {"Regexp match:", "rematch"}, {"Raw command:", "raw"}};
    page->Addf("<tr class=\"dialogfoot\"><td colspan=\"4\">");
    // The radio buttons share one name, so a request carries at most one action, and the single
    // argument field serves whichever was picked.
    for (const auto& action : actions)
        page->Addf("%s <input type=\"radio\" name=\"action\" value=\"%s\"> ", action[0], action[1]);
    page->Addf(
        "</td></tr>\n<tr class=\"dialogfoot\"><td colspan=\"4\">Argument: <input type=\"text\" "
        "name=\"argument\" size=\"80\"> <input type=\"submit\" value=\"Submit\"></td></tr>\n");
}

}  // namespace

void dirlist_page_build(Filebuf* page, CONNECTION_T* connection, const char* host, int port, const char* path,
                        dir_t* entries) {
    // Host, port and path are joined for the title: port 21 and path "/pub" give the host followed
    // by ":21/pub".
    std::string where = escaped(host) + ":" + std::to_string(port) + escaped(path);
    page->Addf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head>\n");
    page->Addf("<title>Directory listing for ftp://%s</title>\n</head>\n<body>\n", where.c_str());
    // The page can be built without a connection; it then has no stylesheet.
    if (connection) interface_stylesheet(connection, page);
    page->Addf("<table width=\"100%%\" border=\"0\"><tr><td align=\"center\">\n");
    std::string chain = taken(path_to_url(path ? path : "/"));
    page->Addf("<table class=\"ftphead\" width=\"100%%\"><tr><td>%s</td></tr></table>\n", chain.c_str());
    std::string action = escaped(path ? path : "/");  // the request's own path, already in URL form
    page->Addf("<form method=\"GET\" action=\"%s\">\n<table class=\"list\" width=\"100%%\">\n", action.c_str());
    head_row(page);
    int row = 0;
    // A null list gives no rows, but the head and the manage form are still written.
    for (const dir_t* entry = entries; entry; entry = entry->next) entry_row(page, entry, row++);
    manage_rows(page);
    page->Addf("</table>\n</form>\n</td></tr></table>\n</body>\n</html>\n");
}

void show_dirlist(CONNECTION_T* connection, dir_t* entries) {
    if (!connection || !connection->header) return;
    HEADER* request = connection->header;
    std::string path = request->path ? request->path : "/";
    // The query holds the sort order or the manage arguments of this request. Left in, it would
    // show up in the title, the path links and the form's action: "/pub?order=ascending" is cut to
    // "/pub".
    size_t query = path.find('?');
    if (query != std::string::npos) path.erase(query);
    Filebuf page;
    dirlist_page_build(&page, connection, request->host, int(request->port), path.c_str(), entries);
    interface_send_response(connection, &page);
}
