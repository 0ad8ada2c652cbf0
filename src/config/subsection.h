// Lists of configuration entries: a subsection holds the entries (rules) of
// one kind, each an Item whose fields are shaped after the subsection's
// template.
#ifndef QUORVANEL_SUBSECTION_H
#define QUORVANEL_SUBSECTION_H
#include "field.h"
#include "regexp.h"
#include <atomic>
#include <list>
#include <string>

class Filebuf;
class Subsection;
class XmlElement;

class Item {
public:
    int id;  // unique within the process; the web interface names entries by it
    std::string section_name;
    std::string element_name;
    FieldVector fields;

    // Shared by all sections; sections load and edit on different threads.
    static std::atomic<int> count;

    // A new entry carrying the subsection's template defaults.
    explicit Item(const Subsection& subsection);
    // A copy takes a new id.
    Item(const Item& other);
    Item& operator=(const Item&) = delete;

    // Loads every field from the entry element under the cursor. A missing
    // switchable element is no error here: that field keeps the template's
    // switch and value. Returns how many values did not convert.
    int load(const XmlElement& cursor);
    int id_get() const { return id; }
    // Whether some field's name matches `name_pattern` and its text
    // `value_pattern`; an absent pattern matches everything.
    // A password's value is never matched, so a search cannot probe it.
    bool match(regex_t* name_pattern, regex_t* value_pattern) const;
    // The entry as a read-only listing with the links that act on it; with
    // `moves` non-zero also the links that move it within its list. The
    // links that change the entry carry `token` as the form token; without
    // one they are refused when followed.
    void display(Filebuf* page, int moves, const std::string& token = "") const;
};

// Entries in configuration order; a list so that entries can be appended,
// moved and removed without disturbing the others.
typedef std::list<Item> ItemList;

class Subsection {
public:
    bool enabled;  // loading and saving ignore it
    std::string section_name;
    std::string element_name;  // tag of its entries in the configuration file
    std::string comment;
    std::string desc;
    ItemList items;
    FieldVector fields;  // the template every new entry copies

    Subsection(bool enabled, const std::string& section_name, const std::string& element_name,
               const std::string& comment, const std::string& desc, const FieldVector& fields);
    // Entries are copied one by one, so the copies take new ids.
    Subsection(const Subsection& other) = default;
};

#endif
