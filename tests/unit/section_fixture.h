// The unit tests' own sections, built from tests/data/section.xml.
#ifndef QUORVANEL_TEST_SECTION_FIXTURE_H
#define QUORVANEL_TEST_SECTION_FIXTURE_H
#include "section.h"
#include "xml.h"
#include "test_paths.h"
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <string>

// Loads the tests' section description into `sectionxml` once.
inline TiXmlDocument* test_description() {
    // The document is never deleted, so `sectionxml` and whatever points into it stay valid until
    // the process ends.
    static TiXmlDocument* description = [] {
        auto* doc = new TiXmlDocument();
        // A failed load is reported in the first test that asks, and later callers get the same
        // unloaded document without a new message.
        EXPECT_TRUE(doc->LoadFile(test_data_path("/section.xml").c_str())) << doc->ErrorDesc();
        return doc;
    }();
    // Set on every call, outside the one-time load, so a test that follows one using another
    // description gets this one back.
    sectionxml = description;
    return description;
}

// A section subclass as the real ones are written: a table of the fields it
// reads, checked against the description, and pointers into field values.
class TestSection : public Section {
public:
    // The values are indexes into `fields`, as the constructor shows with NUMBER and TITLE, so a
    // new enumerator needs its row in `globals` at the same place.
    enum Global {
        NUMBER, COUNT, SWITCH, RATIO, TITLE, NOTES, MODE, FLAGS, NAMES, CLIENTS, PORTS,
        SPAN, WINDOW, LIMIT, QUOTA, EXTRA, HIDDEN, UNDECLARED
    };
    // Together the rows use every type that field_typed() prints; a type added there needs a row
    // here to be covered.
    static constexpr FieldSpec globals[] = {
        {NUMBER, "number", FIELD_INT},
        {COUNT, "count", FIELD_UINT},
        {SWITCH, "switch", FIELD_BOOL},
        {RATIO, "ratio", FIELD_DOUBLE},
        {TITLE, "title", FIELD_STRING},
        {NOTES, "notes", FIELD_MULTILINE_STRING},
        {MODE, "mode", FIELD_STRING_SELECT_ONE},
        {FLAGS, "flags", FIELD_STRING_SELECT_MANY},
        {NAMES, "names", FIELD_STRING_LIST},
        {CLIENTS, "clients", FIELD_IP_RANGE_LIST},
        {PORTS, "ports", FIELD_PORT_RANGE_LIST},
        {SPAN, "span", FIELD_STRING_RANGE},
        {WINDOW, "window", FIELD_INT_RANGE},
        {LIMIT, "limit", FIELD_FILE_SIZE},
        {QUOTA, "quota", FIELD_LONG_FILE_SIZE},
        {EXTRA, "extra", FIELD_INT},
        {HIDDEN, "hidden", FIELD_STRING},
        {UNDECLARED, "undeclared", FIELD_STRING_SELECT_ONE},
    };
    // Numbering starts again at 0, since each nested table is checked by itself under its own
    // element name.
    enum Rule { RULE_PATTERN, RULE_PORT, RULE_NOTE };
    static constexpr FieldSpec rule_fields[] = {
        {RULE_PATTERN, "pattern", FIELD_STRING},
        {RULE_PORT, "port", FIELD_INT, FIELD_PORT_OR_MINUS_ONE},
        {RULE_NOTE, "note", FIELD_STRING},
    };
    enum Peer { PEER_HOST, PEER_WEIGHT };
    static constexpr FieldSpec peer_fields[] = {
        {PEER_HOST, "host", FIELD_STRING},
        {PEER_WEIGHT, "weight", FIELD_UINT},
    };

    // Counts the calls of update(), so a test can tell whether and how often the section was
    // notified.
    int updates = 0;
    const int* number;        // read through for the life of the section
    const std::string* title;

    // Call test_description() before building one: the layout checks need the description that it
    // makes current.
    TestSection() : Section("unittest", 0) {
        layout_check(globals);
        layout_check("rule", rule_fields);
        layout_check("peer", peer_fields);
        // These point at the elements themselves, so a value changed in place shows through them.
        // Anything that moved the elements of `fields` would leave both dangling.
        number = &fields[NUMBER].int_value;
        title = &fields[TITLE].text;
    }
    void update() override { updates++; }
};

// Has no field table and no layout check; it serves where a test needs another section with an
// update count of its own.
class SecondSection : public Section {
public:
    int updates = 0;
    SecondSection() : Section("second", 1) {}
    void update() override { updates++; }
};

// A parsed configuration document from text.
inline std::unique_ptr<TiXmlDocument> config_from(const std::string& text) {
    auto doc = std::make_unique<TiXmlDocument>();
    doc->Parse(text.c_str());
    // A text that does not parse fails the test but still returns a document, so callers never get
    // null.
    EXPECT_FALSE(doc->Error()) << doc->ErrorDesc() << "\n" << text;
    return doc;
}

// The "unittest" fields that must be present for the section to load.
#define UNITTEST_REQUIRED \
    "<switch>true</switch><span>low,high</span><window>1,2</window><limit>1</limit><quota>1</quota><extra>1</extra>"

// `depth` elements, each inside the one before.
inline std::string nested_elements(int depth) {
    // Depth 2 gives "<a><a></a></a>", and 0 gives the empty text.
    std::string text;
    for (int i = 0; i < depth; i++) text += "<a>";
    for (int i = 0; i < depth; i++) text += "</a>";
    return text;
}

// A configuration document whose root holds nested_elements(depth).
inline std::string nested_config(int depth) { return "<quorvanel>" + nested_elements(depth) + "</quorvanel>"; }

// A document holding one "unittest" section with `body`.
inline std::unique_ptr<TiXmlDocument> unittest_config(const std::string& body) {
    // The body goes in as markup, unescaped, so it can hold elements, and a literal < or & must
    // already be written as an entity.
    return config_from("<quorvanel><unittest>" + body + "</unittest></quorvanel>");
}

// The typed value of a field as one comparable text.
inline std::string field_typed(const Field& f) {
    std::string out;
    // One digit for each option in order: the first and third of three selected give "101".
    auto marks = [&](const StringSelectVector& options) {
        std::string m;
        for (const StringSelect& o : options) m += o.selected ? '1' : '0';
        return m;
    };
    // A flag, not an empty result, marks the first item, so an empty first string still counts: ""
    // and "a" give ";a".
    auto joined = [](const StringList& list) {
        std::string j;
        bool first = true;
        for (const std::string& s : list) j += (first ? "" : ";") + s, first = false;
        return j;
    };
    switch (f.type) {
    case FIELD_INT:
    // A boolean comes out as the number stored, not as a word.
    case FIELD_BOOL:
        return std::to_string(f.int_value);
    case FIELD_UINT:
    case FIELD_FILE_SIZE:
        return std::to_string(f.uint_value);
    case FIELD_LONG_FILE_SIZE:
        return std::to_string(f.long_value);
    case FIELD_DOUBLE: {
        char d[64];
        // %g keeps six significant digits, so 1234567 prints as 1.23457e+06 and values that differ
        // only beyond that compare equal.
        snprintf(d, sizeof d, "%g", f.double_value);
        return d;
    }
    case FIELD_STRING:
    case FIELD_MULTILINE_STRING:
        return f.text;
    case FIELD_STRING_SELECT_ONE:
        return std::to_string(f.int_value) + "|" + marks(f.options);
    case FIELD_STRING_SELECT_MANY:
        // Both bars are written even when nothing is selected, so an empty part keeps its place.
        return std::to_string(f.int_value) + "|" + marks(f.options) + "|" + joined(f.string_list);
    case FIELD_STRING_LIST:
        return joined(f.string_list);
    case FIELD_IP_RANGE_LIST:
        // Testing `out` for emptiness is enough here, since each range adds at least its dash.
        for (const IpRange& r : f.ip_ranges.ranges) out += (out.empty() ? "" : ";") + r.from + "-" + r.to;
        return out;
    case FIELD_PORT_RANGE_LIST:
        // Ports 80 to 80 and 8000 to 8080 give "80-80;8000-8080"; a single port keeps both ends.
        for (const PortRange& r : f.port_ranges.ranges)
            out += (out.empty() ? "" : ";") + std::to_string(r.lo) + "-" + std::to_string(r.hi);
        return out;
    case FIELD_STRING_RANGE:
    // A string range is compared by its two stored numbers too, not by its words.
    case FIELD_INT_RANGE:
        return std::to_string(f.int_value) + "," + std::to_string(f.int_value2);
    }
    // Reached by a type without a case above; the mark makes a comparison fail visibly where an
    // empty text might pass.
    return "?";
}

#endif
