#include "field_form.h"
#include "config_file.h"
#include "field_display.h"
#include "filebuf.h"
#include "form_submit.h"
#include "section_fixture.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

std::string text_of(const Filebuf& page) { return std::string(page.data ? page.data : "", page.size); }

class FieldFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_description();
        section = std::make_unique<TestSection>();
    }
    int position_of(const std::string& name) {
        for (size_t k = 0; k < section->fields.size(); k++)
            if (section->fields[k].name == name) return (int)k;
        ADD_FAILURE() << "no field " << name;
        return 0;
    }
    // The form row of the field as the page shows it.
    std::string row(const std::string& name) {
        Filebuf page;
        bool odd = false;
        field_dialog_row(section->fields[position_of(name)], &page, position_of(name), odd);
        return text_of(page);
    }
    // What the page's form sends, with `changes` over it. The range shows
    // values the fixture never converted: it is sent within its bounds.
    FormValues form_with_rest(const FormValues& changes) {
        Filebuf page;
        fieldvector_dialog_rows(section->fields, &page);
        FormValues form = form_submit(text_of(page));
        form[field_key(position_of("window"))] = "1";
        form[field_key(position_of("window"), "2")] = "2";
        for (const auto& kv : changes) form[kv.first] = kv.second;
        return form;
    }
    // A form of the case's values, keyed relative to the field at
    // `position`: "" for its own input, else the key's suffix.
    static FormValues form_at(int position, const FormValues& values) {
        FormValues form;
        for (const auto& kv : values)
            form[kv.first.empty() ? field_key(position) : field_key(position, kv.first)] = kv.second;
        return form;
    }
    std::unique_ptr<TestSection> section;
};

// A value loaded as a configuration file holds it, shown in its form and
// sent back unchanged, reads back to the same value.
TEST_F(FieldFormTest, EveryTypeRoundTripsThroughItsForm) {
    struct Case {
        const char* field;
        const char* text;
        const char* text_after;  // NULL: the text itself
    } cases[] = {
        {"number", "-12", nullptr},
        {"count", "7", nullptr},
        {"count", "-1", nullptr},  // kept as written, read as 4294967295
        {"switch", "true", nullptr},
        {"switch", "FALSE", "false"},
        {"ratio", "2.5", nullptr},
        {"title", "Tom & \"Jerry\" <b>", nullptr},
        {"notes", "one\ntwo & <x>", nullptr},
        {"notes", "\nafter an empty line", nullptr},
        {"mode", "slow", nullptr},
        {"mode", "fast", nullptr},
        {"flags", "a,c", nullptr},
        {"flags", "", nullptr},
        {"names", "x,,y", nullptr},
        {"clients", "10.0.0.0-10.0.0.9,192.168.1.1", nullptr},
        {"ports", "80,8000-8080", nullptr},
        {"span", "LOW,High", "low,high"},
        {"window", "3,7", nullptr},
        {"limit", "10K", nullptr},
        {"quota", "4g", nullptr},
        {"extra", "9", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " = " + c.text);
        Field& field = section->fields[position_of(c.field)];
        field.text = c.text;
        field.active = true;
        field_convert(field);
        std::string before = field_typed(field);

        Field copy = field;
        copy.text = "changed";
        ASSERT_NO_THROW(field_form_read(copy, lookup_of(form_submit(row(c.field))), position_of(c.field)));
        EXPECT_EQ(field_typed(copy), before);
        EXPECT_EQ(copy.text, c.text_after ? c.text_after : c.text);
        EXPECT_TRUE(copy.active);
    }
}

// What a form sends, field by field: taken, or refused with the field's
// label and the nature of its type (the values a configuration file may not
// hold either).
TEST_F(FieldFormTest, ReadsOrRefusesEachTypeByTable) {
    const char* REFUSED = nullptr;
    struct Case {
        const char* field;
        FormValues form;    // keys relative to the field: "" for F%d, else the suffix
        const char* typed;  // REFUSED: refused with `message`
        const char* message;
    } cases[] = {
        {"number", {{"", "42"}}, "42", ""},
        {"number", {}, "0", ""},
        {"number", {{"", "12a"}}, REFUSED, "Number must be an integer"},
        {"number", {{"", "99999999999"}}, REFUSED, "Number must be an integer"},
        {"count", {{"", "-1"}}, "4294967295", ""},
        {"count", {{"", "-4294967296"}}, REFUSED, "Count must be a positive integer"},
        {"limit", {{"", "-1M"}}, REFUSED, "Limit must be a file size (for example 120, 10K, 1M)"},
        {"limit", {{"", "99999999999G"}}, REFUSED, "Limit must be a file size (for example 120, 10K, 1M)"},
        {"count", {{"", "x1"}}, REFUSED, "Count must be a positive integer"},
        {"switch", {{"", "true"}}, "1", ""},
        {"switch", {{"", "TRUE"}}, "1", ""},
        {"switch", {{"", "false"}}, "0", ""},
        {"switch", {{"", "yes"}}, REFUSED, "Switch must be true or false"},
        {"switch", {}, REFUSED, "Switch must be true or false"},
        {"ratio", {{"", "0.25"}}, "0.25", ""},
        {"ratio", {{"", "1,5"}}, REFUSED, "Ratio must be a floating point number"},
        {"mode", {{"", "fast"}}, "0|100", ""},
        {"mode", {}, "0|000", ""},  // no choice: nothing selected, the index stays
        {"mode", {{"", "turbo"}}, REFUSED, "Mode must be a string among these values : fast,safe,slow"},
        {"flags", {{"a", "on"}, {"c", "on"}, {"zzz", "on"}}, "5|101|a;c", ""},
        {"flags", {{"b", "yes"}}, "0|000|", ""},
        {"names", {{"", "p,q"}}, "p;q", ""},
        {"clients", {{"", "1.2.3"}}, REFUSED, "Clients must be an IP range list (see manual)"},
        {"ports", {{"", "0"}}, REFUSED, "Ports must be a port range list (see manual)"},
        {"span", {{"", "mid"}, {"2", "high"}}, "1,2", ""},
        {"span",
         {{"", "mid"}, {"2", "top"}},
         REFUSED,
         "Span must be a couple of strings among these values : low,mid,high"},
        {"span",
         {{"", "low,mid"}, {"2", "high"}},
         REFUSED,
         "Span must be a couple of strings among these values : low,mid,high"},
        {"window", {{"", "5"}, {"2", "7"}}, "5,7", ""},
        {"window", {{"", "5"}, {"2", "30"}}, REFUSED, "Window must be a couple of integers between 1 and 10 inclusive"},
        {"window", {{"", "x"}, {"2", "3"}}, REFUSED, "Window must be a couple of integers between 1 and 10 inclusive"},
        {"limit", {{"", "2M"}}, "2097152", ""},
        {"limit", {}, REFUSED, "Limit must be a file size (for example 120, 10K, 1M)"},
        {"quota", {{"", "3x"}}, REFUSED, "Quota must be a file size (for example 120, 10K, 1M)"},
        {"extra", {{"", "zz"}}, "5", ""},  // switched off: neither read nor checked
        {"extra", {{"active", "on"}, {"", "8"}}, "8", ""},
        {"extra", {{"active", "on"}, {"", "zz"}}, REFUSED, "Extra must be an integer"},
        {"hidden", {{"", "new"}}, "secret", ""},  // disabled: untouched
    };
    for (const Case& c : cases) {
        SetUp();
        int position = position_of(c.field);
        FormValues form = form_at(position, c.form);
        SCOPED_TRACE(std::string(c.field));
        Field& field = section->fields[position];
        if (c.typed == REFUSED) {
            EXPECT_THROW(field_form_read(field, lookup_of(form), position), ConfigError);
            EXPECT_EQ(field_refusal(field), c.message);
        } else {
            EXPECT_NO_THROW(field_form_read(field, lookup_of(form), position));
            EXPECT_EQ(field_typed(field), c.typed);
        }
    }
}

// A form value that is not UTF-8 is refused naming the field, whatever its
// type: the pages say UTF-8, so only a hand-made post sends such bytes, and
// a configuration file would not read them back.
TEST_F(FieldFormTest, ValuesThatAreNotUtf8AreRefusedNamingTheField) {
    struct Case {
        const char* field;
        FormValues form;  // keys relative to the field, as above
        const char* message;
    } cases[] = {
        {"title", {{"", "Caf\xE9"}}, "Title must be UTF-8 text"},
        {"title", {{"", "\xC0\xA9"}}, "Title must be UTF-8 text"},
        {"notes", {{"", "line\n\xFF"}}, "Notes must be UTF-8 text"},
        {"names", {{"", "a,\xE9"}}, "Names must be UTF-8 text"},
        {"number", {{"", "1\xE9"}}, "Number must be UTF-8 text"},
        {"window", {{"", "1"}, {"2", "2\xE9"}}, "Window must be UTF-8 text"},
        {"mode", {{"", "fast\xE9"}}, "Mode must be UTF-8 text"},
        {"extra", {{"active", "on"}, {"", "\xE9"}}, "Extra must be UTF-8 text"},
    };
    for (const Case& c : cases) {
        SetUp();
        int position = position_of(c.field);
        FormValues form = form_at(position, c.form);
        SCOPED_TRACE(c.field);
        StringList refusals = fieldvector_form_read(section->fields, lookup_of(form_with_rest(form)));
        std::vector<std::string> got(refusals.begin(), refusals.end());
        EXPECT_EQ(got, std::vector<std::string>{c.message});
    }
    // Switched off, the field reads nothing and refuses nothing.
    SetUp();
    FormValues off = form_with_rest({{field_key(position_of("extra")), "\xE9"}});
    off.erase(field_key(position_of("extra"), "active"));
    EXPECT_TRUE(fieldvector_form_read(section->fields, lookup_of(off)).empty());
    // UTF-8 is taken as it came.
    SetUp();
    Field& title = section->fields[position_of("title")];
    EXPECT_NO_THROW(
        field_form_read(title, lookup_of({{field_key(position_of("title")), "Caf\xC3\xA9"}}), position_of("title")));
    EXPECT_EQ(title.text, "Caf\xC3\xA9");
}

// A zero byte would end the value in the configuration file, so a form
// value holding one is refused naming the field, whatever its type.
TEST_F(FieldFormTest, ValuesHoldingAZeroByteAreRefusedNamingTheField) {
    const std::string nul(1, '\0');
    struct Case {
        const char* field;
        FormValues form;  // keys relative to the field, as above
        const char* message;
    } cases[] = {
        {"title", {{"", "a" + nul + "b"}}, "Title must be text without NUL characters"},
        {"title", {{"", nul}}, "Title must be text without NUL characters"},
        {"title", {{"", "trailing" + nul}}, "Title must be text without NUL characters"},
        {"notes", {{"", "line\n" + nul}}, "Notes must be text without NUL characters"},
        {"names", {{"", "a," + nul}}, "Names must be text without NUL characters"},
        {"number", {{"", "1" + nul}}, "Number must be text without NUL characters"},
        {"window", {{"", "1"}, {"2", "2" + nul}}, "Window must be text without NUL characters"},
        {"extra", {{"active", "on"}, {"", nul + "1"}}, "Extra must be text without NUL characters"},
    };
    for (const Case& c : cases) {
        SetUp();
        FormValues form = form_at(position_of(c.field), c.form);
        SCOPED_TRACE(c.field);
        StringList refusals = fieldvector_form_read(section->fields, lookup_of(form_with_rest(form)));
        std::vector<std::string> got(refusals.begin(), refusals.end());
        EXPECT_EQ(got, std::vector<std::string>{c.message});
    }
    // A password too.
    FieldVector secret;
    secret.emplace_back(true, "interface_password", "Interface password", "", "", FIELD_STRING, false);
    StringList refusals = fieldvector_form_read(secret, lookup_of({{"F0", "pa" + nul + "ss"}}));
    EXPECT_EQ(std::vector<std::string>(refusals.begin(), refusals.end()),
              std::vector<std::string>{"Interface password must be text without NUL characters"});
}

// A value the configuration file cannot carry (xml_value_refusal) is
// refused where it is entered, naming the field, whatever its type; a line
// break sent as CR LF (as every text area sends its line breaks) is stored
// as the LF the file reads back.
TEST_F(FieldFormTest, ValuesTheFileCannotCarryAreRefusedNamingTheFieldAndLineBreaksAreLineFeeds) {
    const char* control = " must be text without control characters other than tab and line breaks";
    const char* noncharacter = " must be text without the characters U+FFFE and U+FFFF";
    const char* mark = " must be text that does not start with U+FEFF";
    const char* blank_cr = " must be text with more than white space when it holds a carriage return";
    struct Case {
        const char* field;
        FormValues form;      // keys relative to the field, as above
        std::string stored;   // when taken
        const char* refusal;  // NULL: taken; else the label and this
    } cases[] = {
        {"notes", {{"", "\r\n"}}, "\n", nullptr},  // a text area left with an empty line
        {"notes", {{"", "one\r\ntwo\r\n\r\n"}}, "one\ntwo\n\n", nullptr},
        {"notes", {{"", " \r\n\t"}}, " \n\t", nullptr},
        {"notes", {{"", "tab\tline\nreturn\rend"}}, "tab\tline\nreturn\rend", nullptr},
        {"notes", {{"", "\r\r\n"}}, "", blank_cr},
        {"notes", {{"", "page\fbreak"}}, "", control},
        {"title", {{"", "\x0C"}}, "", control},
        {"title", {{"", "bell\x07"}}, "", control},
        {"title", {{"", "\x1F"}}, "", control},
        {"title", {{"", "\x7F"}}, "\x7F", nullptr},
        {"title", {{"", "\xEF\xBB\xBFhello"}}, "", mark},
        {"title", {{"", "hello\xEF\xBB\xBF"}}, "hello\xEF\xBB\xBF", nullptr},
        {"title", {{"", "\xEF\xBF\xBE"}}, "", noncharacter},
        {"title", {{"", "end\xEF\xBF\xBF"}}, "", noncharacter},
        {"title", {{"", "\xEF\xBF\xBD"}}, "\xEF\xBF\xBD", nullptr},
        {"title", {{"", "Caf\xC3\xA9 \xF0\x9F\x98\x80"}}, "Caf\xC3\xA9 \xF0\x9F\x98\x80", nullptr},
        {"names", {{"", "a,\x01"}}, "", control},
        {"number", {{"", "\f1"}}, "", control},
        {"window", {{"", "1"}, {"2", "\v2"}}, "", control},
        {"window", {{"", "1"}, {"2", "2"}}, "1,2", nullptr},
        {"mode", {{"", std::string("\xEF\xBB\xBF") + "fast"}}, "", mark},
        {"extra", {{"active", "on"}, {"", "\x0C"}}, "", control},
    };
    for (const Case& c : cases) {
        SetUp();
        int position = position_of(c.field);
        SCOPED_TRACE(std::string(c.field) + " " + testing::PrintToString(c.form));
        Field& field = section->fields[position];
        StringList refusals =
            fieldvector_form_read(section->fields, lookup_of(form_with_rest(form_at(position, c.form))));
        std::vector<std::string> got(refusals.begin(), refusals.end());
        if (c.refusal) {
            EXPECT_EQ(got, std::vector<std::string>{field.comment + c.refusal});
        } else {
            EXPECT_TRUE(got.empty()) << got.front();
            EXPECT_EQ(field.text, c.stored);
        }
    }
    // Switched off, the field reads nothing and refuses nothing.
    SetUp();
    FormValues off = form_with_rest({{field_key(position_of("extra")), "\x0C"}});
    off.erase(field_key(position_of("extra"), "active"));
    EXPECT_TRUE(fieldvector_form_read(section->fields, lookup_of(off)).empty());
    // A password too.
    FieldVector secret;
    secret.emplace_back(true, "interface_password", "Interface password", "", "", FIELD_STRING, false);
    StringList refusals = fieldvector_form_read(secret, lookup_of({{"F0", "pa\x0Css"}}));
    EXPECT_EQ(std::vector<std::string>(refusals.begin(), refusals.end()),
              std::vector<std::string>{std::string("Interface password") + control});
}

// The form and the save's read-back ask the same of a value: what the form
// takes, a save writes and a load reads back as taken; what the form
// refuses, a save that finds it in a field (as a file written by hand can
// bring it) refuses too, naming the field. UTF-8 values of the characters
// that matter here, some chosen and the rest drawn at random.
TEST_F(FieldFormTest, TheFormTakesExactlyTheValuesASaveReadsBack) {
    char pattern[] = "/tmp/quorvanel-form-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern, saved = dir + "/saved.xml";
    std::vector<std::string> values = {"plain",
                                       "\r\n",
                                       " \r\n ",
                                       "\r",
                                       " \r",
                                       "a\rb",
                                       "\t",
                                       "  ",
                                       "\n",
                                       "\x0C",
                                       "\x01x",
                                       "\x1F",
                                       "\xEF\xBB\xBFx",
                                       "x\xEF\xBB\xBF",
                                       "\xEF\xBF\xBEx",
                                       "x\xEF\xBF\xBF",
                                       "\xEF\xBB\xBF",
                                       std::string("a\0b", 3),
                                       "&#x41; ]]> <",
                                       "\xF0\x9F\x98\x80"};
    const char* pieces[] = {" ",
                            "\t",
                            "\n",
                            "\r",
                            "\r\n",
                            "\x0C",
                            "\x0B",
                            "\x01",
                            "a",
                            "&",
                            "<",
                            "\xC3\xA9",
                            "\xEF\xBB\xBF",
                            "\xEF\xBF\xBE",
                            "\xEF\xBF\xBF",
                            "\xEF\xBF\xBD",
                            "\xF0\x90\x80\x80"};
    std::mt19937 draw(56);
    for (int k = 0; k < 300; k++) {
        std::string value;
        for (int n = draw() % 5; n >= 0; n--) value += pieces[draw() % (sizeof pieces / sizeof *pieces)];
        values.push_back(value);
    }
    for (const std::string& value : values) {
        for (const char* name : {"title", "notes"}) {
            SCOPED_TRACE(std::string(name) + " " + testing::PrintToString(value));
            section.reset();
            document.reset();
            SetUp();
            int position = position_of(name);
            Field& field = section->fields[position];
            Field taken = field;
            bool refused = false;
            try {
                field_form_read(taken, lookup_of({{field_key(position), value}}), position);
            } catch (const ConfigError&) {
                refused = true;
            }
            std::string why;
            if (refused) {
                field.text = value;
                EXPECT_FALSE(config_save(saved, &why));
                EXPECT_NE(why.find("section unittest, field " + std::string(name) + " "), std::string::npos) << why;
                continue;
            }
            field = taken;
            if (!config_save(saved, &why)) {
                ADD_FAILURE() << "taken, but not saved: " << why;
                continue;
            }
            section.reset();
            SetUp();
            ASSERT_EQ(config_load(CONFIG_LOAD_REPLACE, saved), 1);
            EXPECT_EQ(section->fields[position].text, taken.text);
        }
    }
    std::filesystem::remove_all(dir);
}

// In a configuration declared in Latin-1 or windows-1252 a form's UTF-8 is
// stored in that encoding, so the file holds one encoding only; a character
// the encoding has no byte for is refused naming the field. What the row
// shows is the stored text read in that encoding, and it comes back as
// stored.
class DeclaredEncodingFormTest : public FieldFormTest {
protected:
    void TearDown() override { documentencoding = TEXT_AS_IS; }
};

TEST_F(DeclaredEncodingFormTest, FormValuesAreStoredInTheDeclaredEncoding) {
    struct Case {
        TextEncoding encoding;
        const char* field;
        FormValues form;
        const char* stored;  // NULL: refused with the message
        const char* message;
    } cases[] = {
        {TEXT_LATIN1, "title", {{"", "Cr\xC3\xA8me"}}, "Cr\xE8me", nullptr},
        {TEXT_LATIN1, "title", {{"", "plain"}}, "plain", nullptr},
        {TEXT_LATIN1, "title", {{"", "\xC3\xBF\xC2\xA0"}}, "\xFF\xA0", nullptr},
        {TEXT_LATIN1, "notes", {{"", "cr\xC3\xA8me\nbr\xC3\xBBl\xC3\xA9"}}, "cr\xE8me\nbr\xFBl\xE9", nullptr},
        {TEXT_LATIN1, "names", {{"", "\xC3\xA9t\xC3\xA9,hiver"}}, "\xE9t\xE9,hiver", nullptr},
        {TEXT_LATIN1, "title", {{"", "5 \xE2\x82\xAC"}}, nullptr, "Title must be ISO-8859-1 text"},
        {TEXT_LATIN1, "title", {{"", "\xC5\x91"}}, nullptr, "Title must be ISO-8859-1 text"},
        {TEXT_LATIN1, "title", {{"", "Cr\xE8me"}}, nullptr, "Title must be UTF-8 text"},
        {TEXT_LATIN1, "window", {{"", "1"}, {"2", "\xC4\x80"}}, nullptr, "Window must be ISO-8859-1 text"},
        {TEXT_WINDOWS_1252, "title", {{"", "5 \xE2\x82\xAC"}}, "5 \x80", nullptr},
        {TEXT_WINDOWS_1252, "title", {{"", "Cr\xC3\xA8me"}}, "Cr\xE8me", nullptr},
        {TEXT_WINDOWS_1252, "title", {{"", "\xC5\x91"}}, nullptr, "Title must be windows-1252 text"},
        {TEXT_AS_IS, "title", {{"", "5 \xE2\x82\xAC"}}, "5 \xE2\x82\xAC", nullptr},
    };
    for (const Case& c : cases) {
        SetUp();
        documentencoding = c.encoding;
        SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.encoding));
        int position = position_of(c.field);
        StringList refusals =
            fieldvector_form_read(section->fields, lookup_of(form_with_rest(form_at(position, c.form))));
        std::vector<std::string> got(refusals.begin(), refusals.end());
        if (c.stored) {
            EXPECT_TRUE(got.empty()) << got.front();
            EXPECT_EQ(section->fields[position].text, c.stored);
        } else {
            EXPECT_EQ(got, std::vector<std::string>{c.message});
        }
    }
}

TEST_F(DeclaredEncodingFormTest, AStoredValueIsShownInItsEncodingAndKeptAsStored) {
    struct Case {
        TextEncoding encoding;
        const char* stored;
        const char* shown;  // as the row writes it
    } cases[] = {
        {TEXT_LATIN1, "Cr\xE8me", "value=\"Cr\xC3\xA8me\""},
        // UTF-8 bytes in a Latin-1 file are Latin-1 letters all the same.
        {TEXT_LATIN1, "\xC3\xA9", "value=\"\xC3\x83\xC2\xA9\""},
        {TEXT_WINDOWS_1252, "5 \x80", "value=\"5 \xE2\x82\xAC\""},
        {TEXT_WINDOWS_1252, "\x81", "value=\"\xC2\x81\""},
    };
    for (const Case& c : cases) {
        SetUp();
        documentencoding = c.encoding;
        SCOPED_TRACE(c.stored);
        int position = position_of("title");
        Field& field = section->fields[position];
        field.text = c.stored;
        std::string shown = row("title");
        EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
        Field kept = field;
        EXPECT_NO_THROW(field_form_read(kept, lookup_of(form_submit(shown)), position));
        EXPECT_EQ(kept.text, c.stored);
    }
}

// A value written by hand in Latin-1 is shown as its letters in the page's
// UTF-8, and stays as stored when the form sends it back as shown (a text
// area's line breaks come back as CR LF); typed anew it is taken as typed.
TEST_F(FieldFormTest, AStoredLatin1ValueIsShownAsTextAndKeptUnlessItsFieldChanges) {
    struct Case {
        const char* field;
        const char* stored;
        const char* shown;  // as the row writes it
        const char* sent;   // as a browser sends it back
    } cases[] = {
        {"title", "Caf\xE9 & co", "value=\"Caf\xC3\xA9 &amp; co\"", "Caf\xC3\xA9 & co"},
        {"names", "\xE9t\xE9,hiver", "value=\"\xC3\xA9t\xC3\xA9,hiver\"", "\xC3\xA9t\xC3\xA9,hiver"},
        {"notes",
         "cr\xE8me\nbr\xFBl\xE9"
         "e",
         ">\ncr\xC3\xA8me\nbr\xC3\xBBl\xC3\xA9"
         "e</textarea>",
         "cr\xC3\xA8me\r\nbr\xC3\xBBl\xC3\xA9"
         "e"},
    };
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(c.field);
        int position = position_of(c.field);
        Field& field = section->fields[position];
        field.text = c.stored;
        field_convert(field);
        std::string shown = row(c.field);
        EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;

        Field kept = field;
        EXPECT_NO_THROW(field_form_read(kept, lookup_of(form_submit(shown)), position));
        EXPECT_EQ(kept.text, c.stored) << "sent back as the page showed it";
        kept = field;
        EXPECT_NO_THROW(field_form_read(kept, lookup_of({{field_key(position), c.sent}}), position));
        EXPECT_EQ(kept.text, c.stored) << "sent back as a browser sends it";

        Field changed = field;
        EXPECT_NO_THROW(field_form_read(changed, lookup_of({{field_key(position), "Cr\xC3\xA8me"}}), position));
        EXPECT_EQ(changed.text, "Cr\xC3\xA8me");
    }
    // A UTF-8 value is sent back as stored; its line breaks, sent as CR LF,
    // are taken as the LF they stand for.
    SetUp();
    Field& notes = section->fields[position_of("notes")];
    notes.text = "caf\xC3\xA9\nbar";
    EXPECT_NO_THROW(field_form_read(notes, lookup_of({{field_key(position_of("notes")), "caf\xC3\xA9\r\nbar"}}),
                                    position_of("notes")));
    EXPECT_EQ(notes.text, "caf\xC3\xA9\nbar");
}

TEST_F(FieldFormTest, VectorReadReportsEveryRefusalInFieldOrderAndReadsTheRest) {
    FormValues form = form_submit([&] {
        Filebuf page;
        fieldvector_dialog_rows(section->fields, &page);
        return text_of(page);
    }());
    form[field_key(position_of("number"))] = "1x";
    form[field_key(position_of("title"))] = "read anyway";
    form[field_key(position_of("limit"))] = "big";
    form[field_key(position_of("window"))] = "1";
    form[field_key(position_of("window"), "2")] = "2";
    StringList refusals = fieldvector_form_read(section->fields, lookup_of(form));
    std::vector<std::string> got(refusals.begin(), refusals.end());
    EXPECT_EQ(got, (std::vector<std::string>{"Number must be an integer",
                                             "Limit must be a file size (for example 120, 10K, 1M)"}));
    EXPECT_EQ(section->fields[position_of("title")].text, "read anyway");
}

TEST_F(FieldFormTest, FormRowsShowTheCurrentValueInTheTypesControl) {
    section->fields[position_of("switch")].text = "yes";
    section->fields[position_of("mode")].options.reset();
    section->fields[position_of("window")].int_value2 = 9;
    struct Case {
        const char* field;
        const char* shown;  // must appear in the row
    } cases[] = {
        {"switch", "value=\"false\" checked"},  // any text but true ticks No
        {"number", "name=\"F0\" value=\"7\" size=\"20\""},
        {"title", "size=\"80\""},
        {"notes", "<textarea name=\"F5\" cols=\"80\" rows=\"8\" wrap=\"virtual\">"},
        {"flags", "<table class=\"checklist\">"},
        {"flags", "name=\"F7_a\" checked"},
        {"span", "<select name=\"F11_2\">"},
        {"window", "name=\"F12_2\" value=\"9\""},
        {"extra", "name=\"F15_active\">active &nbsp;&nbsp;&nbsp;"},
        {"mode", "EnterContent('Fast mode', 'quick'); Activate();"},
        {"number", "EnterContent('Number', 'an int'); Activate();\" onmouseout=\"deActivate();\""},
    };
    for (const Case& c : cases)
        EXPECT_NE(row(c.field).find(c.shown), std::string::npos) << c.field << "\n" << row(c.field);
    EXPECT_EQ(row("mode").find("checked"), std::string::npos) << "no option selected, none ticked";
    EXPECT_EQ(row("hidden"), "");
}

TEST_F(FieldFormTest, RowsAlternateAndADisabledFieldKeepsItsPosition) {
    FieldVector fields;
    fields.emplace_back(true, "a", "A", "", "1", FIELD_INT, false);
    fields.emplace_back(false, "b", "B", "", "2", FIELD_INT, false);
    fields.emplace_back(true, "c", "C", "", "3", FIELD_INT, false);
    Filebuf page;
    fieldvector_dialog_rows(fields, &page);
    std::string html = text_of(page);
    EXPECT_NE(html.find("entryfieldeven"), std::string::npos);
    EXPECT_LT(html.find("entryfieldeven"), html.find("entryfieldodd"));
    EXPECT_EQ(html.find("name=\"F1\""), std::string::npos);
    EXPECT_NE(html.find("name=\"F2\""), std::string::npos);
}

TEST_F(FieldFormTest, FarPositionsReadTheirWholeKey) {
    Field field(true, "n", "N", "", "0", FIELD_INT, false);
    FormValues form = {{"F1000", "1000"}, {"F100", "100"}};
    field_form_read(field, lookup_of(form), 1000);
    EXPECT_EQ(field.int_value, 1000);
}

// A password is never written into a page; an empty input keeps it and the
// box beside the input clears it.
TEST_F(FieldFormTest, PasswordsStayOffThePage) {
    FieldVector fields;
    fields.emplace_back(true, "interface_password", "Interface password", "", "", FIELD_STRING, false);
    fields[0].text = "s3cr&t";
    Filebuf page;
    fieldvector_dialog_rows(fields, &page);
    std::string html = text_of(page);
    EXPECT_EQ(html.find("s3cr"), std::string::npos) << html;
    EXPECT_NE(html.find("type=\"password\" name=\"F0\" value=\"\""), std::string::npos) << html;

    struct Case {
        FormValues form;
        const char* stored;
    } cases[] = {
        {form_submit(html), "s3cr&t"},
        {{{"F0", ""}}, "s3cr&t"},
        {{{"F0", "next"}}, "next"},
        {{{"F0", ""}, {"F0_clear", "on"}}, ""},
        {{{"F0", "next"}, {"F0_clear", "on"}}, "next"},
    };
    for (const Case& c : cases) {
        FieldVector copy = fields;
        EXPECT_TRUE(fieldvector_form_read(copy, lookup_of(c.form)).empty());
        EXPECT_EQ(copy[0].text, c.stored);
    }
}

}  // namespace
