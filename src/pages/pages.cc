// The built-in pages: the HTML frame shared by the error and block pages,
// the style sheet and scripts of the proxy's own pages, and the images.
// Texts avoid at signs except where they name request variables, since the
// whole of a built-in HTML page is expanded once it is assembled.
#include "pages.h"
#include "page_images.h"
#include <cstring>
#include <strings.h>

#ifndef QUORVANEL_VERSION
// Fallback for a build that doesn't define the version itself. The value has to be a quoted string
// literal, because PAGE_INTERFACEHEAD joins it to its neighbours by literal concatenation; a bare
// token would not compile there. It also lands inside a double-quoted alt attribute, so a quote
// character in it would end the attribute early.
#define QUORVANEL_VERSION "unknown"
#endif

namespace {

// Leaves both html and head open: PAGE_FRAME starts with the title and closes the head, so this
// text has to come before it. The gap between the two is where "badauth" puts its script and
// "downloading" its refresh tag. The base address makes root-relative paths such as /template/logo
// resolve against the proxy's own host name; without it a browser would ask the site the user was
// visiting for them.
#define PAGE_HTMLHEADER                                                                 \
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"              \
    "<html><head><META http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n" \
    "<base href=\"http://quorvanel.cfg\">\n"

// Used twice, inside PAGE_FRAME and as the "interfacehead" row of PAGES, so a change here shows on
// the framed pages and wherever that row is inserted. It is a body fragment with no html or head
// tags of its own. Its colours come from the "header" class in PAGE_INTERFACE_CSS, and its logo
// path relies on the base address set by PAGE_HTMLHEADER. The image is drawn at the fixed width
// and height given here, whatever its real dimensions.
#define PAGE_INTERFACEHEAD                                                                        \
    "<table class=\"header\" width=\"100%\" cellspacing=\"0\" cellpadding=\"4\"><tr>"            \
    "<td width=\"50%\" align=\"left\"><img src=\"/template/logo\" width=\"195\" height=\"42\" "    \
    "border=\"0\" alt=\"" QUORVANEL_VERSION "\" title=\"Quorvanel\"></td>"                       \
    "<td width=\"50%\" align=\"right\"><b>Quorvanel Proxy Edition " QUORVANEL_VERSION "</b><br>" \
    "<i>filtering and caching proxy server</i></td></tr></table>\n"

// Every built-in HTML page: its title and message in the common frame.
#define PAGE_FRAME(title, message)                                                          \
    "<title>" title "</title></head><BODY>\n" PAGE_INTERFACEHEAD "<br><br><br>\n"           \
    "<table width=\"100%\"><tr><td align=\"center\">\n"                                     \
    "<table class=\"centerdialog\" width=\"60%\" align=\"center\">\n"                        \
    "<tr><td></td></tr>\n"                                                                  \
    "<tr><td align=\"center\"><font size=\"2\">" message "</font></td></tr>\n"               \
    "<tr><td><br></td></tr>\n"                                                              \
    "</table>\n</td></tr></table>\n</body></html>\n"

// For pages whose title and message are the same: PAGE_SIMPLE("Bad Request") yields that text once
// in the title and once in the centred table. The argument must be a string literal, since it is
// pasted between others, and should be plain text, because a browser shows tags inside a title
// literally. A message with markup, such as the one of "virus", therefore calls PAGE_FRAME with a
// separate title.
#define PAGE_SIMPLE(text) PAGE_FRAME(text, text)

// The credentials form: the script reads the form, so no request value is
// ever written into script code. "@@" becomes the at sign of the URL.
#define PAGE_BADAUTH                                                                            \
    "<script type=\"text/javascript\">\n"                                                       \
    "function AUTH() {\n"                                                                       \
    "  var f = document.forms['auth'];\n"                                                       \
    "  window.location = f.proto.value + '://' + encodeURIComponent(f.username.value) + ':' +" \
    " encodeURIComponent(f.password.value) + '@@' + f.HTTP_HOST.value + ':' + f.HTTP_PORT.value +" \
    " f.HTTP_FILE.value;\n"                                                                     \
    "  return false;\n"                                                                         \
    "}\n"                                                                                       \
    "</script>\n" PAGE_FRAME(                                                                   \
        "Authentication Required for @HTTP_PROTO@://@HTTP_HOST@:@HTTP_PORT@@HTTP_FILE@",         \
        "<form name=\"auth\" onsubmit=\"return AUTH();\">\n"                                     \
        "<input type=\"hidden\" name=\"proto\" value=\"@HTTP_PROTO@\">\n"                        \
        "<input type=\"hidden\" name=\"HTTP_HOST\" value=\"@HTTP_HOST@\">\n"                     \
        "<input type=\"hidden\" name=\"HTTP_PORT\" value=\"@HTTP_PORT@\">\n"                     \
        "<input type=\"hidden\" name=\"HTTP_FILE\" value=\"@HTTP_FILE@\">\n"                     \
        "<table>\n"                                                                             \
        "<tr><td colspan=\"2\">Site @HTTP_HOST@:@HTTP_PORT@ requires Authentication</td></tr>\n"   \
        "<tr><td colspan=\"2\">Please Enter Your Valid Credentials for @HTTP_HOST@:@HTTP_PORT@"   \
        "</td></tr>\n"                                                                          \
        "<tr><td>Username</td><td><input type=\"text\" name=\"username\"></td></tr>\n"          \
        "<tr><td>Password</td><td><input type=\"password\" name=\"password\"></td></tr>\n"      \
        "<tr><td colspan=\"2\"><input type=\"button\" "                                         \
        "value=\"Connect to @HTTP_PROTO@://@HTTP_HOST@:@HTTP_PORT@\" onclick=\"AUTH();\"></td></tr>\n" \
        "<tr><td colspan=\"2\">The Username and Password will not be Stored on the Quorvanel servers" \
        "</td></tr>\n"                                                                          \
        "</table>\n</form>")

// The browser calls this function for each URL and tries the returned choices from left to right,
// so DIRECT is used when the proxy doesn't answer. Neither argument is looked at, which gives
// every URL the same result. With @INTERFACE@ replaced by proxyhost and @PORT@ by 8080, the
// function returns "PROXY proxyhost:8080;DIRECT". The quotes belong to the script and have to stay
// around the variables.
#define PAGE_PROXY_PAC                          \
    "function FindProxyForURL(url, host)\n"     \
    "{\n"                                       \
    "    return \"PROXY @INTERFACE@:@PORT@;DIRECT\";\n" \
    "}\n"

// Carries its own style tags, so it is meant to be inserted into the head of a page and would not
// work as a linked style sheet, despite the name of its row. The class names are shared with
// markup elsewhere: "header" and "centerdialog" with the page frame, "tooltiptitle",
// "tooltipcontent" and the ToolTip id with PAGE_TOOLTIP. Rename them in both places. The absolute
// position of ToolTip is what lets the script's left and top values take effect. A rule such as
// @media would bring in the at sign these texts avoid.
#define PAGE_INTERFACE_CSS                                                                          \
    "<style type=\"text/css\">\n"                                                                   \
    "body, td, th, input, select, textarea, p, div { font-family: Tahoma, Arial, sans-serif, "     \
    "Helvetica, Verdana; font-size: 11px; }\n"                                                      \
    "a { color: #006699; }\n"                                                                       \
    ".header { background-color: #006699; color: #ffffff; }\n"                                      \
    ".topmenu { background-color: #e0e8f0; border-bottom: 1px solid #006699; }\n"                  \
    ".menu { background-color: #f0f4f8; }\n"                                                        \
    ".listeven { background-color: #ffffff; }\n"                                                    \
    ".listodd { background-color: #eef2f6; }\n"                                                     \
    ".entryfieldeven { background-color: #ffffff; }\n"                                              \
    ".entryfieldodd { background-color: #eef2f6; }\n"                                               \
    ".listhead { background-color: #006699; color: #ffffff; font-weight: bold; }\n"                 \
    ".listhead1 { background-color: #3388bb; color: #ffffff; font-weight: bold; }\n"                \
    ".list { border: 1px solid #006699; }\n"                                                        \
    ".entrydialog { border: 1px solid #006699; background-color: #f8f8f8; }\n"                      \
    ".entrydialoghead { background-color: #006699; color: #ffffff; font-weight: bold; }\n"          \
    ".entrydialogfoot { background-color: #e0e8f0; }\n"                                             \
    ".entryeditdialog { border: 1px solid #006699; background-color: #ffffff; }\n"                  \
    ".entryeditdialoghead { background-color: #006699; color: #ffffff; font-weight: bold; }\n"      \
    ".entryeditdialogfoot { background-color: #e0e8f0; }\n"                                         \
    ".sectiondesc { color: #333333; font-style: italic; }\n"                                        \
    ".subsectionheader { background-color: #3388bb; color: #ffffff; font-weight: bold; }\n"         \
    ".dialoghead { background-color: #006699; color: #ffffff; font-weight: bold; }\n"               \
    ".checklist { border: 1px solid #cccccc; }\n"                                                   \
    ".bigdialog { border: 1px solid #006699; width: 90%; }\n"                                       \
    ".smalldialog { border: 1px solid #006699; width: 40%; }\n"                                     \
    ".dialog { border: 1px solid #006699; }\n"                                                      \
    ".centerdialog { border: 1px solid #006699; background-color: #f8f8f8; text-align: center; }\n" \
    ".dialogfoot { background-color: #e0e8f0; }\n"                                                  \
    ".tooltiptitle { background-color: #006699; color: #ffffff; font-weight: bold; }\n"             \
    ".tooltipcontent { background-color: #ffffee; color: #000000; }\n"                              \
    ".ftphead { background-color: #006699; color: #ffffff; font-weight: bold; }\n"                  \
    ".diffadded { background-color: #ddffdd; }\n"                                                   \
    ".diffremoved { background-color: #ffdddd; }\n"                                                 \
    ".diffline { background-color: #eeeeee; color: #666666; }\n"                                   \
    ".nav { background-color: #f0f4f8; }\n"                                                         \
    ".warning { color: #cc0000; font-weight: bold; }\n"                                             \
    ".tblcomment { color: #666666; }\n"                                                             \
    ".tab { border: 1px solid #006699; border-bottom: none; padding: 2px 8px; }\n"                  \
    ".tabs { border-bottom: 1px solid #006699; }\n"                                                 \
    ".topline { border-top: 1px solid #006699; }\n"                                                 \
    "#ToolTip { position: absolute; visibility: hidden; z-index: 10; width: 250px; }\n"             \
    "</style>\n"

// The page has to supply an element with the id ToolTip; without it these functions show nothing.
// EnterContent only fills the box and Activate only sets the flag: the box appears at the next
// mouse move, through overhere, and stays until deActivate hides it. Title and content are
// assigned as HTML, so plain text has to be escaped beforehand. Where pageX is missing, the scroll
// offset is added: clientX 100 with a scroll of 50 gives 150, and the box goes to 162, beside the
// pointer instead of under it. A later assignment to document.onmousemove would replace this
// handler.
#define PAGE_TOOLTIP                                                                        \
    "<script type=\"text/javascript\">\n"                                                   \
    "var tooltipActive = false;\n"                                                          \
    "function EnterContent(TTitle, TContent) {\n"                                           \
    "  var box = document.getElementById('ToolTip');\n"                                     \
    "  if (!box) return;\n"                                                                 \
    "  box.innerHTML = '<table width=\"250\" cellspacing=\"0\" cellpadding=\"2\">' +\n"     \
    "    '<tr><td class=\"tooltiptitle\">' + TTitle + '</td></tr>' +\n"                     \
    "    '<tr><td class=\"tooltipcontent\">' + TContent + '</td></tr></table>';\n"          \
    "}\n"                                                                                   \
    "function Activate() { tooltipActive = true; }\n"                                       \
    "function deActivate() {\n"                                                             \
    "  tooltipActive = false;\n"                                                            \
    "  var box = document.getElementById('ToolTip');\n"                                     \
    "  if (box) box.style.visibility = 'hidden';\n"                                         \
    "}\n"                                                                                   \
    "function overhere(e) {\n"                                                              \
    "  var box = document.getElementById('ToolTip');\n"                                     \
    "  if (!box || !tooltipActive) return;\n"                                               \
    "  e = e || window.event;\n"                                                            \
    "  var x = e.pageX !== undefined ? e.pageX : e.clientX + document.body.scrollLeft;\n"   \
    "  var y = e.pageY !== undefined ? e.pageY : e.clientY + document.body.scrollTop;\n"    \
    "  box.style.left = (x + 12) + 'px';\n"                                                 \
    "  box.style.top = (y + 12) + 'px';\n"                                                  \
    "  box.style.visibility = 'visible';\n"                                                 \
    "}\n"                                                                                   \
    "document.onmousemove = overhere;\n"                                                    \
    "</script>\n"

// The image arrays hold unsigned char while a row's content is const char*, hence the cast. The
// result is a bare pointer without a length, so each image row takes sizeof of the array itself;
// sizeof of this expression would give the size of a pointer.
#define IMAGE(array) reinterpret_cast<const char*>(array)

}  // namespace

// Each row gives a name, the content, its MIME type, a size and a flag. Size -1 means
// zero-terminated text to be measured by page_size; images need their real size, since binary data
// may hold zero bytes and has no terminator. The rows whose text names request variables, such as
// @URL@, carry flag 1, while images, style sheet and tooltip script carry 0. Names must differ by
// more than case, as page_find returns the first match. New rows go before the null row, which
// ends the search.
const BUILTIN_PAGE PAGES[] = {
    {"htmlheader", PAGE_HTMLHEADER, "text/plain", -1, 1},
    {"unknown", PAGE_FRAME("Error", "Error"), "text/html", -1, 1},
    {"badrequest", PAGE_SIMPLE("Bad Request"), "text/html", -1, 1},
    {"badresponse", PAGE_SIMPLE("Bad Response"), "text/html", -1, 1},
    {"nodns", PAGE_FRAME("DNS Lookup failed", "DNS Lookup for @HTTP_HOST@ failed"), "text/html", -1, 1},
    {"nofile", PAGE_FRAME("File not found", "@HTTP_FILE@ not found"), "text/html", -1, 1},
    {"nocache", PAGE_FRAME("Cache file not found", "@URL@ not found"), "text/html", -1, 1},
    {"noconnect", PAGE_FRAME("Connection failed", "Connection to @HTTP_HOST@:@HTTP_PORT@ failed"), "text/html",
     -1, 1},
    {"blocked", PAGE_FRAME("Page Blocked", "@URL@ is blocked"), "text/html", -1, 1},
    {"blacklisted", PAGE_FRAME("Page blacklisted", "@URL@ is in the blacklisted @CATEGORY@ category"),
     "text/html", -1, 1},
    {"virus",
     PAGE_FRAME("Virus", "@AVSCANNER@ detected:<font color=\"red\"> @VIRUSNAME@ </font><br>in<br> @URL@ "),
     "text/html", -1, 1},
    {"badprotocol", PAGE_SIMPLE("Protocol not implemented"), "text/html", -1, 1},
    {"noaccess", PAGE_SIMPLE("Access denied"), "text/html", -1, 1},
    {"badauth", PAGE_BADAUTH, "text/html", -1, 1},
    {"downloadlimit",
     PAGE_FRAME("Download transfer limit exceeded",
                "You have exceeded your download limit of @DOWNLOADLIMIT@ bytes"),
     "text/html", -1, 1},
    {"uploadlimit",
     PAGE_FRAME("Upload transfer limit exceeded", "You have exceeded your upload limit of @UPLOADLIMIT@ bytes"),
     "text/html", -1, 1},
    {"maxrequests", PAGE_SIMPLE("Request limit exceeded"), "text/html", -1, 1},
    {"pixsieve",
     PAGE_FRAME("Possible pornographic image",
                "Possible porn detected, scored @IMAGESCORE@ with a threshold of @IMAGETHRESHOLD@"),
     "text/html", -1, 1},
    {"downloading",
     "<meta http-equiv=\"refresh\" content=\"1;URL=@URL@\">\n" PAGE_FRAME(
         "Download in progress", "Transferred @TRANSFERRED@ of @SIZE@ bytes"),
     "text/html", -1, 1},
    {"proxy.pac", PAGE_PROXY_PAC, "application/x-ns-proxy-autoconfig", -1, 1},
    {"interfacehead", PAGE_INTERFACEHEAD, "text/plain", -1, 1},
    {"tinygif", IMAGE(page_tinygif), "image/gif", (int32_t)sizeof(page_tinygif), 0},
    {"logo1", IMAGE(page_logo1), "image/gif", (int32_t)sizeof(page_logo1), 0},
    {"logo", IMAGE(page_logo), "image/gif", (int32_t)sizeof(page_logo), 0},
    {"checkeredgif", IMAGE(page_checkeredgif), "image/gif", (int32_t)sizeof(page_checkeredgif), 0},
    {"tinyswf", IMAGE(page_tinyswf), "application/x-shockwave", (int32_t)sizeof(page_tinyswf), 0},
    {"empty", "", "text/plain", 0, 0},
    {"uparrow", IMAGE(page_uparrow), "image/gif", (int32_t)sizeof(page_uparrow), 0},
    {"downarrow", IMAGE(page_downarrow), "image/gif", (int32_t)sizeof(page_downarrow), 0},
    {"interface.css", PAGE_INTERFACE_CSS, "text/plain", -1, 0},
    {"tooltip", PAGE_TOOLTIP, "text/plain", -1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// Searches the table from the top, ignoring case, so "Proxy.PAC" finds "proxy.pac". The result
// points into the static table: it stays valid for the life of the program and must not be freed.
const BUILTIN_PAGE* page_find(const char* name) {
    // A null name gets the same answer as a name not in the table; strcasecmp must not be given a
    // null pointer.
    if (!name) return nullptr;
    // The loop tests the name before comparing it, so the closing row's null never reaches
    // strcasecmp.
    for (const BUILTIN_PAGE* page = PAGES; page->name; page++)
        if (strcasecmp(page->name, name) == 0) return page;
    // The row called "unknown" is not substituted here: it is found only by that name. Callers
    // have to check for null before they pass the result to page_size.
    return nullptr;
}

// Bytes of the stored content, without the terminator. For a text with variables this is the
// length before expansion, which can differ from what is finally sent. The page must not be null.
uint32_t page_size(const BUILTIN_PAGE* page) {
    // The sign is tested before the cast, because -1 turned into uint32_t would be 4294967295.
    // Zero counts as a real size, so "empty" gives 0 without being measured, and "tinygif" gives
    // its array size, 43. Text is measured again on each call.
    return page->size < 0 ? (uint32_t)strlen(page->content) : (uint32_t)page->size;
}
