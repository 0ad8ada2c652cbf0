// Small pieces every page of the web interface writes: text escaped for
// HTML, the alternating classes of list rows, and a form argument read as a
// text.
#ifndef QUORVANEL_INTERFACE_HTML_H
#define QUORVANEL_INTERFACE_HTML_H
#include <initializer_list>
#include <string>

class CGIMap;
class Filebuf;

// The text escaped with string_to_html and the flags given; NULL reads as
// empty. Whatever a client, a server or a file chose goes through this (or
// template_html_escape inside attribute values) before it reaches a page.
std::string interface_html(const char* text, int flags = 0);
inline std::string interface_html(const std::string& text, int flags = 0) {
    return interface_html(text.c_str(), flags);
}
// "listeven" for row 0, then "listodd", "listeven", ...
const char* interface_row_class(int row);
// Appends a text whole: a formatted append stops at 16 KiB, and an escaped
// header or URL can be longer.
void interface_add(Filebuf* page, const std::string& text);
// One list row of class interface_row_class(row) whose cells hold the texts
// given, which the caller has escaped already.
void interface_list_row(Filebuf* page, int row, std::initializer_list<std::string> cells);
// The form's value of `name`, empty when absent.
std::string interface_form_text(const CGIMap& form, const char* name);

#endif
