// URL-filter rules: building one from its entry, matching it against a
// request, and the walk of the two lists that the policy orders.
#include "url_filter_rule.h"
#include "config_error.h"
#include "field.h"
#include "mem.h"
#include "profile_find.h"
#include "subsection.h"
#include "url.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>

Filter::Filter(const Item& entry, FilterKind kind)
    : item(&entry),
      kind(kind),
      enabled(entry.fields[FILTER_ENABLED].int_value),
      comment(entry.fields[FILTER_COMMENT].text),
      ldap_profiles(entry.fields[FILTER_LDAP_PROFILES].string_list),
      profiles(entry.fields[FILTER_PROFILES].string_list),
      host(entry.fields[FILTER_HOST].text),
      path(entry.fields[FILTER_PATH].text),
      ip_ranges(entry.fields[FILTER_IP_RANGES].ip_ranges),
      template_name(entry.fields[FILTER_TEMPLATE].text) {}

namespace {

constexpr size_t GRAM = 4;

uint32_t gram_at(const char* text) {
    uint32_t gram = 0;
    for (size_t i = 0; i < GRAM; i++) gram = (gram << 8) | uint8_t(match_pattern_fold(text[i]));
    return gram;
}

// Every four-letter stretch of a plain pattern word that holds no dot (a
// dot matches any letter, so it cannot be looked up).
std::vector<uint32_t> pattern_grams(const std::string& word) {
    std::vector<uint32_t> grams;
    for (size_t start = 0; start + GRAM <= word.size(); start++)
        if (word.find('.', start) >= start + GRAM) grams.push_back(gram_at(word.c_str() + start));
    return grams;
}

// The word a rule is filed by: its host pattern's required word when it has
// one to look up, else its path pattern's; null when neither has.
const std::string* filing_word(const Filter& rule, bool& by_host) {
    by_host = true;
    if (!pattern_grams(rule.host.required_word()).empty()) return &rule.host.required_word();
    by_host = false;
    if (rule.host.empty() && !pattern_grams(rule.path.required_word()).empty()) return &rule.path.required_word();
    return nullptr;
}

void text_candidates(const std::unordered_map<uint32_t, std::vector<uint32_t>>& index, const char* text,
                     std::vector<uint32_t>& out) {
    if (!text || index.empty()) return;
    // The gram ending at each letter, rolled along: the oldest letter drops
    // out of the top as the next comes in, giving gram_at's value there.
    uint32_t gram = 0;
    for (size_t end = 0; text[end]; end++) {
        gram = (gram << 8) | uint8_t(match_pattern_fold(text[end]));
        if (end + 1 < GRAM) continue;
        auto found = index.find(gram);
        if (found != index.end()) out.insert(out.end(), found->second.begin(), found->second.end());
    }
}

}  // namespace

FilterRules::FilterRules(std::vector<Filter> rules) : rules_(std::move(rules)) {
    // Each rule is filed under its rarest gram, so that common letters
    // ("www-", "com/") do not make every rule a candidate.
    std::unordered_map<uint32_t, uint32_t> counts;
    for (const Filter& rule : rules_) {
        bool by_host;
        if (const std::string* word = filing_word(rule, by_host))
            for (uint32_t gram : pattern_grams(*word)) counts[gram]++;
    }
    for (uint32_t position = 0; position < rules_.size(); position++) {
        bool by_host;
        const std::string* word = filing_word(rules_[position], by_host);
        if (!word) {
            always_.push_back(position);
            continue;
        }
        std::vector<uint32_t> grams = pattern_grams(*word);
        uint32_t rarest = *std::min_element(grams.begin(), grams.end(),
                                            [&counts](uint32_t a, uint32_t b) { return counts[a] < counts[b]; });
        (by_host ? by_host_ : by_path_)[rarest].push_back(position);
    }
}

std::vector<uint32_t> FilterRules::candidates(const char* host, const char* path, const char* decoded_path) const {
    std::vector<uint32_t> found = always_;
    text_candidates(by_host_, host, found);
    text_candidates(by_path_, path, found);
    text_candidates(by_path_, decoded_path, found);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

namespace {

// One decision's view of the request: the decoded path and the address are
// made once and shared by every rule.
class FilterSubject {
public:
    explicit FilterSubject(const FilterFacts& facts) : facts(facts) {
        const char* path = facts.path ? facts.path : "";
        if (strchr(path, '%')) {
            char* decoded = url_decode(path, unsigned(-1));
            if (decoded) decoded_path = decoded;
            free(decoded);
        }
    }

    const FilterFacts& facts;
    std::optional<std::string> decoded_path;  // only when it differs in form

    const std::optional<std::string>& address() {
        if (!resolved) {
            resolved = true;
            if (facts.resolve && facts.host) host_address = facts.resolve(facts.host);
        }
        return host_address;
    }

private:
    bool resolved = false;
    std::optional<std::string> host_address;
};

// An empty pattern is no condition; one that did not compile holds for a
// deny rule (the rule then refuses more, as written without it) and never
// for an allow rule (a typo must not open the filter).
bool pattern_holds(const MatchPattern& pattern, FilterKind kind, const char* value) {
    if (pattern.empty()) return true;
    if (pattern.broken()) return kind == FilterKind::DENY;
    return pattern.found_in(value);
}

// A deny rule also sees the percent-decoded path, so "/b%61d" cannot slip
// past a rule on "bad".
bool path_holds(const Filter& rule, FilterSubject& subject) {
    const char* path = subject.facts.path;
    if (pattern_holds(rule.path, rule.kind, path)) return true;
    if (rule.kind != FilterKind::DENY || !subject.decoded_path) return false;
    return rule.path.found_in(subject.decoded_path->c_str());
}

// Offline requests and hosts that do not resolve give no address: a deny
// rule then holds, an allow rule does not.
bool address_holds(const Filter& rule, FilterSubject& subject) {
    if (rule.ip_ranges.ranges.empty()) return true;
    if (subject.facts.offline) return rule.kind == FilterKind::DENY;
    const std::optional<std::string>& address = subject.address();
    if (!address) return rule.kind == FilterKind::DENY;
    try {
        return rule.ip_ranges.has(*address);
    } catch (const ConfigError&) {
        return rule.kind == FilterKind::DENY;
    }
}

bool profiles_hold(const Filter& rule, const FilterFacts& facts) {
    static const StringList none;
    const StringList& ldap = facts.ldap_profiles ? *facts.ldap_profiles : none;
    const StringList& active = facts.profiles ? *facts.profiles : none;
    return profile_find(ldap, rule.ldap_profiles) && profile_find(active, rule.profiles);
}

bool filter_matches(const Filter& rule, FilterSubject& subject) {
    const FilterFacts& facts = subject.facts;
    return rule.enabled && profiles_hold(rule, facts) && pattern_holds(rule.host, rule.kind, facts.host) &&
           path_holds(rule, subject) && address_holds(rule, subject);
}

const Filter* first_match(const FilterRules& rules, FilterSubject& subject) {
    if (rules.empty()) return nullptr;
    const FilterFacts& facts = subject.facts;
    const char* decoded = subject.decoded_path ? subject.decoded_path->c_str() : nullptr;
    for (uint32_t position : rules.candidates(facts.host, facts.path, decoded)) {
        const Filter& rule = rules.rules()[position];
        if (filter_matches(rule, subject)) return &rule;
    }
    return nullptr;
}

}  // namespace

const Filter* filter_decide(const FilterRules& allow, const FilterRules& deny, int policy, const Filter& default_rule,
                            const FilterFacts& facts) {
    FilterSubject subject(facts);
    if (policy == 0) {
        const Filter* denied = first_match(deny, subject);
        if (!denied) return nullptr;
        return first_match(allow, subject) ? nullptr : denied;
    }
    if (!first_match(allow, subject)) return &default_rule;
    return first_match(deny, subject);
}
