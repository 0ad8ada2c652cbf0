// Reading an XML document from text or a file with its nesting bounded.
// TinyXML reads each nested element by recursion, so a document nested deep
// enough runs the reading thread off its stack; every document the program
// reads from a file, a URL, a master or a scanner goes through here and is
// refused unparsed when it nests deeper than any real one.
#ifndef QUORVANEL_XML_READ_H
#define QUORVANEL_XML_READ_H
#include <cstdio>
#include <string>
#include <tinyxml.h>

// The deepest element nesting a document may have (the root element is
// level 1). The shipped files nest 6 levels deep at most; at this bound the
// parser's recursion needs well under a tenth of a worker's stack.
constexpr int XML_DEPTH_MAX = 256;

// The deepest element nesting of `text` as TinyXML reads it, counted without
// recursion and with TinyXML's own lexing, so that comments, CDATA,
// declarations, attribute values and entities hide from the count exactly
// what they hide from the parser. Counting stops once past `bound`.
int xml_depth(const char* text, int bound);

// Whether every declaration in the document has the form XML gives it
// (version "1." and digits, an encoding name, standalone "yes" or "no"). The
// parser takes any text there, and writes it back as it came, so that the
// written document may read without its root.
bool xml_declarations_sound(const TiXmlDocument& document);

// TiXmlDocument::Parse, refusing a text nested deeper than XML_DEPTH_MAX
// before the parser sees it, and one whose declaration is not sound after.
// Whether the document parsed; otherwise *error (when given) says why, in
// the parser's words.
bool xml_parse(TiXmlDocument* document, const char* text, std::string* error);
// TiXmlDocument::LoadFile for an open file or a path, with the same bound:
// the whole file is read and its line ends made plain as LoadFile does, so
// the text counted is the text parsed.
bool xml_load(TiXmlDocument* document, FILE* file, std::string* error);
bool xml_load(TiXmlDocument* document, const char* path, std::string* error);

#endif
