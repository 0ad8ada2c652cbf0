// URL-blacklist rules: building one from its entry, the host's suffixes,
// matching a rule against the database, and the two walks the policy
// orders.
#include "urlbl_rule.h"
#include "dnsbl_query.h"
#include "field.h"
#include "profile_find.h"
#include "subsection.h"
#include "url.h"
#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

// Turns a request's host and path into a verdict over two rule lists. A rule is built from a
// configuration entry and gets its sorted category names at once, since matching reads those and
// not the list as configured. For each decision the host is normalized and the path decoded once;
// every rule tried is then tested for enablement, profiles and categories against that shared
// view. The verdict holds pointers to the caller's rules and to the database's category names, so
// both must outlive it.
URLBL::URLBL(const Item& entry)
    : enabled(entry.fields[URLBL_ENABLED].int_value),
      comment(entry.fields[URLBL_COMMENT].text),
      ldap_profiles(entry.fields[URLBL_LDAP_PROFILES].string_list),
      profiles(entry.fields[URLBL_PROFILES].string_list),
      categories(entry.fields[URLBL_CATEGORIES].string_list),
      template_name(entry.fields[URLBL_TEMPLATE].text) {
    categories_index();
}

// Starts from an empty vector, so it can be run again; it has to be whenever categories changes,
// or matching goes on with the old names.
void URLBL::categories_index() {
    categories_sorted.clear();
    for (const std::string& name : categories)
        if (!name.empty()) categories_sorted.push_back(name);
    std::sort(categories_sorted.begin(), categories_sorted.end());
    categories_sorted.erase(std::unique(categories_sorted.begin(), categories_sorted.end()), categories_sorted.end());
}

UrlblHost urlbl_host(const char* host) {
    UrlblHost result;
    if (!host) return result;
    // Empty labels are skipped and a dot is added only before a second or later label: "..b..c."
    // becomes "b.c", and "..." leaves the name empty, with no suffix to try.
    for (const char* at = host; *at;) {
        const char* end = strchr(at, '.');
        if (!end) end = at + strlen(at);
        if (end > at) {
            if (!result.name.empty()) result.name.push_back('.');
            result.name.append(at, size_t(end - at));
        }
        at = *end ? end + 1 : end;
    }
    if (result.name.empty()) return result;
    in_addr v4;
    char dotted[INET_ADDRSTRLEN];
    if (inet_aton(result.name.c_str(), &v4) && inet_ntop(AF_INET, &v4, dotted, sizeof dotted)) {
        // 2130706433 and 127.1 reach the same server as 127.0.0.1, the form
        // a list writes.
        result.name = dotted;
        result.starts.push_back(0);
        return result;
    }
    if (dnsbl_host_is_address(result.name)) {
        result.starts.push_back(0);
        return result;
    }
    // Walks the dots from the right. For "a.b.c" the starts are 4, 2 and 0, giving "c", "b.c" and
    // "a.b.c". The name has no leading dot here, so end - 1 cannot underflow.
    for (size_t end = result.name.size(); end > 0;) {
        size_t dot = result.name.rfind('.', end - 1);
        size_t start = dot == std::string::npos ? 0 : dot + 1;
        result.starts.push_back(start);
        end = dot == std::string::npos ? 0 : dot;
    }
    return result;
}

std::string urlbl_template(const URLBL& rule, const std::string& section_template) {
    if (!rule.template_name.empty()) return rule.template_name;
    if (!section_template.empty()) return section_template;
    return "blacklisted";
}

namespace {

// One decision's view of the request: the host's suffixes and the decoded
// path are made once and shared by every rule.
struct UrlblSubject {
    explicit UrlblSubject(const UrlblFacts& facts)
        : facts(facts), host(urlbl_host(facts.host)), path(facts.path ? facts.path : "") {
        // Without a percent sign decoded_view stays empty, which rule_category takes as having no
        // second path to compare.
        if (path.find('%') == std::string_view::npos) return;
        char* decoded = url_decode(facts.path, unsigned(-1));
        if (decoded && path != decoded) {
            decoded_path = decoded;
            decoded_view = decoded_path;
        }
        free(decoded);
    }

    const UrlblFacts& facts;
    UrlblHost host;
    std::string_view path;
    std::string decoded_path;
    std::string_view decoded_view;
};

// Both profile tests must pass; a null list from the caller counts as an empty one.
bool profiles_hold(const URLBL& rule, const UrlblFacts& facts) {
    static const StringList none;
    const StringList& ldap = facts.ldap_profiles ? *facts.ldap_profiles : none;
    const StringList& active = facts.profiles ? *facts.profiles : none;
    return profile_find(ldap, rule.ldap_profiles) && profile_find(active, rule.profiles);
}

// The category the rule matches the request in, or null. The rule's names
// are walked sorted, which is the database's order of categories.
const std::string* rule_category(const URLBL& rule, const UrlblDatabase& database, const UrlblSubject& subject,
                                 bool deny) {
    if (!rule.enabled || !profiles_hold(rule, subject.facts) || database.empty()) return nullptr;
    const UrlblHost& host = subject.host;
    if (host.starts.empty()) return nullptr;
    // An allow rule sees only the path as sent, so decoding can add a refusal but never earn an
    // exemption.
    const std::string_view* decoded = deny && !subject.decoded_view.empty() ? &subject.decoded_view : nullptr;
    // Categories are the outer loop: the first name in sorted order that lists any suffix wins,
    // even if a later one lists a longer suffix.
    for (const std::string& name : rule.categories_sorted) {
        auto category = database.find(name);
        if (category == database.end()) continue;
        for (size_t i = 0; i < host.starts.size(); i++)
            if (category->second.lists(host.suffix(i), subject.path, decoded)) return &category->first;
    }
    return nullptr;
}

}  // namespace

UrlblVerdict urlbl_decide(const std::vector<URLBL>& allow, const std::vector<URLBL>& deny, int policy,
                          const URLBL& default_rule, const UrlblDatabase& database, const UrlblFacts& facts) {
    UrlblSubject subject(facts);
    UrlblVerdict verdict;
    auto walk = [&](const std::vector<URLBL>& rules, bool denying) -> const URLBL* {
        for (const URLBL& rule : rules) {
            if (const std::string* category = rule_category(rule, database, subject, denying)) {
                // A walk stops at its first match and each policy makes at most two walks, so the
                // two slots of matches suffice.
                verdict.matches[verdict.match_count++] = {&rule, category};
                return &rule;
            }
        }
        return nullptr;
    };
    if (policy == 0) {
        const URLBL* denied = walk(deny, true);
        // The allow rules are walked only after a deny match. An exempted request therefore
        // carries two matches, deny first, and a null refusing rule.
        if (denied && !walk(allow, false)) verdict.refusing = denied;
        return verdict;
    }
    // With no allow match the deny rules are not walked, so the default rule refuses with no match
    // recorded.
    if (!walk(allow, false)) {
        verdict.refusing = &default_rule;
        return verdict;
    }
    verdict.refusing = walk(deny, true);
    return verdict;
}
