// Rule patterns: plain words searched as text (most host and path rules are
// such words, and a plain search over thousands of rules is far cheaper than
// the engine), plain words anchored at the start compared with the value's
// start (the usual header-name and type rules), everything else compiled by
// the regular-expression engine.
#include "match_pattern.h"
#include <cstring>

namespace {

inline bool same_letter(char value, char wanted, bool dot_all = false) {
    // Most letters compared are equal as they stand (a dot meets a dot, never
    // a line feed): one comparison for them.
    if (value == wanted) return true;
    if (wanted == '.') return dot_all || value != '\n';
    return match_pattern_fold(value) == match_pattern_fold(wanted);
}

}  // namespace

bool match_pattern_contains(const char* value, const std::string& word, bool dot_all) {
    size_t length = strlen(value);
    if (length < word.size()) return false;
    for (size_t start = 0; start + word.size() <= length; start++) {
        size_t i = 0;
        while (i < word.size() && same_letter(value[start + i], word[i], dot_all)) i++;
        if (i == word.size()) return true;
    }
    return false;
}

std::string match_pattern_anchored_word(const std::string& text) {
    if (text.size() < 2 || text[0] != '^') return std::string();
    std::string word = text.substr(1);
    return match_pattern_is_literal(word) ? word : std::string();
}

bool match_pattern_starts(const char* value, const std::string& word, bool dot_all) {
    // The value's NUL differs from every letter of the word, so a shorter
    // value stops the walk there.
    size_t i = 0;
    while (i < word.size() && value[i] != '\0' && same_letter(value[i], word[i], dot_all)) i++;
    return i == word.size();
}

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
    // Compiled all the same, so broken() and the engine's own log stay as they were.
    if (compiled_) anchored_ = match_pattern_anchored_word(text);
}

MatchPattern& MatchPattern::operator=(const MatchPattern& other) {
    if (this != &other) *this = MatchPattern(other.text);
    return *this;
}

bool MatchPattern::found_in(const char* value) const {
    if (!value) return false;
    if (literal_) return match_pattern_contains(value, text);
    if (!anchored_.empty()) return match_pattern_starts(value, anchored_);
    return compiled_ && reg_exec(compiled_.get(), value) == 0;
}
