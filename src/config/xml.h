// Reading the two XML files: the read cursor over the configuration document,
// the lookup of a section's element, and the text rules of the
// section-description file.
#ifndef QUORVANEL_XML_H
#define QUORVANEL_XML_H
#include "config_error.h"
#include "utf8.h"
#include <cstdio>
#include <string>
#include <tinyxml.h>

// Root element of the configuration document.
#define CONFIG_ROOT "quorvanel"

// The element of section `name` below the root; throws ConfigError when the
// document has none. A document without the root is a broken invariant.
TiXmlElement* section_select(TiXmlDocument* document, const std::string& name);
const TiXmlElement* section_select(const TiXmlDocument* document, const std::string& name);

// The root of a configuration document, or NULL.
const TiXmlElement* config_root(const TiXmlDocument* document);

// Read cursor: a section's element, or one entry element of it at a time.
class XmlElement {
public:
    const TiXmlElement* node = nullptr;  // NULL when there is none
    std::string section;
    std::string element;  // entry tag; empty for the section-level cursor

    // Section-level cursor; the ConfigError of a missing section passes out.
    XmlElement(const TiXmlDocument* document, const std::string& section_name);
    // Cursor on the first entry element named `element_name`.
    XmlElement(const TiXmlDocument* document, const std::string& section_name, const std::string& element_name);

    bool full() const { return node != nullptr; }
    bool next();  // the next entry element with the same tag
    // Text of the child element `field`; empty when missing or empty.
    std::string string_read(const std::string& field) const;
    // The "active" switch of the child element `field`; throws ConfigError
    // when the element is missing or the attribute is neither true nor false.
    bool check_active(const std::string& field) const;
    std::string section_get() const { return section; }
    std::string element_get() const { return element; }
};

// The text node of a configuration value. The reader condenses literal white
// space, so the writer puts down each space it would drop or merge (the
// leading and the trailing one, and each after another white-space
// character) as a character reference, as it puts down every character below
// 32: references are left alone by condensing, and the value reads back as
// it was. Only the document's own writer (TiXmlDocument::SaveFile and Print)
// writes it so; TiXmlPrinter would not.
class XmlValueText : public TiXmlText {
public:
    explicit XmlValueText(const std::string& value) : TiXmlText(value) {}
    void Print(FILE* file, int depth) const override;
    TiXmlNode* Clone() const override { return new XmlValueText(ValueStr()); }
};
// What the writer puts down for a value: markup characters and those below
// 32 as TinyXML writes them, and the spaces that need it as "&#x20;"; a
// value of white space alone, which the reader would drop as a blank text,
// as a CDATA section (whose carriage returns a file's reading turns into
// line feeds, as it does every line end).
std::string xml_value_written(const std::string& value);

// What a value, given as its characters in UTF-8, must be for the file to
// carry it so that any XML 1.0 reader, ours included, reads it back as it is;
// empty when the file carries it. A refusal says "<label> must be " and this:
// "text without NUL characters" (our reader's text ends at one), "text
// without control characters other than tab and line breaks" (XML has no
// character for them, not even as a reference), "text without the
// characters U+FFFE and U+FFFF" (nor for these), "text that does not start
// with U+FEFF" (our reader drops it as a byte-order mark) or "text with more
// than white space when it holds a carriage return" (such a value goes down
// as CDATA, whose CR the file's reading makes a LF). The web interface's
// forms and a save's read-back both ask it.
std::string xml_value_refusal(const std::string& utf8);

// The encoding the document's declaration gives its texts (the first
// declaration decides, as it does for the parser): Latin-1 or windows-1252,
// which the parser reads byte by byte, else TEXT_AS_IS.
TextEncoding xml_declared_encoding(const TiXmlDocument& document);
// The name a refusal gives the encoding.
const char* text_encoding_name(TextEncoding encoding);

// Text of an element: the value of its first child node; NULL without one.
const char* xml_text(const TiXmlElement* element);

// What a description element offers: missing, present without text, or text.
enum XmlTextState { XML_MISSING, XML_EMPTY, XML_TEXT };
XmlTextState xml_child_text(const TiXmlElement* parent, const char* tag, std::string* text);

#endif
