// The URL filter's decision over plain facts: the order the policy gives the
// two lists, the address condition with its single lookup, and the cases
// where a condition cannot be tested, which must never open the filter.
#include "url_filter_rule.h"
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// An empty text leaves its condition out: a rule with an empty host fits any host, and one without
// ranges needs no address. The other fields keep Filter's defaults, which is why a test that needs
// them sets them afterwards.
Filter rule(FilterKind kind, const char* host, const char* path = "", const char* ranges = "") {
    Filter filter;
    filter.kind = kind;
    filter.host = MatchPattern(host);
    filter.path = MatchPattern(path);
    filter.ip_ranges.parse(ranges);
    return filter;
}

// Stands in for name resolution: answer is what a lookup returns, with nullopt for a name that
// does not resolve, and count tells how often the filter asked.
struct Lookups {
    int count = 0;
    std::optional<std::string> answer;
};

FilterFacts facts_for(const char* host, const char* path, Lookups& lookups, bool offline = false) {
    FilterFacts facts;
    facts.host = host;
    facts.path = path;
    facts.offline = offline;
    // Holds a reference, so the Lookups object must outlive the facts. An answer set after the
    // facts were built still takes effect.
    facts.resolve = [&lookups](const char*) {
        lookups.count++;
        return lookups.answer;
    };
    return facts;
}

enum Verdict { PASS, DEFAULT, DENY_RULE };

// Turns the pointer from filter_decide into a verdict. Null means that the request passes, also
// when an allow rule matched; otherwise the address tells the default rule from a deny rule. The
// rule objects live in this function, so the comparison happens here and the pointer is not handed
// out.
Verdict verdict(const std::vector<Filter>& allow, const std::vector<Filter>& deny, int policy,
                const FilterFacts& facts) {
    Filter default_rule;
    FilterRules allow_rules(allow), deny_rules(deny);
    const Filter* decided = filter_decide(allow_rules, deny_rules, policy, default_rule, facts);
    if (!decided) return PASS;
    return decided == &default_rule ? DEFAULT : DENY_RULE;
}

struct PolicyCase {
    int policy;
    bool allow_matches;
    bool deny_matches;
    Verdict expected;
};

TEST(UrlFilterDecide, PolicyOrdersTheLists) {
    // Under policy 0 a request passes unless denied, and a matching allow rule beats a matching
    // deny rule. Under policy 1 it must match an allow rule, and then a deny rule still beats it.
    // A deny match without an allow match gives DEFAULT there, not DENY_RULE.
    const PolicyCase cases[] = {
        {0, false, false, PASS},    {0, true, false, PASS}, {0, false, true, DENY_RULE}, {0, true, true, PASS},
        {1, false, false, DEFAULT}, {1, true, false, PASS}, {1, false, true, DEFAULT},   {1, true, true, DENY_RULE},
    };
    for (const PolicyCase& c : cases) {
        std::vector<Filter> allow, deny;
        allow.push_back(rule(FilterKind::ALLOW, c.allow_matches ? "site" : "elsewhere"));
        deny.push_back(rule(FilterKind::DENY, c.deny_matches ? "site" : "elsewhere"));
        Lookups lookups;
        EXPECT_EQ(verdict(allow, deny, c.policy, facts_for("www.site.test", "/", lookups)), c.expected)
            << "policy " << c.policy << " allow " << c.allow_matches << " deny " << c.deny_matches;
    }
}

TEST(UrlFilterDecide, EmptyListsFollowThePolicy) {
    Lookups lookups;
    EXPECT_EQ(verdict({}, {}, 0, facts_for("a.test", "/", lookups)), PASS);
    EXPECT_EQ(verdict({}, {}, 1, facts_for("a.test", "/", lookups)), DEFAULT);
}

struct AddressCase {
    const char* name;
    FilterKind kind;
    bool offline;
    std::optional<std::string> address;
    bool matches;
};

// A rule alone in its list, under the policy where its match decides.
bool address_rule_matches(const AddressCase& c, Lookups& lookups) {
    std::vector<Filter> rules;
    // Host and path are empty, so the address range alone decides whether the rule matches.
    rules.push_back(rule(c.kind, "", "", "10.0.0.0-10.255.255.255"));
    lookups.answer = c.address;
    FilterFacts facts = facts_for("host.test", "/", lookups, c.offline);
    // Each kind runs under the policy where a miss looks different from a match: a missed deny
    // rule passes under policy 0, and a missed allow rule falls to the default under policy 1.
    if (c.kind == FilterKind::DENY) return verdict({}, rules, 0, facts) == DENY_RULE;
    return verdict(rules, {}, 1, facts) == PASS;
}

TEST(UrlFilterDecide, AddressConditionNeverOpensTheFilter) {
    const AddressCase cases[] = {
        {"deny, address inside", FilterKind::DENY, false, std::string("10.1.2.3"), true},
        {"deny, address outside", FilterKind::DENY, false, std::string("192.0.2.1"), false},
        {"deny, unresolved", FilterKind::DENY, false, std::nullopt, true},
        {"deny, offline", FilterKind::DENY, true, std::string("192.0.2.1"), true},
        {"allow, address inside", FilterKind::ALLOW, false, std::string("10.1.2.3"), true},
        {"allow, address outside", FilterKind::ALLOW, false, std::string("192.0.2.1"), false},
        {"allow, unresolved", FilterKind::ALLOW, false, std::nullopt, false},
        {"allow, offline", FilterKind::ALLOW, true, std::string("10.1.2.3"), false},
    };
    for (const AddressCase& c : cases) {
        Lookups lookups;
        EXPECT_EQ(address_rule_matches(c, lookups), c.matches) << c.name;
        // Offline must mean no lookup at all, not a lookup whose answer is ignored.
        EXPECT_EQ(lookups.count, c.offline ? 0 : 1) << c.name;
    }
}

TEST(UrlFilterDecide, HostIsResolvedOnceAndOnlyWhenNeeded) {
    std::vector<Filter> deny;
    deny.push_back(rule(FilterKind::DENY, "other", "", "10.0.0.1"));
    deny.push_back(rule(FilterKind::DENY, "", "", "10.0.0.2"));
    deny.push_back(rule(FilterKind::DENY, "", "", "10.0.0.3"));
    Lookups lookups;
    lookups.answer = std::string("10.0.0.3");
    EXPECT_EQ(verdict({}, deny, 0, facts_for("host.test", "/", lookups)), DENY_RULE);
    EXPECT_EQ(lookups.count, 1);
    std::vector<Filter> plain;
    plain.push_back(rule(FilterKind::DENY, "host"));
    Lookups none;
    // The verdict does not matter here; the call is made to show that a rule without ranges asks
    // for no address.
    verdict({}, plain, 0, facts_for("host.test", "/", none));
    EXPECT_EQ(none.count, 0);
}

TEST(UrlFilterDecide, BrokenPatternRefusesRatherThanAllows) {
    std::vector<Filter> allow, deny;
    // The group is never closed, so the pattern does not compile. The host tested against it
    // contains the literal text "good(", so falling back to a plain text search would wrongly let
    // it through.
    allow.push_back(rule(FilterKind::ALLOW, "good("));
    deny.push_back(rule(FilterKind::DENY, "bad("));
    Lookups lookups;
    // The allow rule with a typo lets nothing through under policy 1 ...
    EXPECT_EQ(verdict(allow, {}, 1, facts_for("good(.test", "/", lookups)), DEFAULT);
    // ... nor saves a denied request under policy 0; the broken deny rule
    // refuses as if its condition were not written.
    EXPECT_EQ(verdict(allow, deny, 0, facts_for("any.test", "/", lookups)), DENY_RULE);
}

TEST(UrlFilterDecide, DenyRulesSeeTheDecodedPath) {
    std::vector<Filter> deny;
    deny.push_back(rule(FilterKind::DENY, "", "bad"));
    std::vector<Filter> allow;
    allow.push_back(rule(FilterKind::ALLOW, "", "^/ok"));
    Lookups lookups;
    // %61 is a, so the second path reads /bad once decoded; the third reads /bAd/x and the last
    // has BAD in its query. The rule therefore covers the query too and ignores case.
    const char* paths[] = {"/bad", "/b%61d", "/%62%41%64/x", "/x?q=%42AD"};
    for (const char* path : paths)
        EXPECT_EQ(verdict({}, deny, 0, facts_for("h.test", path, lookups)), DENY_RULE) << path;
    EXPECT_EQ(verdict({}, deny, 0, facts_for("h.test", "/good", lookups)), PASS);
    // An allow rule is not widened by decoding.
    EXPECT_EQ(verdict(allow, {}, 1, facts_for("h.test", "/%6fk", lookups)), DEFAULT);
}

TEST(UrlFilterDecide, LongUrlIsMatchedWhole) {
    std::vector<Filter> deny;
    deny.push_back(rule(FilterKind::DENY, "", "tail-word"));
    // The word ends a path of 3010 characters, so any shortening before the match would let the
    // request pass.
    std::string path = "/" + std::string(3000, 'a') + "tail-word";
    Lookups lookups;
    EXPECT_EQ(verdict({}, deny, 0, facts_for("h.test", path.c_str(), lookups)), DENY_RULE);
}

TEST(UrlFilterDecide, DisabledRulesAndProfilesTakeNoPart) {
    std::vector<Filter> deny;
    deny.push_back(rule(FilterKind::DENY, "site"));
    // back() is the rule just added, so it has to be changed before the next push. The two rules
    // have the same host; with this one disabled, only the second, bound to the kids profile, can
    // deny.
    deny.back().enabled = 0;
    deny.push_back(rule(FilterKind::DENY, "site"));
    deny.back().profiles = StringList("kids", ',');
    Lookups lookups;
    FilterFacts facts = facts_for("site.test", "/", lookups);
    StringList adults("adults", ','), kids("kids", ',');
    // The facts hold a pointer to the list, which must stay alive during the verdict. Nothing else
    // changes between the two verdicts, so the profile alone makes the difference.
    facts.profiles = &adults;
    EXPECT_EQ(verdict({}, deny, 0, facts), PASS);
    facts.profiles = &kids;
    EXPECT_EQ(verdict({}, deny, 0, facts), DENY_RULE);
}

}  // namespace

namespace {

// The index picks candidates; it must never hide a rule that matches, nor
// change which matching rule comes first.
TEST(UrlFilterRules, IndexKeepsEveryMatchAndTheRuleOrder) {
    std::vector<Filter> rules;
    // The texts mix plain words with patterns that have no fixed word to look up. The empty host
    // at position 3 matches everything, so a later rule can never be the first match, and an
    // earlier one must not be lost behind it.
    const char* hosts[] = {"ads.example", "tracker", "(regex|other)", "", "t.cker", "AdS"};
    for (const char* host : hosts) rules.push_back(rule(FilterKind::DENY, host));
    rules.push_back(rule(FilterKind::DENY, "", "banner"));
    FilterRules indexed(rules);
    struct Case {
        const char* host;
        const char* path;
        const char* first;
    };
    const Case cases[] = {
        {"www.ADS.example", "/", "ads.example"},
        {"x.trackers.net", "/", "tracker"},
        {"other.net", "/", "(regex|other)"},
        {"aaa", "/", ""},
    };
    Lookups lookups;
    for (const Case& c : cases) {
        Filter default_rule;
        const Filter* decided = filter_decide({}, indexed, 0, default_rule, facts_for(c.host, c.path, lookups));
        ASSERT_TRUE(decided) << c.host;
        EXPECT_EQ(decided->host.text, c.first) << c.host;
    }
    std::vector<Filter> only_words;
    only_words.push_back(rule(FilterKind::DENY, "t.cker"));
    only_words.push_back(rule(FilterKind::DENY, "", "/banner"));
    FilterRules words(only_words);
    // The counts are exact, so the index must also leave out the rule that cannot match: here the
    // path has no banner, and in the next two the host does not fit t.cker.
    EXPECT_EQ(words.candidates("tXcker.net", "/", nullptr).size(), 1u);
    EXPECT_EQ(words.candidates("plain.net", "/x/BANNER.gif", nullptr).size(), 1u);
    // The last argument is the decoded path, or null when there is none to add. The path as sent
    // hides the word behind %61, so the candidate comes from the decoded one.
    EXPECT_EQ(words.candidates("plain.net", "/x/b%61nner", "/x/banner").size(), 1u);
    EXPECT_TRUE(words.candidates("plain.net", "/x", nullptr).empty());
}

// Wherever the word sits in the host (its start, its end, the whole of it)
// and in whatever case, a rule whose pattern finds the host is a candidate.
TEST(UrlFilterRules, IndexOffersEveryRuleThatFindsTheHost) {
    // Includes an escaped dot, an anchor and upper case, where the letters of the pattern are not
    // simply the letters to look for in the host.
    const char* const words[] = {"abcd", "ads.example", "blocked-host-7\\.example", "^track", "WXYZ", "k-ho"};
    const char* const hosts[] = {"abcd",          "ABCD",    "xabcd",   "abcdx",  "abc",   "ads.example", "ADS.EXAMPLE.net",
                                 "x.ads.example", "adsexample", "www.blocked-host-7.example", "blocked-host-7.example",
                                 "tracker.net",   "TRACK",   "wxyz",    "xxwxyz", "k-ho",  "abcwxyz", ""};
    std::vector<Filter> rules;
    for (const char* word : words) rules.push_back(rule(FilterKind::DENY, word));
    FilterRules indexed(rules);
    for (const char* host : hosts) {
        // Candidates are positions in the rule list, so they can be compared with the index of the
        // loop below.
        std::vector<uint32_t> offered = indexed.candidates(host, "/", nullptr);
        for (uint32_t position = 0; position < rules.size(); position++) {
            bool is_offered = std::find(offered.begin(), offered.end(), position) != offered.end();
            bool finds = rules[position].host.found_in(host);
            // The check goes one way: a candidate whose pattern does not find the host is allowed,
            // since it costs no more than a test, while a matching rule that is not offered would
            // be skipped unnoticed.
            EXPECT_TRUE(is_offered || !finds) << words[position] << " in " << host;
        }
    }
}

}  // namespace

