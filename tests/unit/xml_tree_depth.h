// The nesting of a tree TinyXML built, for the tests that hold the parser's
// depth count against what the parser made of the same text, and the text
// TinyXML writes for a tree.
#ifndef QUORVANEL_TEST_XML_TREE_DEPTH_H
#define QUORVANEL_TEST_XML_TREE_DEPTH_H
#include <string>
#include <tinyxml.h>
#include <utility>
#include <vector>

// The deepest element of a parsed tree, walked without recursion.
inline int tree_depth(const TiXmlNode* top) {
    int deepest = 0;
    std::vector<std::pair<const TiXmlNode*, int>> pending{{top, 0}};
    while (!pending.empty()) {
        auto [node, level] = pending.back();
        pending.pop_back();
        if (node->ToElement()) level++;
        if (level > deepest) deepest = level;
        for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling())
            pending.emplace_back(child, level);
    }
    return deepest;
}

inline std::string printed(const TiXmlDocument& document) {
    TiXmlPrinter printer;
    document.Accept(&printer);
    return printer.Str();
}

#endif
