// Rule patterns: plain words searched as text (most host and path rules are
// such words, and a plain search over thousands of rules is far cheaper than
// the engine), everything else compiled by the regular-expression engine.
#include "match_pattern.h"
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

void MatchPatternFree::operator()(regex_t* pattern) const { reg_free(pattern); }

bool match_pattern_is_literal(const std::string& text) {
    return text.find_first_of("^$*+?()[]{}|\\") == std::string::npos;
}

namespace {

// Whether the pattern has alternatives outside any group, where one of them
// may match without the pattern's first letters.
bool has_top_alternative(const std::string& text) {
    int depth = 0;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '\\') i++;
        else if (c == '[') i = text.find(']', i + 2 < text.size() ? i + 2 : text.size());
        else if (c == '(') depth++;
        else if (c == ')') depth--;
        else if (c == '|' && depth <= 0) return true;
        if (i == std::string::npos) return true;
    }
    return false;
}

}  // namespace

std::string match_pattern_required_word(const std::string& text) {
    if (has_top_alternative(text)) return std::string();
    size_t start = !text.empty() && text[0] == '^' ? 1 : 0;
    size_t end = text.find_first_of("^$*+?()[]{}|\\", start);
    if (end == std::string::npos) end = text.size();
    if (end < text.size() && strchr("?*{", text[end]) && end > start) end--;
    return text.substr(start, end - start);
}

MatchPattern::MatchPattern(const std::string& text) : text(text) {
    if (text.empty()) return;
    literal_ = match_pattern_is_literal(text);
    if (!literal_) compiled_.reset(reg_compile(text.c_str(), 1));
    if (literal_ || compiled_) word_ = literal_ ? text : match_pattern_required_word(text);
}

MatchPattern& MatchPattern::operator=(const MatchPattern& other) {
    if (this != &other) *this = MatchPattern(other.text);
    return *this;
}

bool MatchPattern::found_in(const char* value) const {
    if (!value) return false;
    if (literal_) return literal_found(value, text);
    return compiled_ && reg_exec(compiled_.get(), value) == 0;
}
