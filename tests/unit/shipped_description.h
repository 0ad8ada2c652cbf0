// The shipped section description, loaded once and made current, so that
// sections built in tests check their field tables against the real file.
#ifndef QUORVANEL_TESTS_SHIPPED_DESCRIPTION_H
#define QUORVANEL_TESTS_SHIPPED_DESCRIPTION_H
#include "section.h"
#include "test_paths.h"
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <tinyxml.h>

inline TiXmlDocument* shipped_description() {
    static TiXmlDocument* description = [] {
        auto* doc = new TiXmlDocument();
        EXPECT_TRUE(doc->LoadFile(source_path("/conf/section.xml").c_str())) << doc->ErrorDesc();
        return doc;
    }();
    sectionxml = description;
    return description;
}

// A document parsed from text, failing the test when it does not parse.
inline std::unique_ptr<TiXmlDocument> document_from(const std::string& text) {
    auto doc = std::make_unique<TiXmlDocument>();
    doc->Parse(text.c_str());
    EXPECT_FALSE(doc->Error()) << doc->ErrorDesc() << "\n" << text;
    return doc;
}

#endif
