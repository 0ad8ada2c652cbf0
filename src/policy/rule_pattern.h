// A case-blind pattern condition of a filter rule, compiled once when the
// rule is built: a plain word (dots allowed, matching any character but a
// line feed, as the engine would) is searched as text, anything else through
// the regular-expression engine. It knows whether its text failed to compile.
#ifndef QUORVANEL_RULE_PATTERN_H
#define QUORVANEL_RULE_PATTERN_H
#include "regexp.h"
#include <memory>
#include <string>

struct RulePatternFree {
    void operator()(regex_t* pattern) const;
};

class RulePattern {
public:
    RulePattern() = default;
    // reg_compile logs a text that does not compile.
    explicit RulePattern(const std::string& text);
    RulePattern(const RulePattern& other) : RulePattern(other.text) {}
    RulePattern& operator=(const RulePattern& other);
    RulePattern(RulePattern&&) = default;
    RulePattern& operator=(RulePattern&&) = default;

    std::string text;

    // No text: no condition.
    bool empty() const { return text.empty(); }
    // A text was written but did not compile.
    bool broken() const { return !text.empty() && !literal_ && !compiled_; }
    // Whether the pattern is found anywhere in the value, case-blind; a
    // null value, an empty or a broken pattern find nothing.
    bool found_in(const char* value) const;

private:
    bool literal_ = false;  // the text holds no pattern syntax: a plain search
    std::unique_ptr<regex_t, RulePatternFree> compiled_;
};

// Whether a text is searched for as it stands: no character of it but the
// dot has a meaning of its own in a pattern.
bool rule_pattern_is_literal(const std::string& text);

#endif
