// Text lists, couples and option lookups of the configuration model.
#include "stringlist.h"
#include "log.h"
#include <strings.h>

// Splits separated text into ordered lists and finds selection options by value. The constructor
// and Couple both go through parse, which appends to the texts already held rather than replacing
// them. A wrong number of parts or an unknown option comes out as a ConfigError, not as a return
// value.
StringList::StringList(const std::string& text, char separator) {
    try {
        parse(text, separator);
    } catch (...) {
        texts.clear();
        throw;
    }
}

void StringList::parse(const std::string& text, char separator) {
    size_t start = 0;
    while (start < text.size()) {
        size_t at = text.find(separator, start);
        if (at == std::string::npos) {
            texts.push_back(text.substr(start));
            return;
        }
        texts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

bool StringList::has(const char* text) const {
    if (!text || !*text) return false;
    return has(std::string(text));
}

bool StringList::has(const std::string& text) const {
    if (text.empty()) return false;
    for (const std::string& t : texts)
        if (t == text) return true;
    return false;
}

bool StringList::show_p(const char* label, const char* name) const {
    putlog(LOG_PROFILES, "%s Profile: %s", label, name);
    return true;
}

// The count follows parse's rules: "5," yields one part and is refused, while ",5" yields an empty
// first part and "5" and is accepted.
Couple::Couple(const std::string& text) : StringList(text, ',') {
    if (texts.size() != 2) {
        texts.clear();
        throw ConfigError();
    }
}

void StringSelectVector::reset() {
    for (StringSelect& option : *this) option.selected = false;
}

int StringSelectVector::case_indexof(const std::string& value) const {
    for (size_t k = 0; k < size(); k++)
        if (strcasecmp((*this)[k].value.c_str(), value.c_str()) == 0) return (int)k;
    throw ConfigError();
}
