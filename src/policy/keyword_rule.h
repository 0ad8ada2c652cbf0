// One keyword rule in memory and the pure decisions over a response: which
// rules apply to it, whether its body must be read to score it, and the
// score of a body. No locks, no sockets.
#ifndef QUORVANEL_KEYWORD_RULE_H
#define QUORVANEL_KEYWORD_RULE_H
#include "profile_rule.h"
#include "stringlist.h"
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class FieldVector;

// Positions of the fields of one keyword entry.
enum KeywordField {
    KEYWORD_ENABLED,
    KEYWORD_COMMENT,
    KEYWORD_LDAP_PROFILES,
    KEYWORD_PROFILES,
    KEYWORD_MIME_TYPE,
    KEYWORD_KEYWORD,
    KEYWORD_SCORE
};

struct Keyword {
    int32_t enabled = 0;
    std::string comment;
    StringList ldap_profiles;
    StringList profiles;
    ProfilePattern mime_type;  // absent: any type
    ProfilePattern keyword;    // absent: the rule counts without the body
    int32_t score = 0;

    Keyword() = default;
    explicit Keyword(const FieldVector& fields);
};

// What a rule tests of a response. Any pointer may be null.
struct KeywordFacts {
    const StringList* ldap_profiles = nullptr;
    const StringList* profiles = nullptr;
    const char* content_type = nullptr;  // the whole Content-Type value; null: none
};

// The body as scored: every byte of it, NUL bytes included. No body at all
// (data null and not present) makes every applying rule count.
struct KeywordBody {
    const char* data = nullptr;
    size_t length = 0;
    bool present = false;
};

bool keyword_applies(const Keyword& rule, const KeywordFacts& facts);
// True when some applying rule has a keyword to look for in the body.
bool keyword_wants_body(const std::vector<Keyword>& rules, const KeywordFacts& facts);
// The sum of the scores of the applying rules whose keyword occurs in the
// body (each at most once), kept within the range of an int.
int keyword_score(const std::vector<Keyword>& rules, const KeywordFacts& facts, const KeywordBody& body);

#endif
