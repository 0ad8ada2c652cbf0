// Entries and subsections of a configuration section.
#include "subsection.h"
#include "regexp.h"
#include "xml.h"

namespace {

// Whether a compiled pattern matches anywhere in the text.
bool pattern_matches(regex_t* pattern, const char* text) { return reg_exec(pattern, text) == 0; }

}  // namespace

// Builds entries from a subsection's template or from another entry, loads their fields and
// searches them. Both Item constructors draw their id from this one atomic counter, so threads
// creating entries at the same time still get different ids.
std::atomic<int> Item::count{0};

Item::Item(const Subsection& subsection)
    : id(count.fetch_add(1)), section_name(subsection.section_name), element_name(subsection.element_name),
      fields(subsection.fields) {}

Item::Item(const Item& other)
    : id(count.fetch_add(1)), section_name(other.section_name), element_name(other.element_name),
      fields(other.fields) {}

int Item::load(const XmlElement& cursor) {
    int flaws = 0;
    for (Field& field : fields) {
        try {
            // A negative result is only counted, so one bad value does not keep the later fields
            // from loading.
            if (field.load(cursor) < 0) flaws++;
        } catch (const ConfigError&) {
            // A switchable field without its element stays as the template has it.
        }
    }
    return flaws;
}

// Both patterns must match within the same field. A secret field is passed over only when a value
// pattern is given; by name alone it can still be found.
bool Item::match(regex_t* name_pattern, regex_t* value_pattern) const {
    for (const Field& field : fields) {
        if (name_pattern && !pattern_matches(name_pattern, field.name.c_str())) continue;
        if (value_pattern && (field_is_secret(field) || !pattern_matches(value_pattern, field.text.c_str()))) continue;
        return true;
    }
    return false;
}

Subsection::Subsection(bool enabled, const std::string& section_name, const std::string& element_name,
                       const std::string& comment, const std::string& desc, const FieldVector& fields)
    : enabled(enabled), section_name(section_name), element_name(element_name), comment(comment), desc(desc),
      fields(fields) {}
