// Field values: the type table that drives conversion, validation and the
// nature texts, the field's load and save, field vectors, and conversions.
#include "field.h"
#include "fatal.h"
#include "log.h"
#include "xml.h"
#include <cctype>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// How a type's nature text is completed.
enum NatureKind { NATURE_PLAIN, NATURE_OPTIONS, NATURE_BOUNDS };

// One row per type code: the constructor that takes a default text calls on_default, field_convert
// calls on_load. Both pointers are called without a null test, so a type with nothing to convert
// needs convert_nothing in its row.
struct FieldTypeInfo {
    unsigned code;
    const char* name;
    const char* nature;
    NatureKind nature_kind;
    int size;                            // input-box width
    void (*on_default)(Field& field);    // converts the description default
    void (*on_load)(Field& field);       // converts a loaded text; throws ConfigError
};

// For types whose text already is the value, and for lists whose default text is kept but not
// taken apart before a load.
void convert_nothing(Field&) {}

// Defaults are converted inside the constructor, while the field's bounds are still unset, so no
// default is held against them.
void default_int(Field& f) { f.int_value = string_to_int(f.text); }
void default_uint(Field& f) { f.uint_value = string_to_uint(f.text); }
// More lenient than load_bool: "True" counts as true here, and a word other than true gives false
// without an error.
void default_bool(Field& f) { f.int_value = strcasecmp(f.text.c_str(), "true") == 0; }
// The description value of an INT_RANGE is the pair of limits, not a starting range: limits 0 and
// 100 set min and max, while int_value and int_value2 stay 0. The text keeps the limits, so a save
// before any load writes them as the range.
void default_int_range(Field& f) {
    Couple bounds(f.text);
    f.min = string_to_int(bounds.first());
    f.max = string_to_int(bounds.second());
}
// Unlike the integer defaults, an empty text does not read as 0 here: filesize_read wants at least
// one digit, so the description has to give a size.
void default_filesize(Field& f) { f.uint_value = string_to_filesize(f.text); }
void default_longfilesize(Field& f) { f.long_value = string_to_longfilesize(f.text); }

// A converted value that the field's table bounds leave out does not
// convert either; the typed value is set only once it passed.
template <typename T>
T within_bounds(const Field& f, T value) {
    long double exact = static_cast<long double>(value);  // holds every 64-bit value
    // Both ends belong to the range: under FIELD_PORT 0 and 65535 pass and 65536 throws. Comparing
    // as long double keeps an unsigned value from being mixed with a negative lower bound.
    if (f.bounds.set && (exact < f.bounds.lowest || exact > f.bounds.highest)) throw ConfigError();
    return value;
}

void load_int(Field& f) { f.int_value = within_bounds(f, string_to_int(f.text)); }
// The bounds see the value after a minus sign has wrapped it: "-1" arrives as 4294967295, which
// FIELD_NOT_NEGATIVE refuses because it is above 2147483647.
void load_uint(Field& f) { f.uint_value = within_bounds(f, string_to_uint(f.text)); }
void load_double(Field& f) { f.double_value = within_bounds(f, string_to_double(f.text)); }
void load_filesize(Field& f) { f.uint_value = within_bounds(f, string_to_filesize(f.text)); }
void load_longfilesize(Field& f) { f.long_value = within_bounds(f, string_to_longfilesize(f.text)); }

void load_bool(Field& f) {
    // Only these exact spellings load; "True" or an empty text throws and leaves int_value alone.
    if (f.text == "true" || f.text == "TRUE")
        f.int_value = 1;
    else if (f.text == "false" || f.text == "FALSE")
        f.int_value = 0;
    else
        throw ConfigError();
}

// No matching option is no error: the previous index stays.
void load_select_one(Field& f) {
    // Every option is visited, so the marks of an earlier load are cleared even when nothing
    // matches. If two options share a value, both are marked and the later index is kept.
    for (size_t k = 0; k < f.options.size(); k++) {
        f.options[k].selected = f.options[k].value == f.text;
        if (f.options[k].selected) f.int_value = (int)k;
    }
}

// The mask has one bit per option; options past the 32nd are marked but
// cannot be represented in it.
void load_select_many(Field& f) {
    StringList parts(f.text, ',');
    unsigned mask = 0;
    // With options a, b and c, the text "a,c" sets bits 0 and 2, a mask of 5. A word that names no
    // option sets no bit and raises no error, but stays in string_list. The test on k also keeps
    // the shift below the width of unsigned, beyond which it is undefined.
    for (size_t k = 0; k < f.options.size(); k++) {
        f.options[k].selected = parts.has(f.options[k].value);
        if (f.options[k].selected && k < 32) mask |= 1u << k;
    }
    f.string_list = parts;
    // Read int_value as a bit pattern here: the option with index 31 makes it negative.
    f.int_value = (int)mask;
}

void load_string_list(Field& f) { f.string_list = StringList(f.text, ','); }
void load_ip_ranges(Field& f) { f.ip_ranges = IpRangeList(f.text); }
void load_port_ranges(Field& f) { f.port_ranges = PortRangeList(f.text); }

// The first name is looked up in options and the second in options2. The constructor fills both
// from one set, yet the indexes belong to separate vectors and must be read against their own.
void load_string_range(Field& f) {
    Couple pair(f.text);
    int first = f.options.case_indexof(pair.first());
    int second = f.options2.case_indexof(pair.second());
    f.int_value = first;
    f.int_value2 = second;
}

// The limits are min and max from the description, not the bounds member. Each end is tested by
// itself and their order is not: within 0 and 23, the couple 22 and 6 is accepted. Both ends are
// converted and tested before either is stored, so a refused text leaves the old pair whole.
void load_int_range(Field& f) {
    Couple pair(f.text);
    int first = string_to_int(pair.first());
    int second = string_to_int(pair.second());
    if (first < f.min || first > f.max || second < f.min || second > f.max) throw ConfigError();
    f.int_value = first;
    f.int_value2 = second;
}

// Rows are found by code or by name, so their order is free; code 9 has no row. The nature text of
// a NATURE_BOUNDS row is used as a printf format and must hold exactly two %d, for min and max.
const FieldTypeInfo FIELD_TYPES[] = {
    {FIELD_INT, "INT", "an integer", NATURE_PLAIN, 20, default_int, load_int},
    {FIELD_UINT, "UINT", "a positive integer", NATURE_PLAIN, 20, default_uint, load_uint},
    {FIELD_BOOL, "BOOL", "true or false", NATURE_PLAIN, 20, default_bool, load_bool},
    {FIELD_STRING, "STRING", "a string", NATURE_PLAIN, 80, convert_nothing, convert_nothing},
    {FIELD_STRING_SELECT_ONE, "STRING_SELECT_ONE", "a string among these values : ", NATURE_OPTIONS, 0,
     convert_nothing, load_select_one},
    {FIELD_STRING_SELECT_MANY, "STRING_SELECT_MANY", "a list of strings among these values : ", NATURE_OPTIONS, 0,
     convert_nothing, load_select_many},
    {FIELD_STRING_LIST, "STRING_LIST", "a string list", NATURE_PLAIN, 80, convert_nothing, load_string_list},
    {FIELD_IP_RANGE_LIST, "IP_RANGE_LIST", "an IP range list (see manual)", NATURE_PLAIN, 80, convert_nothing,
     load_ip_ranges},
    {FIELD_PORT_RANGE_LIST, "PORT_RANGE_LIST", "a port range list (see manual)", NATURE_PLAIN, 80,
     convert_nothing, load_port_ranges},
    {FIELD_STRING_RANGE, "STRING_RANGE", "a couple of strings among these values : ", NATURE_OPTIONS, 0,
     convert_nothing, load_string_range},
    {FIELD_INT_RANGE, "INT_RANGE", "a couple of integers between %d and %d inclusive", NATURE_BOUNDS, 20,
     default_int_range, load_int_range},
    {FIELD_FILE_SIZE, "FILE_SIZE", "a file size (for example 120, 10K, 1M)", NATURE_PLAIN, 20, default_filesize,
     load_filesize},
    {FIELD_MULTILINE_STRING, "MULTILINE_STRING", "a multi-line string", NATURE_PLAIN, 20, convert_nothing,
     convert_nothing},
    {FIELD_LONG_FILE_SIZE, "LONG_FILE_SIZE", "a file size (for example 120, 10K, 1M)", NATURE_PLAIN, 20,
     default_longfilesize, load_longfilesize},
    {FIELD_DOUBLE, "DOUBLE", "a floating point number", NATURE_PLAIN, 20, convert_nothing, load_double},
};

// Null for a code without a row, which callers have to test: the constructor then skips the
// conversion, field_convert does nothing and nature gives an empty text.
const FieldTypeInfo* field_type_info(unsigned code) {
    for (const FieldTypeInfo& info : FIELD_TYPES)
        if (info.code == code) return &info;
    return nullptr;
}

// Multiplier of a size word ("k", "mb", "gbit" ...) as a power of two; -1
// for any other word.
int filesize_shift(const char* word) {
    // The empty word stands for a plain number, with shift 0. Bit words scale just as byte words
    // do: "kbit" and "kb" both multiply by 1024.
    static const struct {
        const char* word;
        int shift;
    } units[] = {{"", 0},      {"k", 10},  {"kb", 10}, {"kbit", 10}, {"m", 20},
                 {"mb", 20},   {"mbit", 20}, {"g", 30},  {"gb", 30},   {"gbit", 30}};
    for (const auto& unit : units)
        if (strcasecmp(word, unit.word) == 0) return unit.shift;
    return -1;
}

// Names the field in the log before stopping, since a broken description is fatal. The do-while
// wrapper makes a use of the macro a single statement that takes its own semicolon.
#define DESCRIPTION_REQUIRE(cond, tag, what)                                                  \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            putlog(LOG_ERROR, "section description: field %s: %s", (tag), (what));           \
            FATAL_ASSERT_MSG("parse");                                                        \
        }                                                                                     \
    } while (0)

}  // namespace

// The converter reads the field's text, so it runs in the body, once the members are initialised.
// When it throws ConfigError no field comes into being; FieldVector::parse reports that.
Field::Field(bool enabled, const std::string& name, const std::string& comment, const std::string& desc,
             const std::string& value, unsigned type, bool optional)
    : enabled(enabled), name(name), type(type), comment(comment), desc(desc), size(20), min(0), max(0),
      optional(optional), active(false), int_value(0), int_value2(0), uint_value(0), long_value(0), text(value),
      double_value(0) {
    const FieldTypeInfo* info = field_type_info(type);
    if (!info) return;
    size = info->size;
    info->on_default(*this);
}

// No converter runs for a selection: the index or mask starts at 0 and no option is marked by this
// constructor. Except for a range over a non-empty set, the text stays empty until a load.
Field::Field(bool enabled, const std::string& name, const std::string& comment, const std::string& desc,
             const StringSelectVector& set, unsigned type, bool optional)
    : enabled(enabled), name(name), type(type), comment(comment), desc(desc), size(0), min(0), max(0),
      optional(optional), active(false), int_value(0), int_value2(0), uint_value(0), long_value(0),
      options2(set), double_value(0) {
    options = options2;
    // A range's text names the options its indexes point at, so that a field
    // saved before any load reads back.
    if (type == FIELD_STRING_RANGE && !set.empty()) text = set[0].value + "," + set[0].value;
}

// The comparison is case-sensitive, so "int" is an unknown type. No value is returned after the
// fatal assertion, which must therefore not return.
unsigned Field::type_get(const std::string& type_name) {
    for (const FieldTypeInfo& info : FIELD_TYPES)
        if (type_name == info.name) return info.code;
    putlog(LOG_ERROR, "section description: unknown field type %s", type_name.c_str());
    FATAL_ASSERT_MSG("type_get");
}

int Field::load(const XmlElement& cursor) {
    if (!enabled) return 0;
    // The text is replaced before anything is checked. After a failed conversion it holds the
    // refused value, which the report quotes, while the typed value is still the earlier one.
    text = cursor.string_read(name);
    if (optional) {
        // A switched-off field keeps the text just read but is not converted, so its typed value
        // may not match its text; test active before using it. This call stands outside the try,
        // so a ConfigError from it goes to the caller instead of becoming -1.
        active = cursor.check_active(name);
        if (!active) return 0;
    }
    try {
        field_convert(*this);
    } catch (const ConfigError&) {
        error_log(cursor);
        return -1;
    }
    return 0;
}

// Writes the raw text, not the typed value, so a size given as 10K is saved as 10K and not as
// 10240.
void Field::save(TiXmlElement* parent) const {
    TiXmlElement* element = new TiXmlElement(name.c_str());
    if (optional) element->SetAttribute("active", active ? "true" : "false");
    // LinkEndChild takes ownership of the node it is given, so the tree frees both the value and
    // the element, and neither is deleted here.
    element->LinkEndChild(new XmlValueText(text));
    FATAL_ASSERT(parent->LinkEndChild(element) != nullptr, "save");
}

std::string Field::possible_values() const {
    std::string values;
    for (const StringSelect& option : options) {
        if (!values.empty()) values += ',';
        values += option.value;
    }
    return values;
}

std::string Field::nature() const {
    const FieldTypeInfo* info = field_type_info(type);
    if (!info) return "";
    switch (info->nature_kind) {
    case NATURE_OPTIONS:
        return info->nature + possible_values();
    case NATURE_BOUNDS: {
        char range[100];
        snprintf(range, sizeof range, info->nature, min, max);
        return range;
    }
    default:
        break;
    }
    // Only plain types get here; with FIELD_PORT an INT reads "an integer between 0 and 65535
    // inclusive".
    if (!bounds.set) return info->nature;
    char range[64];
    snprintf(range, sizeof range, " between %lld and %lld inclusive", bounds.lowest, bounds.highest);
    return info->nature + std::string(range);
}

std::string Field::error_text(const XmlElement& cursor) const {
    std::string kind = nature();
    std::string section = cursor.section_get(), element = cursor.element_get();
    // The first call only measures, so a value of any length is reported whole; both calls must be
    // given the same arguments.
    int length = snprintf(nullptr, 0, FIELD_FLAW_FORMAT, section.c_str(), element.c_str(), name.c_str(),
                          kind.c_str(), text.c_str());
    std::string message(length > 0 ? (size_t)length : 0, '\0');
    // The size includes the terminating null, which lands on the string's own terminator. If
    // measuring failed, the message is empty and only that null is written.
    snprintf(&message[0], message.size() + 1, FIELD_FLAW_FORMAT, section.c_str(), element.c_str(), name.c_str(),
             kind.c_str(), text.c_str());
    return message;
}

void Field::error_log(const XmlElement& cursor) const {
    // The message goes through "%s" because it quotes text from the file, where a percent sign
    // would otherwise be taken as a format.
    putlog(LOG_ERROR, "%s", error_text(cursor).c_str());
}

// Works on the text already in the field and looks at neither enabled nor active; callers such as
// Field::load decide that first.
void field_convert(Field& field) {
    const FieldTypeInfo* info = field_type_info(field.type);
    if (info) info->on_load(field);
}

// Matches anywhere in the name and in any case, so renaming a field can change whether its value
// is masked.
bool field_is_secret(const Field& field) { return strcasestr(field.name.c_str(), "password") != nullptr; }

FieldVector::FieldVector(const TiXmlElement* element, const OptionSets& sets) { parse(element, sets); }

// Appends without clearing, while the numbering starts from 0 on each call, so index k matches
// field number k only if the vector was empty before.
void FieldVector::parse(const TiXmlElement* element, const OptionSets& sets) {
    int count = 0;
    for (const TiXmlElement* child = element->FirstChildElement(); child;
         child = child->NextSiblingElement(), count++) {
        const char* tag = child->Value();
        int n = -1;
        DESCRIPTION_REQUIRE(child->QueryIntAttribute("n", &n) == TIXML_SUCCESS, tag, "no attribute n");
        // A gap or a repeat is fatal: numbers 0, 1, 3 stop at the third field. Code that reaches
        // fields by index depends on this.
        DESCRIPTION_REQUIRE(n == count, tag, "attribute n out of order");
        std::string comment, value, type_name, optional, desc, enabled;
        DESCRIPTION_REQUIRE(xml_child_text(child, "comment", &comment) == XML_TEXT, tag, "no comment");
        // The value and desc elements may be empty but must be present, whereas optional and
        // enabled may be left out but not left empty.
        DESCRIPTION_REQUIRE(xml_child_text(child, "value", &value) != XML_MISSING, tag, "no value");
        DESCRIPTION_REQUIRE(xml_child_text(child, "type", &type_name) == XML_TEXT, tag, "no type");
        XmlTextState optional_state = xml_child_text(child, "optional", &optional);
        DESCRIPTION_REQUIRE(optional_state != XML_EMPTY, tag, "empty optional");
        DESCRIPTION_REQUIRE(xml_child_text(child, "desc", &desc) != XML_MISSING, tag, "no desc");
        XmlTextState enabled_state = xml_child_text(child, "enabled", &enabled);
        DESCRIPTION_REQUIRE(enabled_state != XML_EMPTY, tag, "empty enabled");

        unsigned type = Field::type_get(type_name);
        bool is_optional = optional_state == XML_TEXT && strcasecmp(optional.c_str(), "true") == 0;
        // A missing enabled means enabled, while a missing optional means not optional. In both, a
        // word other than true counts as false.
        bool is_enabled = enabled_state == XML_MISSING || strcasecmp(enabled.c_str(), "true") == 0;
        // For these types the value element names an option set instead of giving a default. A
        // name not found in sets gives a field without options.
        if (type == FIELD_STRING_SELECT_ONE || type == FIELD_STRING_SELECT_MANY || type == FIELD_STRING_RANGE) {
            auto set = sets.find(value);
            emplace_back(is_enabled, tag, comment, desc, set == sets.end() ? StringSelectVector() : set->second,
                         type, is_optional);
            continue;
        }
        try {
            emplace_back(is_enabled, tag, comment, desc, value, type, is_optional);
        } catch (const ConfigError&) {
            putlog(LOG_ERROR, "section description: field %s: default value %s does not convert to %s", tag,
                   value.c_str(), type_name.c_str());
            // Passed on after the log line, so the caller learns that the description did not
            // load; fields appended before this one remain in the vector.
            throw;
        }
    }
}

void FieldVector::save(TiXmlElement* parent) const {
    for (const Field& field : *this) field.save(parent);
}

// The number texts take the platform's forms, but a value the type cannot
// hold is refused rather than clamped or wrapped: 99999999999 is no 32-bit
// integer. A minus sign on a UINT negates modulo 2^32, as hand-written files
// rely on (-1 is 4294967295), while a size takes none: -1M is no size.

namespace {

// The platform's unsigned reading takes a minus sign and negates.
bool number_is_negative(const char* text) {
    while (isspace((unsigned char)*text)) text++;
    return *text == '-';
}

}  // namespace

int string_to_int(const std::string& text) {
    if (text.empty()) return 0;
    const char* start = text.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    long value = strtol(start, &end, 10);
    // The first test refuses trailing characters, as in "12x" or "12 ". The second refuses a null
    // byte inside the string, where strtol stops as if the text had ended.
    if (*end != 0 || (size_t)(end - start) != text.size()) throw ConfigError();
    // Where long has 64 bits, 2147483648 raises no ERANGE and only the INT_MAX test catches it.
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN) throw ConfigError();
    return (int)value;
}

unsigned string_to_uint(const std::string& text) {
    if (text.empty()) return 0;
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long value = strtoul(start, &end, 10);
    if (*end != 0 || (size_t)(end - start) != text.size()) throw ConfigError();
    if (errno == ERANGE) throw ConfigError();
    if (!number_is_negative(start)) {
        if (value > UINT_MAX) throw ConfigError();
        return (unsigned)value;
    }
    // The number after the minus must fit 32 bits like any other: -1 wraps
    // to 4294967295, -4294967296 is refused as 4294967296 is.
    unsigned long magnitude = 0UL - value;
    if (magnitude > UINT_MAX) throw ConfigError();
    // With "-5", strtoul returns 5 negated in unsigned long, the subtraction above recovers 5, and
    // negating that in 32 bits gives 4294967291.
    return 0U - (unsigned)magnitude;
}

double string_to_double(const std::string& text) {
    if (text.empty()) return 0;
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    // Exponents are accepted: "1e400" overflows and is refused below, while "1e-400" is let
    // through as 0.
    double value = strtod(start, &end);
    if (*end != 0 || (size_t)(end - start) != text.size()) throw ConfigError();
    // Too small a value reads as 0 or near it; too large a one as infinity.
    if (errno == ERANGE && (value == HUGE_VAL || value == -HUGE_VAL)) throw ConfigError();
    return value;
}

namespace {

// A size text: an unsigned number, then an optional unit word, as the
// formats "%u%10s" and "%llu%10s" read it; the product must not pass
// `largest`.
uint64_t filesize_read(const std::string& text, uint64_t largest) {
    const char* start = text.c_str();
    // Tested before the conversion, because strtoull would turn "-1" into a huge positive number
    // without reporting an error.
    if (number_is_negative(start)) throw ConfigError();
    char* end = nullptr;
    errno = 0;
    unsigned long long number = strtoull(start, &end, 10);
    // No digits means no size, so an empty text or a bare "K" throws, unlike the integer
    // conversions, where empty is 0.
    if (end == start || errno == ERANGE) throw ConfigError();
    // Room for the ten characters that %10s may store and the null. A longer word is cut to ten,
    // which still matches no unit, as the longest has four letters.
    char word[11] = "";
    sscanf(end, "%10s", word);  // leaves "" when only blanks follow
    int shift = filesize_shift(word);
    // The limit is shifted down instead of the number up, so the test itself cannot overflow. For
    // a 32-bit size, 4294967295 >> 30 is 3: "3G" passes and "4G" is refused. The negative shift is
    // ruled out first, since shifting by it is undefined.
    if (shift < 0 || number > (largest >> shift)) throw ConfigError();
    return (uint64_t)number << shift;
}

}  // namespace

// The cast loses nothing, because the limit passed in already keeps the product within 32 bits.
unsigned string_to_filesize(const std::string& text) { return (unsigned)filesize_read(text, UINT_MAX); }

uint64_t string_to_longfilesize(const std::string& text) { return filesize_read(text, UINT64_MAX); }
