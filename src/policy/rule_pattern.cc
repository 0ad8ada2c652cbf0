// The letters a substitution pattern requires of every match, which lets a
// rule walk skip the engine for subjects that cannot match.
#include "rule_pattern.h"
#include "match_pattern.h"
#include <cstring>

namespace {

// Pattern syntax, and the white space an extended pattern ignores (bytes
// past ASCII included, as some of them count as such space).
bool ends_plain_start(unsigned char c) { return c == '\0' || c >= 0x80 || strchr("^$*+?()[]{}|\\# \t\n\r\f\v", c); }

}  // namespace

RuleSubNeed rule_sub_need(const std::string& text) {
    RuleSubNeed need;
    // An alternative may match without the first letters, and a comment (the
    // patterns are extended) may hide a quantifier or an alternative: leave
    // such patterns to the engine.
    if (text.find_first_of("|#") != std::string::npos) return need;
    // A leading circumflex is an assertion that the match opens a line (the
    // patterns are multi-line), and the letters come right behind it.
    need.line_start = !text.empty() && text[0] == '^';
    size_t start = need.line_start ? 1 : 0;
    size_t end = start;
    while (end < text.size() && !ends_plain_start((unsigned char)text[end])) end++;
    // A quantifier, also one behind ignored space, an empty quote or a
    // comment group, may leave the last letter out.
    if (end == text.size()) need.word = text.substr(start);
    else if (end > start + 1) need.word = text.substr(start, end - 1 - start);
    return need;
}

bool rule_sub_may_match(const RuleSubNeed& need, const char* subject) {
    if (!need.line_start) return match_pattern_contains(subject, need.word, true);
    for (const char* line = subject;; line++) {
        if (match_pattern_starts(line, need.word, true)) return true;
        line = strchr(line, '\n');
        if (!line) return false;
    }
}
