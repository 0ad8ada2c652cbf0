// Rule patterns: plain words searched as text (most host and path rules are
// such words, and a plain search over thousands of rules is far cheaper than
// the engine), everything else compiled by the regular-expression engine.
#include "rule_pattern.h"
#include <cctype>
#include <cstring>

namespace {

bool same_letter(char value, char wanted) {
    if (wanted == '.') return value != '\n';
    return tolower((unsigned char)value) == tolower((unsigned char)wanted);
}

// A case-blind search in which a dot stands for any character but a line feed.
bool literal_found(const char* value, const std::string& text) {
    size_t length = strlen(value);
    if (length < text.size()) return false;
    for (size_t start = 0; start + text.size() <= length; start++) {
        size_t i = 0;
        while (i < text.size() && same_letter(value[start + i], text[i])) i++;
        if (i == text.size()) return true;
    }
    return false;
}

}  // namespace

void RulePatternFree::operator()(regex_t* pattern) const { reg_free(pattern); }

bool rule_pattern_is_literal(const std::string& text) {
    return text.find_first_of("^$*+?()[]{}|\\") == std::string::npos;
}

RulePattern::RulePattern(const std::string& text) : text(text) {
    if (text.empty()) return;
    literal_ = rule_pattern_is_literal(text);
    if (!literal_) compiled_.reset(reg_compile(text.c_str(), 1));
}

RulePattern& RulePattern::operator=(const RulePattern& other) {
    if (this != &other) *this = RulePattern(other.text);
    return *this;
}

bool RulePattern::found_in(const char* value) const {
    if (!value) return false;
    if (literal_) return literal_found(value, text);
    return compiled_ && reg_exec(compiled_.get(), value) == 0;
}
