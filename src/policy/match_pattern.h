// A case-blind pattern condition of a filter rule, compiled once when the
// rule is built: a plain word (dots allowed, matching any character but a
// line feed, as the engine would) is searched as text, a plain word anchored
// at the start ("^word") compared with the value's start, anything else
// matched by the regular-expression engine. It knows whether its text failed
// to compile.
#ifndef QUORVANEL_MATCH_PATTERN_H
#define QUORVANEL_MATCH_PATTERN_H
#include "regexp.h"
#include <memory>
#include <string>

struct MatchPatternFree {
    void operator()(regex_t* pattern) const;
};

class MatchPattern {
public:
    MatchPattern() = default;
    // reg_compile logs a text that does not compile.
    explicit MatchPattern(const std::string& text);
    MatchPattern(const MatchPattern& other) : MatchPattern(other.text) {}
    MatchPattern& operator=(const MatchPattern& other);
    MatchPattern(MatchPattern&&) = default;
    MatchPattern& operator=(MatchPattern&&) = default;

    std::string text;

    // No text: no condition.
    bool empty() const { return text.empty(); }
    // A text was written but did not compile.
    bool broken() const { return !text.empty() && !literal_ && !compiled_; }
    // Whether the pattern is found anywhere in the value, case-blind; a
    // null value, an empty or a broken pattern find nothing.
    bool found_in(const char* value) const;
    // Searched as text (dots standing for any character but a line feed).
    bool literal() const { return literal_; }
    // Letters every match contains, case-blind, dots standing for any
    // character: the whole text of a plain word, the plain start of a
    // pattern, empty when no such letters can be told.
    const std::string& required_word() const { return word_; }

private:
    bool literal_ = false;  // the text holds no pattern syntax: a plain search
    std::string word_;
    std::string anchored_;  // "^word": the word the value must start with
    std::unique_ptr<regex_t, MatchPatternFree> compiled_;
};

// The plain letters a pattern starts with, which every match contains: none
// when the pattern has alternatives, and without a last letter that a
// quantifier may leave out.
std::string match_pattern_required_word(const std::string& text);

// Whether a text is searched for as it stands: no character of it but the
// dot has a meaning of its own in a pattern.
bool match_pattern_is_literal(const std::string& text);

// The word of a pattern "^word" whose word is plain in the sense above;
// empty for any other pattern. Compiled case-blind without the multi-line
// option, such a pattern matches exactly the values that start with the word.
std::string match_pattern_anchored_word(const std::string& text);

// A letter as case-blind matching compares it: the engine's tables fold
// ASCII letters only, and doing it here without the C library's locale call
// keeps each letter a few instructions.
inline char match_pattern_fold(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

// Whether the word is anywhere in the value, case-blind, a dot of the word
// standing for any character but a line feed, or for any at all with dot_all.
bool match_pattern_contains(const char* value, const std::string& word, bool dot_all = false);

// Whether the value starts with the word, case-blind, a dot of the word
// standing for any character but a line feed (any at all with dot_all), as
// the engine reads it.
bool match_pattern_starts(const char* value, const std::string& word, bool dot_all = false);

#endif
