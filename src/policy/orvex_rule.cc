// Category rules: built from an entry, tested against scores, applied to
// the active profiles.
#include "orvex_rule.h"
#include "orvex_keywords.h"
#include "orvex_text.h"
#include "subsection.h"

// Builds a rule from an entry's fields by position, tests its categories against a request's
// scores and carries out its profile changes. The test only reads, and the change does not look at
// a verdict, so the caller has to apply it for a triggered rule alone. Neither function looks at
// enabled, profiles or ldap_profiles.
ORVEX::ORVEX(const Item& item)
    : enabled(item.fields[ORVEX_RULE_ENABLED].int_value),
      comment(item.fields[ORVEX_RULE_COMMENT].text),
      log(item.fields[ORVEX_RULE_LOG].int_value),
      ldap_profiles(item.fields[ORVEX_RULE_LDAP_PROFILES].string_list),
      profiles(item.fields[ORVEX_RULE_PROFILES].string_list),
      categories(item.fields[ORVEX_RULE_CATEGORIES].string_list),
      score_range(item.fields[ORVEX_RULE_SCORE_RANGE].text),
      add_profiles(item.fields[ORVEX_RULE_ADD_PROFILES].string_list),
      remove_profiles(item.fields[ORVEX_RULE_REMOVE_PROFILES].string_list) {}

OrvexVerdict orvex_rule_test(const ORVEX& rule, const int* scores) {
    OrvexVerdict verdict;
    if (rule.categories.empty()) {
        verdict.kind = OrvexVerdict::NO_CATEGORIES;
        return verdict;
    }
    if (rule.score_range.empty()) {
        verdict.kind = OrvexVerdict::NO_RANGE;
        return verdict;
    }
    // Both bounds belong to the range: "20-80" takes 20 and 80, while "80-20" takes no score.
    OrvRange range = orvex_range_parse(rule.score_range);
    for (const std::string& category : rule.categories) {
        if (category.empty()) {
            verdict.empty_categories++;
            continue;
        }
        int index = orvex_keyword_index(category);
        // Keeps -1 from being used as an index into scores.
        if (index < 0) continue;
        if (range.low <= scores[index] && scores[index] <= range.high) {
            verdict.kind = OrvexVerdict::TRIGGERED;
            verdict.index = index;
            return verdict;
        }
    }
    return verdict;
}

void orvex_profiles_change(const ORVEX& rule, StringList& active, const std::string& added_prefix,
                           const std::string& removed_prefix) {
    bool logged = rule.log == 1;
    for (const std::string& name : rule.add_profiles) {
        // Checked against the growing list, so a name listed twice is added once.
        if (name.empty() || active.has(name)) continue;
        active.push_back(name);
        if (logged) active.show_p(added_prefix.c_str(), name.c_str());
    }
    // Runs after the additions, so a name in both lists ends up removed.
    for (const std::string& name : rule.remove_profiles) {
        // Logged for each listed name, held or not.
        if (logged) active.show_p(removed_prefix.c_str(), name.c_str());
        StringList kept;
        for (const std::string& held : active)
            if (held != name) kept.push_back(held);
        active = kept;
    }
}
