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

// How the stored texts of a configuration file are encoded: as they come
// (UTF-8, or whatever was written by hand), or one byte per character in a
// declared Latin-1 or windows-1252.
enum TextEncoding { TEXT_AS_IS, TEXT_LATIN1, TEXT_WINDOWS_1252 };
// The stored text in UTF-8; TEXT_AS_IS shows it as utf8_or_latin1 does.
std::string utf8_from_encoding(const std::string& text, TextEncoding encoding);
// The UTF-8 text in the encoding; false when it is not UTF-8 or holds a
// character the encoding has no byte for. TEXT_AS_IS copies it.
bool utf8_to_encoding(const std::string& utf8, TextEncoding encoding, std::string* out);

#endif
