// Typed configuration values: one field of a section or of an entry, the
// table of field types, the vector of a section's or template's fields, and
// the text-to-number conversions shared with the web interface.
#ifndef QUORVANEL_FIELD_H
#define QUORVANEL_FIELD_H
#include "config_error.h"
#include "ranges.h"
#include "stringlist.h"
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class Filebuf;
class TiXmlElement;
class XmlElement;

// Type codes, shared with the web interface's field editor.
enum FieldTypeCode : unsigned {
    FIELD_INT = 0,
    FIELD_UINT = 1,
    FIELD_BOOL = 2,
    FIELD_STRING = 3,
    FIELD_STRING_SELECT_ONE = 4,
    FIELD_STRING_SELECT_MANY = 5,
    FIELD_STRING_LIST = 6,
    FIELD_IP_RANGE_LIST = 7,
    FIELD_PORT_RANGE_LIST = 8,
    FIELD_STRING_RANGE = 10,
    FIELD_INT_RANGE = 11,
    FIELD_FILE_SIZE = 12,
    FIELD_MULTILINE_STRING = 13,
    FIELD_LONG_FILE_SIZE = 14,
    FIELD_DOUBLE = 15,
};

// Bounds a section's field table puts on a number field beyond what its type
// holds; a value outside them does not convert. Unset: the type's range is
// the field's.
struct FieldBounds {
    bool set = false;
    long long lowest = 0;
    long long highest = 0;
};
constexpr FieldBounds field_bounds(long long lowest, long long highest) { return FieldBounds{true, lowest, highest}; }
// The bounds most tables need: counts and durations, TCP and UDP ports, and
// both where -1 has a meaning of its own (no limit, the default port).
constexpr FieldBounds FIELD_NOT_NEGATIVE = field_bounds(0, 2147483647);
constexpr FieldBounds FIELD_MINUS_ONE_OR_MORE = field_bounds(-1, 2147483647);
constexpr FieldBounds FIELD_PORT = field_bounds(0, 65535);
constexpr FieldBounds FIELD_PORT_OR_MINUS_ONE = field_bounds(-1, 65535);

// The format of the report of a value that does not convert.
#define FIELD_FLAW_FORMAT "flawed XML file, section %s, element %s: %s must be %s, but it is given value %s"

class Field {
public:
    bool enabled;  // a disabled field is never loaded or converted, but saved
    std::string name;
    unsigned type;
    std::string comment;
    std::string desc;
    int size;  // input-box width in the web interface
    int min;   // bounds of an INT_RANGE
    int max;
    bool optional;  // has the on/off attribute "active"
    bool active;
    int int_value;   // INT, BOOL, select index or mask, first of a range
    int int_value2;  // second of a range
    unsigned uint_value;
    uint64_t long_value;
    std::string text;  // the raw value; what is saved
    StringList string_list;
    IpRangeList ip_ranges;
    PortRangeList port_ranges;
    StringSelectVector options;
    StringSelectVector options2;
    double double_value;
    FieldBounds bounds;  // from the section's field table

    // Every type but the selections; the default's conversion may throw
    // ConfigError.
    Field(bool enabled, const std::string& name, const std::string& comment, const std::string& desc,
          const std::string& value, unsigned type, bool optional);
    // The selection types, from their option set.
    Field(bool enabled, const std::string& name, const std::string& comment, const std::string& desc,
          const StringSelectVector& options, unsigned type, bool optional);

    // Code of a type name; an unknown name is a fault of the description.
    static unsigned type_get(const std::string& type_name);
    // Reads the field's element below the cursor. Returns 0, or -1 when the
    // value does not convert (reported by error_log; the typed value is left
    // as it was). A missing switchable element or a bad "active" attribute
    // throws ConfigError.
    int load(const XmlElement& cursor);
    void save(TiXmlElement* parent) const;
    std::string possible_values() const;
    std::string nature() const;
    // Logs the "flawed XML file" report for this field's text.
    void error_log(const XmlElement& cursor) const;
    std::string error_text(const XmlElement& cursor) const;
    // The read-only row of the field, or nothing when it has no value to
    // show; flips `odd` when it writes.
    void display(Filebuf* page, bool& odd) const;
};

// Derives the typed value from the field's text as the loader does; throws
// ConfigError when the text is not a value of the type. Shared with the web
// interface's form reading, so that a form accepts exactly what a
// configuration file may hold.
void field_convert(Field& field);
// Whether the field holds a password: its name says so. Such a value is
// never shown, searched or sent back in a form.
bool field_is_secret(const Field& field);

// Option sets of a description, by name.
typedef std::map<std::string, StringSelectVector> OptionSets;

// Fields in position order: index k holds the field numbered k.
class FieldVector : public std::vector<Field> {
public:
    FieldVector() = default;
    FieldVector(const TiXmlElement* element, const OptionSets& sets);
    // One field per child element of a description field list; faults of the
    // description are fatal, a default that does not convert throws
    // ConfigError.
    void parse(const TiXmlElement* element, const OptionSets& sets);
    void save(TiXmlElement* parent) const;
    // The read-only rows of every field, alternating from the even class.
    void display(Filebuf* page) const;
};

// Whole-text conversions; each throws ConfigError when the text is not one.
int string_to_int(const std::string& text);
unsigned string_to_uint(const std::string& text);
double string_to_double(const std::string& text);
unsigned string_to_filesize(const std::string& text);
uint64_t string_to_longfilesize(const std::string& text);

#endif
