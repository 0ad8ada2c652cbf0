#include "section_fixture.h"
#include "fatal_death.h"
#include "xml.h"
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

TEST(SectionSelect, FindsTheSectionBelowTheRoot) {
    auto doc = config_from("<?xml version=\"1.0\"?><quorvanel><a><x>1</x></a><b/></quorvanel>");
    EXPECT_STREQ(section_select(doc.get(), "b")->Value(), "b");
    EXPECT_THROW(section_select(doc.get(), "c"), ConfigError);
    EXPECT_THROW(section_select(doc.get(), "x"), ConfigError);  // only children of the root count
}

TEST(SectionSelect, DocumentWithoutRootIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto doc = config_from("<other><a/></other>");
    EXPECT_FATAL("xml", "section_select", section_select(doc.get(), "a"));
    EXPECT_FATAL("xml", "section_select", section_select(static_cast<TiXmlDocument*>(nullptr), "a"));
}

TEST(XmlElement, ReadsTextsOfDirectChildren) {
    auto doc = unittest_config(
        "<plain>value</plain><blank></blank><spaced>  a \n\t b  </spaced>"
        "<outer><nested>deep</nested></outer><twice>first</twice><twice>second</twice>");
    XmlElement cursor(doc.get(), "unittest");
    struct Case {
        const char* field;
        const char* text;
    } cases[] = {
        {"plain", "value"}, {"blank", ""}, {"spaced", "a b"}, {"missing", ""}, {"nested", ""}, {"twice", "first"},
    };
    for (const Case& c : cases) EXPECT_EQ(cursor.string_read(c.field), c.text) << c.field;
    EXPECT_EQ(cursor.section_get(), "unittest");
    EXPECT_EQ(cursor.element_get(), "");
}

TEST(XmlElement, CheckActiveByAttribute) {
    auto doc = unittest_config("<a>1</a><b active=\"TRUE\">1</b><c active=\"False\">1</c><d active=\"no\">1</d>");
    XmlElement cursor(doc.get(), "unittest");
    EXPECT_TRUE(cursor.check_active("a"));
    EXPECT_TRUE(cursor.check_active("b"));
    EXPECT_FALSE(cursor.check_active("c"));
    EXPECT_THROW(cursor.check_active("d"), ConfigError);
    EXPECT_THROW(cursor.check_active("e"), ConfigError);
}

TEST(XmlElement, EntryCursorWalksEntriesOfOneTag) {
    auto doc = unittest_config("<rule><n>1</n></rule><number>4</number><peer/><rule><n>2</n></rule><rule/>");
    std::vector<std::string> seen;
    XmlElement entry(doc.get(), "unittest", "rule");
    EXPECT_EQ(entry.element_get(), "rule");
    for (; entry.full(); entry.next()) seen.push_back(entry.string_read("n"));
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", ""}));
    EXPECT_FALSE(entry.next());
    EXPECT_FALSE(XmlElement(doc.get(), "unittest", "none").full());
    EXPECT_THROW(XmlElement(doc.get(), "absent", "rule"), ConfigError);
}

TEST(XmlText, DescriptionTextStates) {
    auto doc = config_from("<p><full>x</full><empty/><blank>   </blank></p>");
    const TiXmlElement* p = doc->FirstChildElement("p");
    std::string text;
    EXPECT_EQ(xml_child_text(p, "full", &text), XML_TEXT);
    EXPECT_EQ(text, "x");
    EXPECT_EQ(xml_child_text(p, "empty", &text), XML_EMPTY);
    EXPECT_EQ(xml_child_text(p, "blank", &text), XML_EMPTY);  // white space alone is no text
    EXPECT_EQ(xml_child_text(p, "none", &text), XML_MISSING);
}

}  // namespace
