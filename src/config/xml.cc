// The configuration cursor and the description's text rules over TinyXML.
#include "xml.h"
#include "fatal.h"
#include <strings.h>

const TiXmlElement* config_root(const TiXmlDocument* document) {
    return document ? document->FirstChildElement(CONFIG_ROOT) : nullptr;
}

const TiXmlElement* section_select(const TiXmlDocument* document, const std::string& name) {
    const TiXmlElement* root = config_root(document);
    FATAL_ASSERT(root != nullptr, "section_select");
    const TiXmlElement* element = root->FirstChildElement(name.c_str());
    if (!element) throw ConfigError();
    return element;
}

TiXmlElement* section_select(TiXmlDocument* document, const std::string& name) {
    return const_cast<TiXmlElement*>(section_select(static_cast<const TiXmlDocument*>(document), name));
}

XmlElement::XmlElement(const TiXmlDocument* document, const std::string& section_name)
    : node(section_select(document, section_name)), section(section_name) {}

XmlElement::XmlElement(const TiXmlDocument* document, const std::string& section_name,
                       const std::string& element_name)
    : section(section_name), element(element_name) {
    node = section_select(document, section_name)->FirstChildElement(element_name.c_str());
}

bool XmlElement::next() {
    if (node) node = node->NextSiblingElement(element.c_str());
    return node != nullptr;
}

std::string XmlElement::string_read(const std::string& field) const {
    const TiXmlElement* child = node ? node->FirstChildElement(field.c_str()) : nullptr;
    const char* text = child ? xml_text(child) : nullptr;
    return text ? text : "";
}

bool XmlElement::check_active(const std::string& field) const {
    const TiXmlElement* child = node ? node->FirstChildElement(field.c_str()) : nullptr;
    if (!child) throw ConfigError();
    const char* active = child->Attribute("active");
    if (!active || strcasecmp(active, "true") == 0) return true;
    if (strcasecmp(active, "false") == 0) return false;
    throw ConfigError();
}

const char* xml_text(const TiXmlElement* element) {
    const TiXmlNode* first = element->FirstChild();
    return first ? first->Value() : nullptr;
}

XmlTextState xml_child_text(const TiXmlElement* parent, const char* tag, std::string* text) {
    const TiXmlElement* child = parent->FirstChildElement(tag);
    if (!child) return XML_MISSING;
    const char* value = xml_text(child);
    if (!value) return XML_EMPTY;
    *text = value;
    return XML_TEXT;
}
