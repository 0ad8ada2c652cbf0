// Ordered text lists split from a separated text, the two-part list that
// range defaults are read through, and the option lists of selection fields.
#ifndef QUORVANEL_STRINGLIST_H
#define QUORVANEL_STRINGLIST_H
#include "config_error.h"
#include <cstddef>
#include <list>
#include <string>
#include <vector>

class StringList {
public:
    using const_iterator = std::list<std::string>::const_iterator;

    StringList() = default;
    StringList(const std::string& text, char separator);
    // Appends the parts of `text`: every separator ends a part, a separator at
    // the very end adds nothing; nothing is trimmed.
    void parse(const std::string& text, char separator);
    // Exact membership; the empty text is never a member.
    bool has(const char* text) const;
    bool has(const std::string& text) const;
    // Logs a profile change with its label; always true.
    bool show_p(const char* label, const char* name) const;

    const_iterator begin() const { return texts.begin(); }
    const_iterator end() const { return texts.end(); }
    size_t size() const { return texts.size(); }
    bool empty() const { return texts.empty(); }
    void clear() { texts.clear(); }
    void push_back(const std::string& text) { texts.push_back(text); }

protected:
    std::list<std::string> texts;
};

// Exactly two comma-separated texts, such as the bounds of a range default.
class Couple : public StringList {
public:
    explicit Couple(const std::string& text);  // throws ConfigError unless two parts
    std::string first() const { return texts.front(); }
    std::string second() const { return texts.back(); }
};

// One option of a selection field, declared in an option set of the
// section-description file.
struct StringSelect {
    std::string value;  // what the configuration file holds
    std::string label;
    std::string desc;
    bool selected = false;

    StringSelect() = default;
    StringSelect(const std::string& value, const std::string& label, const std::string& desc, bool selected)
        : value(value), label(label), desc(desc), selected(selected) {}
};

class StringSelectVector : public std::vector<StringSelect> {
public:
    void reset();
    // Index of the first option whose value equals `value` ignoring ASCII
    // case; throws ConfigError when none does.
    int case_indexof(const std::string& value) const;
};

#endif
