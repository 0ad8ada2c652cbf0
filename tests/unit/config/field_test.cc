#include "field.h"
#include "fatal_death.h"
#include "section_fixture.h"
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

namespace {

const char* FLAW = "<flaw>";  // the value must be refused
const char* MISSING = nullptr;  // no element at all

class FieldTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_description();
        section = std::make_unique<TestSection>();
    }
    const Field& field(const std::string& name) {
        for (const Field& f : section->fields)
            if (f.name == name) return f;
        ADD_FAILURE() << "no field " << name;
        return section->fields[0];
    }
    std::unique_ptr<TestSection> section;
};

TEST_F(FieldTest, LoadsEveryTypeByTable) {
    struct Case {
        const char* field;
        const char* text;  // MISSING: no element
        const char* typed;  // FLAW: refused
    } cases[] = {
        {"number", "12", "12"},
        {"number", " 12", "12"},
        {"number", "-5", "-5"},
        {"number", "2147483647", "2147483647"},
        {"number", "-2147483648", "-2147483648"},
        {"number", "2147483648", FLAW},  // past what the field holds
        {"number", "-2147483649", FLAW},
        {"number", "99999999999999999999", FLAW},
        {"number", "12abc", FLAW},
        {"number", "0x10", FLAW},
        {"number", MISSING, "0"},
        {"count", "4294967295", "4294967295"},
        {"count", "+7", "7"},
        {"count", "-1", "4294967295"},  // a minus sign wraps modulo 2^32
        {"count", " -5", "4294967291"},
        {"count", "-0", "0"},
        {"count", "-4294967295", "1"},
        {"count", "-4294967296", FLAW},  // past 32 bits after the sign too
        {"count", "-18446744073709551615", FLAW},
        {"count", "--1", FLAW},
        {"count", "4294967296", FLAW},
        {"count", "abc", FLAW},
        {"count", MISSING, "0"},
        {"switch", "TRUE", "1"},
        {"switch", "true", "1"},
        {"switch", "FALSE", "0"},
        {"switch", "false", "0"},
        {"switch", "True", FLAW},
        {"switch", "yes", FLAW},
        {"switch", MISSING, FLAW},
        {"ratio", "2.25", "2.25"},
        {"ratio", "1e3", "1000"},
        {"ratio", "1,5", FLAW},
        {"ratio", "1e999", FLAW},
        {"ratio", "-1e999", FLAW},
        {"ratio", MISSING, "0"},
        {"title", "Tom &amp; Jerry", "Tom & Jerry"},
        {"title", MISSING, ""},
        {"notes", "one&#x0A;two", "one\ntwo"},
        {"mode", "slow", "2|001"},
        {"mode", "fast", "0|100"},
        {"mode", "Slow", "0|000"},  // no match: no mark, index kept
        {"flags", "a,c,zzz", "5|101|a;c;zzz"},
        {"flags", "b", "2|010|b"},
        {"flags", MISSING, "0|000|"},
        {"names", "alpha,,beta", "alpha;;beta"},
        {"names", MISSING, ""},
        {"clients", "10.0.0.0-10.255.255.255, 192.168.1.1", "10.0.0.0-10.255.255.255; 192.168.1.1- 192.168.1.1"},
        {"clients", "-10.0.0.5", "0.0.0.0-10.0.0.5"},
        {"clients", MISSING, ""},
        {"clients", "1.2.3", FLAW},
        {"ports", "80,8000-8080", "80-80;8000-8080"},
        {"ports", MISSING, ""},
        {"ports", "0", FLAW},
        {"span", "LOW,High", "0,2"},
        {"span", "mid,mid", "1,1"},
        {"span", "low", FLAW},
        {"span", "low,top", FLAW},
        {"span", MISSING, FLAW},
        {"window", "10,1", "10,1"},
        {"window", "1,10", "1,10"},
        {"window", "0,5", FLAW},
        {"window", "5,11", FLAW},
        {"window", "5", FLAW},
        {"window", MISSING, FLAW},
        {"limit", "10k", "10240"},
        {"limit", "10KB", "10240"},
        {"limit", "10kbit", "10240"},
        {"limit", "10 K", "10240"},
        {"limit", "10k more words", "10240"},
        {"limit", "2M", "2097152"},
        {"limit", "1g", "1073741824"},
        {"limit", "4095M", "4293918720"},
        {"limit", "4294967295", "4294967295"},
        {"limit", "4g", FLAW},
        {"limit", "4294967296", FLAW},
        {"limit", "99999999999G", FLAW},
        {"limit", "-1M", FLAW},
        {"limit", " -1", FLAW},
        {"limit", "1.5m", FLAW},
        {"limit", "10 kilo", FLAW},
        {"limit", MISSING, FLAW},
        {"quota", "4g", "4294967296"},
        {"quota", "5", "5"},
        {"quota", "3 Gbit", "3221225472"},
        {"quota", "1 tb", FLAW},
        {"quota", "17179869183G", "18446744072635809792"},
        {"quota", "18446744073709551615", "18446744073709551615"},
        {"quota", "17179869184G", FLAW},
        {"quota", "18446744073709551616", FLAW},
        {"quota", "-5M", FLAW},
        {"quota", MISSING, FLAW},
        {"undeclared", "any", "0|"},
    };
    for (const Case& c : cases) {
        Field f = field(c.field);
        std::string before = field_typed(f);
        std::string body = c.text ? std::string("<") + c.field + ">" + c.text + "</" + c.field + ">" : "";
        auto doc = unittest_config(body);
        XmlElement cursor(doc.get(), "unittest");
        int result = f.load(cursor);
        if (c.typed == FLAW) {
            EXPECT_EQ(result, -1) << c.field << " " << (c.text ? c.text : "(missing)");
            EXPECT_EQ(field_typed(f), before) << c.field << ": a refused value must leave the typed value";
        } else {
            EXPECT_EQ(result, 0) << c.field << " " << (c.text ? c.text : "(missing)");
            EXPECT_EQ(field_typed(f), c.typed) << c.field << " " << (c.text ? c.text : "(missing)");
        }
    }
}

TEST_F(FieldTest, ManySelectionLoadsReplaceEarlierMarks) {
    Field f = field("flags");
    auto first = unittest_config("<flags>a,c</flags>");
    auto second = unittest_config("<flags>b</flags>");
    f.load(XmlElement(first.get(), "unittest"));
    f.load(XmlElement(second.get(), "unittest"));
    EXPECT_EQ(field_typed(f), "2|010|b");
}

TEST_F(FieldTest, ConstructorSetsDefaultsByType) {
    EXPECT_EQ(field("number").int_value, 7);
    EXPECT_EQ(field("count").uint_value, 3u);
    EXPECT_EQ(field("switch").int_value, 1);
    for (const char* yes : {"True", "TRUE", "true"})
        EXPECT_EQ(Field(true, "b", "B", "", std::string(yes), FIELD_BOOL, false).int_value, 1) << yes;
    EXPECT_EQ(Field(true, "b", "B", "", std::string("yes"), FIELD_BOOL, false).int_value, 0);
    EXPECT_EQ(field("span").text, "low,low");  // reads back as the indexes it holds
    EXPECT_EQ(field_typed(field("span")), "0,0");
    EXPECT_EQ(field("ratio").double_value, 0);  // converted only by a load
    EXPECT_TRUE(field("names").string_list.empty());
    EXPECT_EQ(field("window").min, 1);
    EXPECT_EQ(field("window").max, 10);
    EXPECT_EQ(field("limit").uint_value, 10240u);
    EXPECT_EQ(field("quota").long_value, 4294967296ull);
    EXPECT_EQ(field("mode").text, "");
    EXPECT_EQ(field_typed(field("mode")), "0|010");  // marks come from the description
    EXPECT_EQ(field("mode").options[2].label, "slow");  // no comment: labelled by value
    EXPECT_EQ(field("mode").options[0].label, "Fast mode");
    EXPECT_EQ(field("mode").options2.size(), 3u);
    EXPECT_FALSE(field("number").active);
    EXPECT_TRUE(field("extra").optional);
    EXPECT_FALSE(field("hidden").enabled);
    struct Size {
        const char* field;
        int size;
    } sizes[] = {{"number", 20}, {"title", 80},  {"names", 80}, {"clients", 80}, {"ports", 80},
                 {"notes", 20},  {"mode", 0},    {"flags", 0},  {"span", 0},     {"window", 20}};
    for (const Size& s : sizes) EXPECT_EQ(field(s.field).size, s.size) << s.field;
}

TEST_F(FieldTest, NatureTextsByType) {
    struct Case {
        const char* field;
        const char* nature;
    } cases[] = {
        {"number", "an integer"},
        {"count", "a positive integer"},
        {"switch", "true or false"},
        {"ratio", "a floating point number"},
        {"title", "a string"},
        {"notes", "a multi-line string"},
        {"mode", "a string among these values : fast,safe,slow"},
        {"flags", "a list of strings among these values : a,b,c"},
        {"names", "a string list"},
        {"clients", "an IP range list (see manual)"},
        {"ports", "a port range list (see manual)"},
        {"span", "a couple of strings among these values : low,mid,high"},
        {"window", "a couple of integers between 1 and 10 inclusive"},
        {"limit", "a file size (for example 120, 10K, 1M)"},
        {"quota", "a file size (for example 120, 10K, 1M)"},
        {"undeclared", "a string among these values : "},
    };
    for (const Case& c : cases) EXPECT_EQ(field(c.field).nature(), c.nature) << c.field;
}

TEST_F(FieldTest, PossibleValuesJoinOptions) {
    StringSelectVector options;
    Field none(true, "f", "F", "", options, FIELD_STRING_SELECT_ONE, false);
    options.emplace_back("a", "a", "", false);
    Field one(true, "f", "F", "", options, FIELD_STRING_SELECT_ONE, false);
    options.emplace_back("b", "b", "", false);
    Field two(true, "f", "F", "", options, FIELD_STRING_SELECT_ONE, false);
    EXPECT_EQ(none.possible_values(), "");
    EXPECT_EQ(one.possible_values(), "a");
    EXPECT_EQ(two.possible_values(), "a,b");
}

// A field whose table bounds it refuses a value outside them as one that does
// not convert, and says what it takes; a value the bounds give a meaning to
// (here -1) loads.
TEST_F(FieldTest, TableBoundsRefuseValuesOutsideThem) {
    struct Case {
        const char* text;
        const char* typed;  // FLAW: refused
    } cases[] = {
        {"-1", "-1"}, {"0", "0"}, {"65535", "65535"}, {"-2", FLAW}, {"65536", FLAW}, {"99999999999", FLAW},
    };
    for (const Case& c : cases) {
        Item entry(*section->subsection_get("rule"));
        auto doc = unittest_config(std::string("<rule><port>") + c.text + "</port></rule>");
        XmlElement rule(doc.get(), "unittest", "rule");
        Field& port = entry.fields[TestSection::RULE_PORT];
        int before = port.int_value;
        EXPECT_EQ(port.load(rule), c.typed == FLAW ? -1 : 0) << c.text;
        EXPECT_EQ(field_typed(port), c.typed == FLAW ? std::to_string(before) : c.typed) << c.text;
    }
    Item entry(*section->subsection_get("rule"));
    EXPECT_EQ(entry.fields[TestSection::RULE_PORT].nature(), "an integer between -1 and 65535 inclusive");
    EXPECT_EQ(field("number").nature(), "an integer");  // no bounds of its own
}

// The bounds of an unsigned field hold the value a minus sign wraps to.
TEST_F(FieldTest, BoundsOfAnUnsignedFieldHoldItsWrappedValue) {
    struct Case {
        const char* text;
        const char* typed;  // FLAW: refused
    } cases[] = {{"0", "0"}, {"-0", "0"}, {"65535", "65535"}, {"65536", FLAW}, {"-1", FLAW}, {"-65535", FLAW}};
    for (const Case& c : cases) {
        Field count = field("count");
        count.bounds = field_bounds(0, 65535);
        std::string before = field_typed(count);
        auto doc = unittest_config(std::string("<count>") + c.text + "</count>");
        XmlElement cursor(doc.get(), "unittest");
        EXPECT_EQ(count.load(cursor), c.typed == FLAW ? -1 : 0) << c.text;
        EXPECT_EQ(field_typed(count), c.typed == FLAW ? before : c.typed) << c.text;
    }
}

TEST_F(FieldTest, FlawReportHasTheExactText) {
    Field number = field("number");
    auto doc = unittest_config("<number>12abc</number><rule><port>eighty</port></rule>");
    XmlElement global(doc.get(), "unittest");
    EXPECT_EQ(number.load(global), -1);
    EXPECT_EQ(number.error_text(global),
              "flawed XML file, section unittest, element : number must be an integer, but it is given value 12abc");
    Item entry(*section->subsection_get("rule"));
    XmlElement rule(doc.get(), "unittest", "rule");
    EXPECT_EQ(entry.load(rule), 1);
    EXPECT_EQ(entry.fields[TestSection::RULE_PORT].error_text(rule),
              "flawed XML file, section unittest, element rule: port must be an integer between -1 and 65535 inclusive, "
              "but it is given value eighty");
}

TEST_F(FieldTest, SwitchableFieldByActiveAttribute) {
    struct Case {
        const char* element;
        bool throws;
        bool active;
        int value;
    } cases[] = {
        {"<extra>42</extra>", false, true, 42},
        {"<extra active=\"true\">42</extra>", false, true, 42},
        {"<extra active=\"TRUE\">42</extra>", false, true, 42},
        {"<extra active=\"false\">42</extra>", false, false, 5},  // typed value untouched
        {"<extra active=\"FALSE\">42</extra>", false, false, 5},
        {"<extra active=\"no\">42</extra>", true, false, 5},
        {"", true, false, 5},
    };
    for (const Case& c : cases) {
        Field f = field("extra");
        auto doc = unittest_config(c.element);
        XmlElement cursor(doc.get(), "unittest");
        if (c.throws) {
            EXPECT_THROW(f.load(cursor), ConfigError) << c.element;
        } else {
            EXPECT_EQ(f.load(cursor), 0) << c.element;
        }
        EXPECT_EQ(f.active, c.active) << c.element;
        EXPECT_EQ(f.int_value, c.value) << c.element;
    }
}

TEST_F(FieldTest, DisabledFieldIsNeitherLoadedNorConverted) {
    Field hidden = field("hidden");
    auto doc = unittest_config("<hidden>other</hidden>");
    EXPECT_EQ(hidden.load(XmlElement(doc.get(), "unittest")), 0);
    EXPECT_EQ(hidden.text, "secret");
}

TEST_F(FieldTest, InactiveFieldSurvivesSaveAndLoad) {
    Field extra = field("extra");
    extra.text = "42";
    extra.active = false;
    TiXmlDocument doc;
    doc.LinkEndChild(new TiXmlElement(CONFIG_ROOT));
    TiXmlElement* unittest = new TiXmlElement("unittest");
    doc.FirstChildElement()->LinkEndChild(unittest);
    extra.save(unittest);
    TiXmlPrinter printer;
    unittest->Accept(&printer);
    EXPECT_NE(std::string(printer.CStr()).find("<extra active=\"false\">42</extra>"), std::string::npos)
        << printer.CStr();
    Field reloaded = field("extra");
    reloaded.int_value = 9;
    EXPECT_EQ(reloaded.load(XmlElement(&doc, "unittest")), 0);
    EXPECT_FALSE(reloaded.active);
    EXPECT_EQ(reloaded.text, "42");
    EXPECT_EQ(reloaded.int_value, 9);
}

TEST(FieldConversions, ByTable) {
    EXPECT_EQ(string_to_int(""), 0);
    EXPECT_EQ(string_to_int("-2147483648"), INT32_MIN);
    EXPECT_THROW(string_to_int("-2147483649"), ConfigError);
    EXPECT_EQ(string_to_uint("4294967295"), 4294967295u);
    EXPECT_EQ(string_to_uint("-1"), 4294967295u);
    EXPECT_THROW(string_to_uint("-4294967296"), ConfigError);
    EXPECT_EQ(string_to_double(""), 0);
    EXPECT_EQ(string_to_double(" -0.25"), -0.25);
    for (const char* bad : {" ", "+", "1 ", "1.0", "--1"}) EXPECT_THROW(string_to_int(bad), ConfigError) << bad;
    for (const char* bad : {"", "k", " ", "x10"}) EXPECT_THROW(string_to_filesize(bad), ConfigError) << bad;
    EXPECT_EQ(string_to_filesize("7"), 7u);
    EXPECT_EQ(string_to_filesize("3 mbit"), 3u << 20);
    EXPECT_EQ(string_to_longfilesize("16 GB"), 16ull << 30);
}

TEST(FieldTypes, NamesAreExactAndCaseSensitive) {
    EXPECT_EQ(Field::type_get("INT"), (unsigned)FIELD_INT);
    EXPECT_EQ(Field::type_get("STRING_RANGE"), (unsigned)FIELD_STRING_RANGE);
    EXPECT_EQ(Field::type_get("DOUBLE"), (unsigned)FIELD_DOUBLE);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_FATAL("field", "type_get", Field::type_get("int"));
}

}  // namespace
