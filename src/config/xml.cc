// The configuration cursor and the description's text rules over TinyXML.
#include "xml.h"
#include "fatal.h"
#include <algorithm>
#include <cstring>
#include <strings.h>

// Finds a section's element in the configuration document, reads values below it, and writes
// values so that they survive being read again. Both XmlElement constructors go through
// section_select, so a missing section throws, while a missing entry only leaves the cursor's node
// null, which next and string_read accept. When a document is written, XmlValueText::Print passes
// each value not marked as CDATA through xml_value_written.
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
    // The static_cast picks the const overload; without it this function would call itself without
    // end. The const_cast gives back only the mutability the caller's document already had.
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
    // Siblings with another tag are skipped, so entries of different kinds may be mixed within a
    // section. Once the node is null, further calls keep returning false.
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
    // An element without the attribute counts as switched on; only a value other than true or
    // false, in either case of letters, is an error.
    if (!active || strcasecmp(active, "true") == 0) return true;
    if (strcasecmp(active, "false") == 0) return false;
    throw ConfigError();
}

const char* xml_text(const TiXmlElement* element) {
    const TiXmlNode* first = element->FirstChild();
    return first ? first->Value() : nullptr;
}

// The output text is assigned only for XML_TEXT; in the other two states the caller's string keeps
// what it held.
XmlTextState xml_child_text(const TiXmlElement* parent, const char* tag, std::string* text) {
    const TiXmlElement* child = parent->FirstChildElement(tag);
    if (!child) return XML_MISSING;
    const char* value = xml_text(child);
    if (!value) return XML_EMPTY;
    *text = value;
    return XML_TEXT;
}

namespace {

bool white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A space that condensing would drop (leading or trailing) or merge into
// the white space before it.
bool space_condensed(const std::string& value, size_t at) {
    if (value[at] != ' ') return false;
    // Looks at the original value, not at what has been written so far: in "a  b" the first space
    // follows a letter and stays literal, the second follows a space and counts as condensed.
    return at == 0 || at + 1 == value.size() || white_space(value[at - 1]);
}

// A value of white space alone, which the reader keeps only as CDATA.
bool blank(const std::string& value) { return !value.empty() && std::all_of(value.begin(), value.end(), white_space); }

bool control_kept(unsigned char c) { return c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string xml_value_refusal(const std::string& utf8) {
    if (utf8.find('\0') != std::string::npos) return "text without NUL characters";
    // The bytes are taken as unsigned: where char is signed, the bytes of multi-byte UTF-8
    // characters would be negative and fall below 32.
    for (unsigned char c : utf8)
        if (c < 32 && !control_kept(c)) return "text without control characters other than tab and line breaks";
    if (utf8.find("\xEF\xBF\xBE") != std::string::npos || utf8.find("\xEF\xBF\xBF") != std::string::npos)
        return "text without the characters U+FFFE and U+FFFF";
    if (utf8.compare(0, 3, "\xEF\xBB\xBF") == 0) return "text that does not start with U+FEFF";
    // A carriage return beside other text is no obstacle, since xml_value_written puts it down as
    // a reference; only a blank value goes down as CDATA, where no reference can stand.
    if (blank(utf8) && utf8.find('\r') != std::string::npos)
        return "text with more than white space when it holds a carriage return";
    return "";
}

std::string xml_value_written(const std::string& value) {
    // The reader drops a text that is white space alone, references and
    // all, but keeps a CDATA section as it stands.
    if (blank(value)) return "<![CDATA[" + value + "]]>";
    // For example, " a  b" becomes "&#x20;a &#x20;b": the leading space and the second of the pair
    // are written as references, the single space after the letter as itself.
    std::string written;
    written.reserve(value.size() + 16);
    for (size_t at = 0; at < value.size(); at++) {
        unsigned char c = value[at];
        switch (c) {
        case '&': written += "&amp;"; continue;
        case '<': written += "&lt;"; continue;
        case '>': written += "&gt;"; continue;
        case '"': written += "&quot;"; continue;
        case '\'': written += "&apos;"; continue;
        default: break;
        }
        if (c < 32 || space_condensed(value, at)) {
            // Only values up to 32 get here, so two hex digits are enough: "&#x20;" takes six
            // characters and the terminator, within the eight bytes.
            char reference[8];
            snprintf(reference, sizeof reference, "&#x%02X;", c);
            written += reference;
        } else {
            written += char(c);
        }
    }
    return written;
}

void XmlValueText::Print(FILE* file, int depth) const {
    // Text marked as CDATA is left to TinyXML, since references inside such a section would be
    // read back literally.
    if (CDATA()) return TiXmlText::Print(file, depth);
    fputs(xml_value_written(ValueStr()).c_str(), file);
}

TextEncoding xml_declared_encoding(const TiXmlDocument& document) {
    for (const TiXmlNode* node = document.FirstChild(); node; node = node->NextSibling()) {
        const TiXmlDeclaration* declaration = node->ToDeclaration();
        if (!declaration) continue;
        const char* name = declaration->Encoding();
        for (const char* latin1 : {"ISO-8859-1", "ISO_8859-1", "ISO8859-1", "latin1", "l1"})
            if (strcasecmp(name, latin1) == 0) return TEXT_LATIN1;
        for (const char* windows : {"windows-1252", "cp1252"})
            if (strcasecmp(name, windows) == 0) return TEXT_WINDOWS_1252;
        // Returning here, still inside the loop, is what makes the first declaration decide: an
        // encoding not listed above ends the search, and later declarations are not looked at.
        return TEXT_AS_IS;
    }
    return TEXT_AS_IS;
}

const char* text_encoding_name(TextEncoding encoding) {
    switch (encoding) {
    case TEXT_LATIN1: return "ISO-8859-1";
    case TEXT_WINDOWS_1252: return "windows-1252";
    default: return "UTF-8";
    }
}
