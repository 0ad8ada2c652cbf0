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

// The reader condenses literal white space and leaves references alone: a
// run becomes one space, the ends go, a reference stays as the character.
// The writer puts down each space the reader would drop or merge as a
// reference, and a value of white space alone as a CDATA section, so that
// every value reads back as written.
TEST(XmlValueText, WrittenSoThatTheReaderReadsTheValueBack) {
    struct Case {
        std::string value;
        std::string written;
    } cases[] = {
        {"", ""},
        {"a b", "a b"},
        {"a  b", "a &#x20;b"},
        {"a     b", "a &#x20;&#x20;&#x20;&#x20;b"},
        {" lead and trail ", "&#x20;lead and trail&#x20;"},
        {"trailing ", "trailing&#x20;"},
        {"trailing  ", "trailing &#x20;"},
        {"a\t b", "a&#x09;&#x20;b"},
        {"a \tb", "a &#x09;b"},
        {"x\ny", "x&#x0A;y"},
        {"<&>\"'", "&lt;&amp;&gt;&quot;&apos;"},
        {"&#x20;", "&amp;#x20;"},
        {"caf\xC3\xA9 \xE9", "caf\xC3\xA9 \xE9"},
        {" ", "<![CDATA[ ]]>"},
        {"  \t\n ", "<![CDATA[  \t\n ]]>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(xml_value_written(c.value), c.written);
        TiXmlDocument written;
        written.LinkEndChild(new TiXmlElement(CONFIG_ROOT));
        TiXmlElement* section = new TiXmlElement("unittest");
        written.FirstChildElement()->LinkEndChild(section);
        TiXmlElement* field = new TiXmlElement("field");
        field->LinkEndChild(new XmlValueText(c.value));
        section->LinkEndChild(field);
        TiXmlElement* copy = new TiXmlElement("copy");
        copy->LinkEndChild(field->FirstChild()->Clone());
        section->LinkEndChild(copy);
        char* data = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&data, &size);
        ASSERT_TRUE(written.SaveFile(out));
        fclose(out);
        std::string text(data, size);
        free(data);
        auto doc = config_from(text);
        XmlElement cursor(doc.get(), "unittest");
        EXPECT_EQ(cursor.string_read("field"), c.value) << text;
        EXPECT_EQ(cursor.string_read("copy"), c.value) << text;
    }
    // And as the reader takes what a hand writes: references are kept, a
    // run of literal white space is one space.
    auto doc = unittest_config("<a> x &#x20;y&#32; \t z&#x9; </a>");
    EXPECT_EQ(XmlElement(doc.get(), "unittest").string_read("a"), "x  y  z\t");
}

// A value the file carries reads back as itself in any XML 1.0 reader, ours
// included. XML has no character for a C0 control other than tab, LF and CR
// (not even as a reference) and none for U+FFFE and U+FFFF; our reader ends
// a text at a zero byte, drops a leading U+FEFF as a byte-order mark, and
// reads the CR of a CDATA section (a value of white space alone) as a LF.
TEST(XmlValueRefusal, WhatTheFileCannotCarry) {
    const std::string carried;
    const std::string nul = "text without NUL characters";
    const std::string control = "text without control characters other than tab and line breaks";
    const std::string noncharacter = "text without the characters U+FFFE and U+FFFF";
    const std::string mark = "text that does not start with U+FEFF";
    const std::string blank_cr = "text with more than white space when it holds a carriage return";
    struct Case {
        std::string value;
        std::string refusal;
    } cases[] = {
        {"", carried},
        {"plain words", carried},
        {"Caf\xC3\xA9 5 \xE2\x82\xAC \xF0\x9F\x98\x80", carried},
        {"a\tb\nc\rd", carried},
        {"\t", carried},
        {"\n", carried},
        {" \n \t ", carried},
        {"line\r", carried},
        {"\rline", carried},
        {"\r", blank_cr},
        {" \r ", blank_cr},
        {"\n\r\n", blank_cr},
        {std::string(1, '\0'), nul},
        {std::string("a\0b", 3), nul},
        {std::string("\x0C\0", 2), nul},
        {"\x01", control},
        {"\x08", control},
        {"\x0B", control},
        {"\x0C", control},
        {"form\ffeed", control},
        {"\x0E", control},
        {"\x1F", control},
        {" ", carried},
        {"\x7F", carried},
        {"\xC2\x80\xC2\x9F", carried},
        {"\xEF\xBF\xBE", noncharacter},
        {"a\xEF\xBF\xBF", noncharacter},
        {"\xEF\xBF\xBD", carried},
        {"\xF0\x90\x80\x80", carried},
        {"\xF4\x8F\xBF\xBF", carried},
        {"\xEF\xBB\xBFhello", mark},
        {"\xEF\xBB\xBF", mark},
        {"hello\xEF\xBB\xBF", carried},
        {" \xEF\xBB\xBF", carried},
        {"\xEF\xBB\xBF\x01", control},
    };
    for (const Case& c : cases) EXPECT_EQ(xml_value_refusal(c.value), c.refusal) << testing::PrintToString(c.value);
    // Every C0 control but tab, LF and CR.
    for (int c = 1; c < 32; c++) {
        bool kept = c == '\t' || c == '\n' || c == '\r';
        EXPECT_EQ(xml_value_refusal("a" + std::string(1, char(c)) + "b"), kept ? carried : control) << c;
    }
}

// The declaration names the encoding of the texts; the first one decides.
TEST(XmlDeclaredEncoding, ByName) {
    struct Case {
        const char* text;
        TextEncoding encoding;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><quorvanel/>", TEXT_LATIN1},
        {"<?xml version=\"1.0\" encoding=\"Latin1\"?><quorvanel/>", TEXT_LATIN1},
        {"<?xml version=\"1.0\" encoding=\"ISO_8859-1\"?><quorvanel/>", TEXT_LATIN1},
        {"<?xml version=\"1.0\" encoding=\"Windows-1252\"?><quorvanel/>", TEXT_WINDOWS_1252},
        {"<?xml version=\"1.0\" encoding=\"cp1252\"?><quorvanel/>", TEXT_WINDOWS_1252},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><quorvanel/>", TEXT_AS_IS},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><quorvanel/>", TEXT_AS_IS},
        {"<?xml version=\"1.0\"?><quorvanel/>", TEXT_AS_IS},
        {"<quorvanel/>", TEXT_AS_IS},
    };
    for (const Case& c : cases) EXPECT_EQ(xml_declared_encoding(*config_from(c.text)), c.encoding) << c.text;
}

}  // namespace
