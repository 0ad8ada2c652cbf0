// The nesting bound in front of the XML parser. The count walks the text the
// way TinyXML's document, element and content readers do, with a stack of
// its own in place of their recursion; every other step (white space, names,
// attributes, text with its entities and multi-byte characters, comments,
// CDATA, declarations, unknown tags) is TinyXML's own, called on a scratch
// node, so the count cannot be led astray by a text the parser reads
// differently.
#include "xml_read.h"
#include <algorithm>
#include <set>
#include <vector>

namespace {

// TinyXML's lexing helpers, which it keeps for its node classes.
struct TinyLexer : public TiXmlBase {
    using TiXmlBase::IsAlpha;
    using TiXmlBase::ReadName;
    using TiXmlBase::SkipWhiteSpace;
    using TiXmlBase::StringEqual;
};

enum class Node { none, declaration, comment, cdata, unknown, element };

// What the node at p is, by TiXmlNode::Identify's tests in its order.
Node node_kind(const char* p, TiXmlEncoding encoding) {
    p = TinyLexer::SkipWhiteSpace(p, encoding);
    if (!p || !*p || *p != '<') return Node::none;
    if (TinyLexer::StringEqual(p, "<?xml", true, encoding)) return Node::declaration;
    if (TinyLexer::StringEqual(p, "<!--", false, encoding)) return Node::comment;
    if (TinyLexer::StringEqual(p, "<![CDATA[", false, encoding)) return Node::cdata;
    if (TinyLexer::StringEqual(p, "<!", false, encoding)) return Node::unknown;
    if (TinyLexer::IsAlpha(static_cast<unsigned char>(p[1]), encoding) || p[1] == '_') return Node::element;
    return Node::unknown;
}

// Reads a node that holds no elements with TinyXML's own reader; the end of
// it, or NULL where the parser fails. A declaration's encoding goes to
// *declared.
const char* leaf_read(Node kind, const char* p, TiXmlEncoding encoding, std::string* declared) {
    switch (kind) {
    case Node::declaration: {
        TiXmlDeclaration declaration;
        p = declaration.Parse(p, nullptr, encoding);
        if (declared) *declared = declaration.Encoding();
        return p;
    }
    case Node::comment: {
        TiXmlComment comment;
        return comment.Parse(p, nullptr, encoding);
    }
    case Node::cdata: {
        TiXmlText text("");
        text.SetCDATA(true);
        return text.Parse(p, nullptr, encoding);
    }
    default: {
        TiXmlUnknown unknown;
        return unknown.Parse(p, nullptr, encoding);
    }
    }
}

// An element's start tag, as TiXmlElement::Parse reads it up to its ">" or
// "/>": the position after it, or NULL where the parser fails. *end_tag is
// the "</name" that must close it.
const char* start_tag_read(const char* p, TiXmlEncoding encoding, bool* empty, std::string* end_tag) {
    p = TinyLexer::SkipWhiteSpace(p, encoding);
    if (!p || *p != '<') return nullptr;
    p = TinyLexer::SkipWhiteSpace(p + 1, encoding);
    std::string name;
    p = TinyLexer::ReadName(p, &name, encoding);
    if (!p || !*p) return nullptr;
    *end_tag = "</" + name;
    std::set<std::string> attributes;  // the parser refuses one named twice
    for (;;) {
        p = TinyLexer::SkipWhiteSpace(p, encoding);
        if (!p || !*p) return nullptr;
        if (*p == '/') {
            *empty = true;
            return p[1] == '>' ? p + 2 : nullptr;
        }
        if (*p == '>') {
            *empty = false;
            return p + 1;
        }
        TiXmlAttribute attribute;
        p = attribute.Parse(p, nullptr, encoding);
        if (!p || !*p || !attributes.insert(attribute.Name()).second) return nullptr;
    }
}

// One element and all it holds, from its start tag: the position after its
// end tag, or NULL where the parser fails or the nesting passes `bound`.
// *deepest grows to the deepest level seen, the element itself being 1.
const char* element_read(const char* p, TiXmlEncoding encoding, int bound, int* deepest) {
    std::vector<std::string> open;  // end tags of the elements being read, innermost last
    for (;;) {
        // The parser counts an element from its start tag on, read or not.
        int level = static_cast<int>(open.size()) + 1;
        if (level > *deepest) *deepest = level;
        if (*deepest > bound) return nullptr;
        bool empty = false;
        std::string end_tag;
        p = start_tag_read(p, encoding, &empty, &end_tag);
        if (!p) return nullptr;
        if (!empty) open.push_back(end_tag);
        else if (open.empty()) return p;
        // The content of the innermost open element (TiXmlElement::ReadValue),
        // until a child element or its end tag.
        for (;;) {
            const char* with_space = p;
            p = TinyLexer::SkipWhiteSpace(p, encoding);
            bool child = false;
            while (p && *p) {
                if (*p != '<') {
                    TiXmlText text("");
                    p = text.Parse(TiXmlBase::IsWhiteSpaceCondensed() ? p : with_space, nullptr, encoding);
                } else if (TinyLexer::StringEqual(p, "</", false, encoding)) {
                    break;
                } else {
                    Node kind = node_kind(p, encoding);
                    if (kind == Node::element) {
                        child = true;
                        break;
                    }
                    p = leaf_read(kind, p, encoding, nullptr);
                }
                with_space = p;
                p = TinyLexer::SkipWhiteSpace(p, encoding);
            }
            if (child) break;
            if (!p || !*p) return nullptr;
            const std::string& end_tag_open = open.back();
            if (!TinyLexer::StringEqual(p, end_tag_open.c_str(), false, encoding)) return nullptr;
            p = TinyLexer::SkipWhiteSpace(p + end_tag_open.size(), encoding);
            if (!p || *p != '>') return nullptr;
            ++p;
            open.pop_back();
            if (open.empty()) return p;
        }
    }
}

// The encoding a declaration at the top switches the parser to, as
// TiXmlDocument::Parse decides it.
TiXmlEncoding declared_encoding(const std::string& declared) {
    const char* text = declared.c_str();
    if (!*text || TinyLexer::StringEqual(text, "UTF-8", true, TIXML_ENCODING_UNKNOWN) ||
        TinyLexer::StringEqual(text, "UTF8", true, TIXML_ENCODING_UNKNOWN))
        return TIXML_ENCODING_UTF8;
    return TIXML_ENCODING_LEGACY;
}

std::string too_deep() { return "Error document nested deeper than " + std::to_string(XML_DEPTH_MAX) + " elements"; }

// Leaves the document as the parser leaves one it cannot read: no content,
// the error `code` set. False, with `text`, or else the error's own text,
// in `error`.
bool refused(TiXmlDocument* document, int code, std::string* error, const char* text = nullptr) {
    document->Clear();
    document->SetError(code, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
    if (error) *error = text ? text : document->ErrorDesc();
    return false;
}

// The text TiXmlDocument::LoadFile hands its parser: the file up to its
// first zero byte, each CR LF and each lone CR made a LF.
bool file_text(FILE* file, std::string* text) {
    std::string raw;
    char block[65536];
    size_t got;
    while ((got = fread(block, 1, sizeof block, file)) > 0) raw.append(block, got);
    if (ferror(file)) return false;
    raw.resize(raw.find('\0') == std::string::npos ? raw.size() : raw.find('\0'));
    text->clear();
    text->reserve(raw.size());
    for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] != '\r') {
            *text += raw[i];
            continue;
        }
        *text += '\n';
        if (i + 1 < raw.size() && raw[i + 1] == '\n') i++;
    }
    return true;
}

}  // namespace

int xml_depth(const char* text, int bound) {
    if (!text || !*text) return 0;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    // The parser takes a leading byte-order mark as a promise of UTF-8.
    TiXmlEncoding encoding = TIXML_ENCODING_UNKNOWN;
    if (bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) encoding = TIXML_ENCODING_UTF8;
    int deepest = 0;
    const char* p = TinyLexer::SkipWhiteSpace(text, encoding);
    while (p && *p) {
        Node kind = node_kind(p, encoding);
        if (kind == Node::none) break;
        if (kind == Node::element) {
            p = element_read(p, encoding, bound, &deepest);
        } else {
            std::string declared;
            p = leaf_read(kind, p, encoding, &declared);
            if (kind == Node::declaration && encoding == TIXML_ENCODING_UNKNOWN)
                encoding = declared_encoding(declared);
        }
        p = TinyLexer::SkipWhiteSpace(p, encoding);
    }
    return deepest;
}

namespace {

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// VersionNum: "1." and digits.
bool version_sound(const std::string& version) {
    if (version.size() < 3 || version.compare(0, 2, "1.") != 0) return false;
    return std::all_of(version.begin() + 2, version.end(), digit);
}

// EncName: a letter, then letters, digits, '.', '_' and '-'.
bool encoding_sound(const std::string& encoding) {
    if (encoding.empty()) return true;
    if (!letter(encoding[0])) return false;
    return std::all_of(encoding.begin(), encoding.end(),
                       [](char c) { return letter(c) || digit(c) || c == '.' || c == '_' || c == '-'; });
}

bool declaration_sound(const TiXmlDeclaration& declaration) {
    std::string standalone = declaration.Standalone();
    return version_sound(declaration.Version()) && encoding_sound(declaration.Encoding()) &&
           (standalone.empty() || standalone == "yes" || standalone == "no");
}

}  // namespace

bool xml_declarations_sound(const TiXmlDocument& document) {
    // The parser takes a declaration inside an element too; walked without
    // recursion, as the tree may nest XML_DEPTH_MAX deep.
    std::vector<const TiXmlNode*> pending{&document};
    while (!pending.empty()) {
        const TiXmlNode* node = pending.back();
        pending.pop_back();
        const TiXmlDeclaration* declaration = node->ToDeclaration();
        if (declaration && !declaration_sound(*declaration)) return false;
        for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) pending.push_back(child);
    }
    return true;
}

bool xml_parse(TiXmlDocument* document, const char* text, std::string* error) {
    // A multi-byte lead byte makes the parser step over up to three bytes
    // unlooked-at, past the text's end when it is one of the last: the copy
    // it reads ends in enough zero bytes that every step lands on one.
    std::string padded(text ? text : "");
    padded.append(4, '\0');
    text = padded.c_str();
    if (xml_depth(text, XML_DEPTH_MAX) > XML_DEPTH_MAX)
        return refused(document, TiXmlBase::TIXML_ERROR_PARSING_ELEMENT, error, too_deep().c_str());
    document->Parse(text);
    if (!document->Error() && !xml_declarations_sound(*document))
        return refused(document, TiXmlBase::TIXML_ERROR_PARSING_DECLARATION, error);
    if (!document->Error()) return true;
    if (error) *error = document->ErrorDesc();
    return false;
}

bool xml_load(TiXmlDocument* document, FILE* file, std::string* error) {
    std::string text;
    if (!file_text(file, &text)) return refused(document, TiXmlBase::TIXML_ERROR_OPENING_FILE, error);
    return xml_parse(document, text.c_str(), error);
}

bool xml_load(TiXmlDocument* document, const char* path, std::string* error) {
    document->SetValue(path);
    FILE* file = fopen(path, "rb");
    if (!file) return refused(document, TiXmlBase::TIXML_ERROR_OPENING_FILE, error);
    bool parsed = xml_load(document, file, error);
    fclose(file);
    return parsed;
}
