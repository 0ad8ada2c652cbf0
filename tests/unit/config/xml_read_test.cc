// The nesting bound in front of the XML parser: the count agrees with the
// tree TinyXML builds, whatever hides a tag from it, and a document nested
// past the bound is refused before the parser's recursion reaches it.
#include "xml_read.h"
#include "xml_tree_depth.h"
#include "section_fixture.h"
#include "test_paths.h"
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

TEST(XmlDepth, CountsWhatTheParserNests) {
    const struct {
        const char* what;
        std::string text;
        int depth;
    } cases[] = {
        {"nothing", "", 0},
        {"empty element", "<a/>", 1},
        {"three levels", "<a><b><c/></b></a>", 3},
        {"two tops", "<a></a><b><c/></b>", 2},
        {"text between", "<a>one<b>two</b>three</a>", 2},
        {"comment hides tags", "<a><!-- <b><c><d> --></a>", 1},
        {"comment hides an end tag", "<a><!-- </a> --><b/></a>", 2},
        {"CDATA hides tags", "<a><![CDATA[</a><b><c>]]><d/></a>", 2},
        {"document type", "<!DOCTYPE x><a><b/></a>", 2},
        {"internal subset ends the top level at its ]", "<!DOCTYPE x [ <!ELEMENT a ANY> ]><a><b/></a>", 0},
        {"unknown ends at its first >", "<a><?pi </a> ?><b/></a>", 2},
        {"attribute value hides tags", "<a x=\"</a><b>\" y='<c>'><d/></a>", 2},
        {"unquoted attribute", "<a x=1><b/></a>", 2},
        {"declaration value hides an end tag", "<a><?xml version=\"></a>\"?><b/></a>", 2},
        {"numeric entity runs over an end tag", "<a>&#x</a>x;<b/></a>", 2},
        {"decimal entity runs over an end tag", "<a>&#</a>#5;<b/></a>", 2},
        {"named entities", "<a>&amp;&lt;b&gt;<b/></a>", 2},
        {"byte without encoding is one character", "<a>x\xF0</a><b/></a>", 1},
        {"UTF-8 lead byte after a byte-order mark", "\xEF\xBB\xBF<a>x\xF0</a><b/></a>", 2},
        {"UTF-8 declared", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>x\xF0</a><b/></a>", 2},
        {"other encoding declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>x\xF0</a><b/></a>", 1},
        {"space after <", "< a><b/>", 1},
        {"wrong end tag stops the parser", "<a><b></a><c><d/></c></b></a>", 2},
        {"attribute named twice stops the parser", "<a x=\"1\" x=\"2\"><b><c/></b></a>", 1},
        {"unclosed", "<a><b><c>", 3},
        {"end tag with space", "<a><b></b ></a >", 2},
        {"nested", nested_elements(300), 300},
    };
    for (const auto& c : cases) {
        TiXmlDocument parsed;
        parsed.Parse(c.text.c_str());
        EXPECT_EQ(tree_depth(&parsed), c.depth) << c.what << ": the table must say what the parser builds";
        EXPECT_EQ(xml_depth(c.text.c_str(), 1000), c.depth) << c.what;
    }
}

TEST(XmlDepth, StopsCountingPastTheBound) {
    std::string deep = nested_elements(1000000);
    EXPECT_EQ(xml_depth(deep.c_str(), 10), 11);
    EXPECT_EQ(xml_depth(deep.c_str(), XML_DEPTH_MAX), XML_DEPTH_MAX + 1);
}

TEST(XmlParse, RefusesDocumentsNestedPastTheBound) {
    const std::string bound_reason = "Error document nested deeper than " + std::to_string(XML_DEPTH_MAX) + " elements";
    const struct {
        std::string text;
        bool parses;
        std::string error;
    } cases[] = {
        {nested_elements(XML_DEPTH_MAX), true, ""},
        {nested_elements(XML_DEPTH_MAX + 1), false, bound_reason},
        {nested_elements(1000000), false, bound_reason},  // far past what the parser's recursion survives
        {"<a><b></a>", false, "Error reading end tag."},
        {"", false, "Error document empty."},
    };
    for (const auto& c : cases) {
        TiXmlDocument document;
        std::string error;
        EXPECT_EQ(xml_parse(&document, c.text.c_str(), &error), c.parses) << c.text.size();
        EXPECT_EQ(error, c.error) << c.text.size();
        EXPECT_EQ(document.Error(), !c.parses) << c.text.size();
        if (error == bound_reason) {
            EXPECT_EQ(document.FirstChild(), nullptr) << c.text.size();
        }
    }
}

// A lead byte of a multi-byte character makes the parser step over the bytes
// after it unlooked-at: at the text's end it must not step into what lies
// beyond, here a text that would close the element.
TEST(XmlParse, ReadsNothingPastTheTextsEnd) {
    const std::string buffer("<?xml version=\"1.0\"?><a>x\xF0\0<b</a>", 33);
    TiXmlDocument document;
    std::string error;
    EXPECT_FALSE(xml_parse(&document, buffer.c_str(), &error));
    EXPECT_EQ(xml_depth(buffer.c_str(), XML_DEPTH_MAX), 1);
}

// A declaration is taken only in the form XML gives it (version 1.x, an
// encoding name, standalone yes or no): the parser takes any text in its
// values, and the written document may then read back without its root,
// which a saved configuration must never do.
TEST(XmlParse, TakesDeclarationsOnlyInTheirOwnForm) {
    const struct {
        const char* declaration;
        bool parses;
    } cases[] = {
        {"", true},
        {"<?xml version=\"1.0\" ?>", true},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", true},
        {"<?xml version='1.1' encoding='ISO-8859-1' standalone='yes'?>", true},
        {"<?xml version=\"1.0\" encoding=\"x-mac_roman.2\" standalone=\"no\"?>", true},
        {"<?xml version=\"2.0\"?>", false},
        {"<?xml version=\"1.\"?>", false},
        {"<?xml version=\"1.<a>x</a>\"?>", false},
        {"<?xml version=\"1.0\" encoding=\"UT\xff\x0e" "F-8\"?>", false},
        {"<?xml version=\"1.0\" encoding=\"-UTF\"?>", false},
        {"<?xml version=\"1.0\" standalone=\"maybe\"?>", false},
        {"<?xml encoding=\"UTF-8\"?>", false},
    };
    for (const auto& c : cases) {
        std::string text = std::string(c.declaration) + "\n<quorvanel><general/></quorvanel>\n";
        // The parser takes a declaration inside an element as well.
        std::string inside = std::string("<quorvanel>") + c.declaration + "<general/></quorvanel>\n";
        TiXmlDocument nested;
        EXPECT_EQ(xml_parse(&nested, inside.c_str(), nullptr), c.parses) << "inside: " << c.declaration;
        TiXmlDocument document;
        std::string error;
        EXPECT_EQ(xml_parse(&document, text.c_str(), &error), c.parses) << c.declaration;
        if (!c.parses) {
            EXPECT_EQ(error, "Error parsing Declaration.") << c.declaration;
            continue;
        }
        TiXmlDocument again;
        ASSERT_TRUE(xml_parse(&again, printed(document).c_str(), &error)) << c.declaration;
        ASSERT_NE(again.RootElement(), nullptr) << c.declaration;
        EXPECT_STREQ(again.RootElement()->Value(), "quorvanel") << c.declaration;
    }
    // Found by fuzzing: the parser took this declaration, and the document
    // it wrote back read as one without a root.
    const std::string fuzzed = "<?xml version=\"1.nelength><a>1</a><b>440\" encoding=\"UT\xff\xff\xff\xff\xff\xff\xff\x0e"
                               "F-8\"?>\n<quorvanel><general/></quorvanel>\n";
    TiXmlDocument document;
    EXPECT_FALSE(xml_parse(&document, fuzzed.c_str(), nullptr));
}

// A file reads into the same document as TiXmlDocument::LoadFile makes of it.
TEST(XmlLoad, ReadsFilesAsLoadFileDoes) {
    char pattern[] = "/tmp/quorvanel-xmlread-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const struct {
        std::string what;
        std::string path;
    } cases[] = {
        {"shipped configuration", source_path("/conf/quorvanel.xml")},
        {"shipped description", source_path("/conf/section.xml")},
        {"plug-in description", source_path("/modules/pixsieve/pixsieve.xml")},
        {"line ends", dir + "/ends.xml"},
        {"zero byte", dir + "/zero.xml"},
        {"empty", dir + "/empty.xml"},
        {"missing", dir + "/missing.xml"},
    };
    const std::string ends = "<q>\r\n<a>one\r\ntwo\rthree</a>\r\r\n<b><![CDATA[x\r\ny]]></b></q>\r\n";
    FILE* f = fopen((dir + "/ends.xml").c_str(), "wb");
    fwrite(ends.data(), 1, ends.size(), f);
    fclose(f);
    f = fopen((dir + "/zero.xml").c_str(), "wb");
    fwrite("<q>a</q>\0<r/>", 1, 13, f);
    fclose(f);
    fclose(fopen((dir + "/empty.xml").c_str(), "wb"));
    for (const auto& c : cases) {
        TiXmlDocument ours, theirs;
        std::string error;
        bool read = xml_load(&ours, c.path.c_str(), &error);
        bool loaded = theirs.LoadFile(c.path.c_str());
        EXPECT_EQ(read, loaded) << c.what;
        EXPECT_EQ(printed(ours), printed(theirs)) << c.what;
        EXPECT_STREQ(ours.Value(), theirs.Value()) << c.what;
        if (!loaded) {
            EXPECT_EQ(error, theirs.ErrorDesc()) << c.what;
        }
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
