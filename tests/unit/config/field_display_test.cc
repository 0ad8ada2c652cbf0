#include "field_display.h"
#include "filebuf.h"
#include "regexp.h"
#include "subsection.h"
#include <gtest/gtest.h>
#include <string>

namespace {

std::string text_of(const Filebuf& page) { return std::string(page.data ? page.data : "", page.size); }

Field string_field(const std::string& name, const std::string& text, bool optional = false, bool active = false) {
    Field field(true, name, "Label of " + name, "", text, FIELD_STRING, optional);
    field.active = active;
    return field;
}

TEST(FieldDisplayTest, ARowIsShownOnlyForAValueThatIsThere) {
    struct Case {
        bool enabled;
        bool optional;
        bool active;
        const char* text;
        bool shown;
    } cases[] = {
        {true, false, false, "x", true}, {true, false, false, "", false},
        {true, true, true, "", true},  // switched on: shown, even empty
        {true, true, false, "x", false}, {false, false, false, "x", false},
    };
    for (const Case& c : cases) {
        Field field = string_field("f", c.text, c.optional, c.active);
        field.enabled = c.enabled;
        Filebuf page;
        bool odd = false;
        field.display(&page, odd);
        EXPECT_EQ(page.size > 0, c.shown);
        EXPECT_EQ(odd, c.shown) << "only a written row advances the alternation";
    }
}

// The pages are UTF-8: a value written by hand in Latin-1 shows its letters.
TEST(FieldDisplayTest, ALatin1ValueIsShownInUtf8) {
    struct Case {
        const char* text;
        const char* shown;
    } cases[] = {
        {"Caf\xE9 <b>", "<td>Caf\xC3\xA9 &lt;b&gt;</td>"},
        {"Caf\xC3\xA9", "<td>Caf\xC3\xA9</td>"},
    };
    for (const Case& c : cases) {
        Filebuf page;
        bool odd = false;
        string_field("note", c.text).display(&page, odd);
        EXPECT_NE(text_of(page).find(c.shown), std::string::npos) << text_of(page);
    }
}

TEST(FieldDisplayTest, ValuesAreEscapedAndPasswordsMasked) {
    FieldVector fields;
    fields.push_back(string_field("note", "a<b & \"c\"\nnext"));
    fields.push_back(string_field("upstream_password", "s3cret"));
    fields.push_back(string_field("after", "z"));
    Filebuf page;
    fields.display(&page);
    std::string html = text_of(page);
    EXPECT_NE(
        html.find(
            "<tr class=\"entryfieldeven\"><td width=\"20%\">Label of note</td><td>a&lt;b &amp; &quot;c&quot;<br>next</td></tr>"),
        std::string::npos)
        << html;
    EXPECT_NE(html.find("entryfieldodd\"><td width=\"20%\">Label of upstream_password</td><td>********</td>"),
              std::string::npos)
        << html;
    EXPECT_EQ(html.find("s3cret"), std::string::npos);
    EXPECT_NE(html.find("<tr class=\"entryfieldeven\"><td width=\"20%\">Label of after"), std::string::npos);
}

TEST(FieldDisplayTest, EntryListingCarriesItsLinks) {
    FieldVector fields;
    fields.push_back(string_field("host", "example"));
    Subsection subsection(true, "forward", "peer", "Peers", "", fields);
    Item entry(subsection);
    std::string base = "config?section=forward&amp;subsection=peer&amp;";
    std::string id = "&amp;id=" + std::to_string(entry.id) + "\">";
    for (int moves : {0, 1}) {
        Filebuf page;
        entry.display(&page, moves);
        std::string html = text_of(page);
        EXPECT_EQ(html.find("<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>"), 0u) << html;
        EXPECT_NE(html.find("class=\"entrydialogfoot\""), std::string::npos);
        for (const char* link : {"dialog=show", "action=delete", "action=clone"})
            EXPECT_NE(html.find(base + link + id), std::string::npos) << link;
        for (const char* way : {"up", "down", "top", "bottom"})
            EXPECT_EQ(html.find(base + "action=shift&amp;direction=" + way + id) != std::string::npos, moves == 1)
                << way;
    }
}

TEST(FieldDisplayTest, ChangingLinksCarryTheToken) {
    FieldVector fields;
    fields.push_back(string_field("host", "example"));
    Subsection subsection(true, "forward", "peer", "Peers", "", fields);
    Item entry(subsection);
    Filebuf page;
    entry.display(&page, 1, "t<1>");
    std::string html = text_of(page);
    std::string base = "config?section=forward&amp;subsection=peer&amp;";
    std::string token = "&amp;token=t&lt;1&gt;&amp;id=" + std::to_string(entry.id) + "\">";
    for (const char* link :
         {"action=delete", "action=clone", "action=shift&amp;direction=up", "action=shift&amp;direction=down",
          "action=shift&amp;direction=top", "action=shift&amp;direction=bottom"})
        EXPECT_NE(html.find(base + link + token), std::string::npos) << link << html;
    EXPECT_NE(html.find(base + "dialog=show&amp;id="), std::string::npos) << html;
}

TEST(FieldDisplayTest, SearchesNeverMatchAPasswordsValue) {
    FieldVector fields;
    fields.push_back(string_field("user", "alice"));
    fields.push_back(string_field("password", "s3cret"));
    Subsection subsection(true, "access", "rule", "Rules", "", fields);
    Item entry(subsection);
    struct Case {
        const char* name;
        const char* value;
        bool matches;
    } cases[] = {
        {nullptr, "alice", true},  {nullptr, "s3cret", false}, {"password", nullptr, true},
        {"password", "s3", false}, {"user", "ali", true},
    };
    for (const Case& c : cases) {
        regex_t* name = c.name ? reg_compile(c.name, 1) : nullptr;
        regex_t* value = c.value ? reg_compile(c.value, 1) : nullptr;
        EXPECT_EQ(entry.match(name, value), c.matches) << (c.name ? c.name : "-") << " " << (c.value ? c.value : "-");
        if (name) reg_free(name);
        if (value) reg_free(value);
    }
}

}  // namespace
