// Fuzz target: submitted forms of the configuration editor read into one
// field of every type. A value the form takes must load again from a saved
// configuration file, and be one the file carries as XML; the rows of the
// form and of the listing never fail.
#include "cgimap.h"
#include "config_file.h"
#include "field_display.h"
#include "field_form.h"
#include "filebuf.h"
#include "utf8.h"
#include "xml.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void require(bool condition) {
    if (!condition) abort();
}

StringSelectVector options(const char* a, const char* b, const char* c) {
    StringSelectVector set;
    for (const char* value : {a, b, c}) set.emplace_back(value, value, "", false);
    set[0].selected = true;
    return set;
}

FieldVector every_type() {
    FieldVector fields;
    const struct {
        const char* name;
        const char* value;
        unsigned type;
        bool optional;
    } plain[] = {
        {"int", "1", FIELD_INT, false},
        {"uint", "1", FIELD_UINT, false},
        {"bool", "true", FIELD_BOOL, false},
        {"string", "s", FIELD_STRING, true},
        {"list", "a,b", FIELD_STRING_LIST, false},
        {"ips", "", FIELD_IP_RANGE_LIST, false},
        {"ports", "", FIELD_PORT_RANGE_LIST, false},
        {"window", "0,23", FIELD_INT_RANGE, false},
        {"size", "1K", FIELD_FILE_SIZE, false},
        {"text", "", FIELD_MULTILINE_STRING, false},
        {"long", "1G", FIELD_LONG_FILE_SIZE, false},
        {"ratio", "0.5", FIELD_DOUBLE, false},
        {"password", "kept", FIELD_STRING, false},
    };
    for (const auto& f : plain) fields.emplace_back(true, f.name, f.name, "", f.value, f.type, f.optional);
    for (unsigned type : {FIELD_STRING_SELECT_ONE, FIELD_STRING_SELECT_MANY, FIELD_STRING_RANGE})
        fields.emplace_back(true, "select", "select", "", options("x", "y", "z"), type, false);
    return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    CGIMap form(text.c_str());
    static const FieldVector templates = every_type();
    FieldVector fields = templates;
    FormLookup values = form_lookup(form);
    for (size_t k = 0; k < fields.size(); k++) {
        try {
            field_form_read(fields[k], values, (int)k);
        } catch (const ConfigError&) {
            continue;
        }
        // A value the form took is one a save writes, and loads again from
        // the saved file.
        require(xml_value_refusal(utf8_from_encoding(fields[k].text, documentencoding)).empty());
        Field reloaded = templates[k];
        reloaded.text = fields[k].text;
        try {
            field_convert(reloaded);
        } catch (const ConfigError&) {
            require(false);
        }
    }
    Filebuf page;
    fieldvector_dialog_rows(fields, &page);
    fields.display(&page);
    return 0;
}
