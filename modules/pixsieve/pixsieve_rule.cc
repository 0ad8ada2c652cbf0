// Building rules from their entries and choosing the deciding one.
#include "pixsieve_rule.h"
#include "profile_find.h"

// Copies an entry's fields into a rule by position, picks the first applicable rule in list order,
// and settles the template name through a chain of fallbacks.
Pixsieve::Pixsieve(const FieldVector& fields)
    : enabled(fields[PIXSIEVE_ENABLED].int_value),
      comment(fields[PIXSIEVE_COMMENT].text),
      profiles(fields[PIXSIEVE_PROFILES].string_list),
      threshold(fields[PIXSIEVE_THRESHOLD].double_value),
      block_template(fields[PIXSIEVE_TEMPLATE].text) {}

const Pixsieve* pixsieve_rule_find(const std::vector<Pixsieve>& rules, const StringList& profiles) {
    // The result points into the vector, so it goes stale once the vector is cleared or grows.
    for (const Pixsieve& rule : rules)
        if (rule.enabled && profile_find(profiles, rule.profiles)) return &rule;
    return nullptr;
}

std::string pixsieve_template_of(const Pixsieve& rule, const std::string& section_template) {
    if (!rule.block_template.empty()) return rule.block_template;
    if (!section_template.empty()) return section_template;
    return "checkeredgif";
}
