// Reading the two XML files: the read cursor over the configuration document,
// the lookup of a section's element, and the text rules of the
// section-description file.
#ifndef QUORVANEL_XML_H
#define QUORVANEL_XML_H
#include "config_error.h"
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

// Text of an element: the value of its first child node; NULL without one.
const char* xml_text(const TiXmlElement* element);

// What a description element offers: missing, present without text, or text.
enum XmlTextState { XML_MISSING, XML_EMPTY, XML_TEXT };
XmlTextState xml_child_text(const TiXmlElement* parent, const char* tag, std::string* text);

#endif
