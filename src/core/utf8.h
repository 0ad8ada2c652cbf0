// UTF-8 as the web interface's pages and forms use it: whether a text is
// well-formed, and a text of unknown encoding shown in UTF-8.
#ifndef QUORVANEL_UTF8_H
#define QUORVANEL_UTF8_H
#include <string>

// Whether the text is well-formed UTF-8 (RFC 3629): no lone or missing
// continuation byte, no over-long form, no surrogate, nothing past U+10FFFF.
bool utf8_valid(const std::string& text);
// The text read as Latin-1 (ISO 8859-1), written in UTF-8: every byte above
// 127 becomes the character of its value.
std::string utf8_from_latin1(const std::string& text);
// The text itself when it is UTF-8, else read as Latin-1: what a page in
// UTF-8 shows of a value written by hand in either.
std::string utf8_or_latin1(const std::string& text);

#endif
