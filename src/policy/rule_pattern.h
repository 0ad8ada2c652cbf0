// Owned compiled patterns for the rules of the redirect and rewrite
// sections: a rule holds them for its life and a copy compiles its own, so
// the rules keep their default copy.
#ifndef QUORVANEL_RULE_PATTERN_H
#define QUORVANEL_RULE_PATTERN_H
#include "regexp.h"
#include <memory>
#include <string>

// Caseless, multi-line, dot matches newline, extended: white space in a
// pattern must be escaped to be matched.
constexpr int RULE_SUB_OPTIONS = 15;

struct SubPatternFree {
    void operator()(regex_sub_t* sub) const { reg_sub_free(sub); }
};
using SubPatternPtr = std::unique_ptr<regex_sub_t, SubPatternFree>;

struct MatchFree {
    void operator()(regmatch_sub_t* match) const { reg_sub_match_free(match); }
};
using MatchPtr = std::unique_ptr<regmatch_sub_t, MatchFree>;

struct CondPatternFree {
    void operator()(regex_t* pattern) const { reg_free(pattern); }
};
using CondPatternPtr = std::unique_ptr<regex_t, CondPatternFree>;

// Null for an empty text; a text that does not compile is logged by the
// compiler and gives null as well.
inline SubPatternPtr rule_sub_compile(const std::string& text) {
    return SubPatternPtr(text.empty() ? nullptr : reg_sub_compile(text.c_str(), RULE_SUB_OPTIONS));
}
inline CondPatternPtr rule_condition_compile(const std::string& text) {
    return CondPatternPtr(text.empty() ? nullptr : reg_compile(text.c_str(), 1));
}

// A rule's compiled pattern with the text it came from: a copy compiles the
// text again, so no two rules share (and free) one compiled form.
template <class Ptr, Ptr (*compile)(const std::string&)>
class RuleCompiled {
public:
    explicit RuleCompiled(const std::string& text) : text(text), compiled(compile(text)) {}
    RuleCompiled(const RuleCompiled& other) : RuleCompiled(other.text) {}
    RuleCompiled(RuleCompiled&&) = default;

    // Null when the text is empty or does not compile.
    typename Ptr::pointer get() const { return compiled.get(); }
    explicit operator bool() const { return compiled != nullptr; }

private:
    std::string text;
    Ptr compiled;
};
using RuleSubPattern = RuleCompiled<SubPatternPtr, rule_sub_compile>;
using RuleCondPattern = RuleCompiled<CondPatternPtr, rule_condition_compile>;

// What every match of a pattern compiled with RULE_SUB_OPTIONS needs of its
// subject: letters, case-blind, a dot standing for any character at all (the
// plain start of a pattern without alternatives or comments, less its last
// letter, which what follows may make optional; empty when none can be
// told), at the start of a line when the pattern opens with "^".
struct RuleSubNeed {
    std::string word;
    bool line_start = false;
};
RuleSubNeed rule_sub_need(const std::string& text);

// False only when the engine cannot match the subject (a text up to its
// NUL): a rule walk then skips the engine, and the copy it works on.
bool rule_sub_may_match(const RuleSubNeed& need, const char* subject);

#endif
