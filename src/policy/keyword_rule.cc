// Keyword rules: building one from its entry, the test of a response, and
// the score of a whole body.
#include "keyword_rule.h"
#include "field.h"
#include "profile_find.h"
#include <climits>

Keyword::Keyword(const FieldVector& fields)
    : enabled(fields[KEYWORD_ENABLED].int_value),
      comment(fields[KEYWORD_COMMENT].text),
      ldap_profiles(fields[KEYWORD_LDAP_PROFILES].string_list),
      profiles(fields[KEYWORD_PROFILES].string_list),
      mime_type(fields[KEYWORD_MIME_TYPE].text),
      keyword(fields[KEYWORD_KEYWORD].text),
      score(fields[KEYWORD_SCORE].int_value) {}

namespace {
const StringList NO_PROFILES;
}  // namespace

bool keyword_applies(const Keyword& rule, const KeywordFacts& facts) {
    if (!rule.enabled) return false;
    if (!profile_find(facts.ldap_profiles ? *facts.ldap_profiles : NO_PROFILES, rule.ldap_profiles)) return false;
    if (!profile_find(facts.profiles ? *facts.profiles : NO_PROFILES, rule.profiles)) return false;
    // A response without a type is tested as the empty text.
    return rule.mime_type.absent() || rule.mime_type.found_in(facts.content_type ? facts.content_type : "");
}

bool keyword_wants_body(const std::vector<Keyword>& rules, const KeywordFacts& facts) {
    for (const Keyword& rule : rules)
        if (!rule.keyword.absent() && keyword_applies(rule, facts)) return true;
    return false;
}

int keyword_score(const std::vector<Keyword>& rules, const KeywordFacts& facts, const KeywordBody& body) {
    // Wide, so that many large scores cannot overflow before the clamp.
    int64_t sum = 0;
    for (const Keyword& rule : rules) {
        if (!keyword_applies(rule, facts)) continue;
        bool counts = rule.keyword.absent() || !body.present || rule.keyword.found_in_bytes(body.data, body.length);
        if (counts) sum += rule.score;
    }
    if (sum > INT_MAX) return INT_MAX;
    if (sum < INT_MIN) return INT_MIN;
    return int(sum);
}
