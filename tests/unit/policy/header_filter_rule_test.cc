// The header filter's decisions over plain lines: the order the policy gives
// the two lists, directions, insert rules, and what its log lines may show
// of a value.
#include "header_filter_rule.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Builds an enabled rule. The default direction 3 covers requests and responses alike, and the
// default empty value matches whatever value a line has, so most tests choose by name alone.
Header rule(HeaderKind kind, const char* name, const char* value = "", int direction = 3) {
    Header header;
    header.kind = kind;
    header.enabled = 1;
    header.name = name;
    header.value = value;
    header.direction = direction;
    // Insert rules keep only their plain texts. Compiling those as patterns would be wrong for a
    // name such as "X-(odd", which is legitimate text to insert but no valid expression.
    if (kind != HeaderKind::INSERT) {
        header.name_pattern = MatchPattern(name);
        header.value_pattern = MatchPattern(value);
    }
    return header;
}

HTTP_HEADER line(const char* name, const char* value) { return HTTP_HEADER{1, name, value}; }

// Leaves both profile pointers as HeaderFacts sets them; the profile test relies on that for its
// "no list at all" rows.
HeaderFacts facts(int direction) {
    HeaderFacts f;
    f.direction = direction;
    return f;
}

struct LineCase {
    int policy;
    const char* name;
    bool passes;
};

// X-Keep-Me matches both lists, so it shows which one wins. Under policy 0 a line passes unless
// denied, and an allow match overrides the denial. Under policy 1 a line needs an allow match and
// a deny match overrides that, so X-Keep-Me fails, and so does Accept, which matches neither list.
TEST(HeaderFilterLines, PolicyOrdersTheLists) {
    std::vector<Header> allow, deny;
    allow.push_back(rule(HeaderKind::ALLOW, "^x-keep"));
    deny.push_back(rule(HeaderKind::DENY, "^x-"));
    const LineCase cases[] = {
        {0, "X-Secret", false}, {0, "X-Keep-Me", true},  {0, "Accept", true},
        {1, "X-Secret", false}, {1, "X-Keep-Me", false}, {1, "Accept", false},
    };
    for (const LineCase& c : cases)
        EXPECT_EQ(header_line_passes(allow, deny, c.policy, line(c.name, "v"), facts(HEADER_REQUEST)), c.passes)
            << c.policy << " " << c.name;
    // With the deny list gone the same allow rule lets its line through under policy 1, so the
    // refusal of X-Keep-Me above came from the deny rule.
    std::vector<Header> only_allow;
    only_allow.push_back(rule(HeaderKind::ALLOW, "^x-keep"));
    EXPECT_TRUE(header_line_passes(only_allow, {}, 1, line("X-Keep", "v"), facts(HEADER_REQUEST)));
}

// A rule naming profiles removes lines only for a request holding them; one
// naming none, for every request, with or without profile lists.
TEST(HeaderFilterLines, ProfilesLimitARule) {
    // The wanted lists belong to the rule, the held lists to the request. A rule that fills both
    // needs both to match: "staff" and "kids" against "staff" and "adults" removes nothing. A
    // leading "!" turns an entry round, so "!kids" applies to adults and not to kids.
    struct ProfileCase {
        const char* ldap_wanted;
        const char* wanted;
        const char* ldap_held;  // null: no list at all
        const char* held;
        bool removed;
    };
    const ProfileCase cases[] = {
        {"", "", nullptr, nullptr, true},   {"", "", "", "", true},          {"", "kids", "", "kids", true},
        {"", "kids", "", "adults", false},  {"", "kids", nullptr, nullptr, false}, {"staff", "", "staff", "", true},
        {"staff", "", "", "staff", false},  {"staff", "kids", "staff", "adults", false},
        {"", "!kids", "", "adults", true},  {"", "!kids", "", "kids", false},
    };
    for (const ProfileCase& c : cases) {
        std::vector<Header> deny;
        deny.push_back(rule(HeaderKind::DENY, "^x-tracking"));
        deny.back().ldap_profiles = StringList(c.ldap_wanted, ',');
        deny.back().profiles = StringList(c.wanted, ',');
        // Both lists are declared outside the ifs because the facts hold only pointers to them,
        // which must stay valid until the checks below are done.
        StringList ldap_held(c.ldap_held ? c.ldap_held : "", ',');
        StringList held(c.held ? c.held : "", ',');
        HeaderFacts f = facts(HEADER_REQUEST);
        // The pointer is set only for a non-null text, which keeps an absent list distinct from an
        // empty one.
        if (c.ldap_held) f.ldap_profiles = &ldap_held;
        if (c.held) f.profiles = &held;
        EXPECT_EQ(header_line_passes({}, deny, 0, line("X-Tracking-Id", "1"), f), !c.removed)
            << c.ldap_wanted << "/" << c.wanted << " held " << (c.ldap_held ? c.ldap_held : "-") << "/"
            << (c.held ? c.held : "-");
        // A line the name pattern does not match passes in every row, so holding the right profile
        // is not enough to remove it.
        EXPECT_TRUE(header_line_passes({}, deny, 0, line("Accept", "1"), f));
    }
}

// The name pattern "cookie" is unanchored and would also match Set-Cookie; only its request
// direction spares that response line. The second rule has an empty name, which fits any header,
// and its "secret" finds "SECRET" because matching ignores case.
TEST(HeaderFilterLines, DirectionAndValueDecide) {
    std::vector<Header> deny;
    deny.push_back(rule(HeaderKind::DENY, "cookie", "", HEADER_REQUEST));
    deny.push_back(rule(HeaderKind::DENY, "", "secret", HEADER_RESPONSE));
    EXPECT_FALSE(header_line_passes({}, deny, 0, line("Cookie", "a=1"), facts(HEADER_REQUEST)));
    EXPECT_TRUE(header_line_passes({}, deny, 0, line("Set-Cookie", "a=1"), facts(HEADER_RESPONSE)));
    EXPECT_FALSE(header_line_passes({}, deny, 0, line("X-A", "top SECRET"), facts(HEADER_RESPONSE)));
    EXPECT_TRUE(header_line_passes({}, deny, 0, line("X-A", "top SECRET"), facts(HEADER_REQUEST)));
    std::vector<Header> never;
    // Direction 0 names neither way, so even a rule whose empty patterns match everything removes
    // nothing.
    never.push_back(rule(HeaderKind::DENY, "", "", 0));
    EXPECT_TRUE(header_line_passes({}, never, 0, line("X-A", "b"), facts(HEADER_REQUEST)));
}

// The unclosed group keeps both patterns from compiling, and the outcome depends on the kind of
// rule. A broken allow rule matches nothing, so policy 1 still refuses the line. A broken deny
// rule matches everything, so even Accept is removed under policy 0.
TEST(HeaderFilterLines, BrokenAllowRuleLetsNothingThrough) {
    std::vector<Header> allow;
    allow.push_back(rule(HeaderKind::ALLOW, "x-(keep"));
    EXPECT_FALSE(header_line_passes(allow, {}, 1, line("X-Other", "v"), facts(HEADER_REQUEST)));
    std::vector<Header> deny;
    deny.push_back(rule(HeaderKind::DENY, "x-(drop"));
    EXPECT_FALSE(header_line_passes({}, deny, 0, line("Accept", "v"), facts(HEADER_REQUEST)));
}

// Direction 1 covers requests only, so that rule stays out of a response. An empty name or an
// empty value disables an insert rule whatever its direction.
TEST(HeaderFilterLines, InsertRulesNeedBothTextsAndTheirDirection) {
    EXPECT_TRUE(header_insert_applies(rule(HeaderKind::INSERT, "X-Added", "1", 3), facts(HEADER_RESPONSE)));
    EXPECT_FALSE(header_insert_applies(rule(HeaderKind::INSERT, "X-Added", "1", 1), facts(HEADER_RESPONSE)));
    EXPECT_FALSE(header_insert_applies(rule(HeaderKind::INSERT, "X-Added", "", 3), facts(HEADER_REQUEST)));
    EXPECT_FALSE(header_insert_applies(rule(HeaderKind::INSERT, "", "1", 3), facts(HEADER_REQUEST)));
    // Insert texts are taken as written, not as patterns.
    EXPECT_TRUE(header_insert_applies(rule(HeaderKind::INSERT, "X-(odd", "[v", 3), facts(HEADER_REQUEST)));
}

// A header line and the text its value may leave in the log.
struct LogCase {
    const char* name;
    const char* value;
    const char* shown;
};

// Credentials keep only their scheme word, and a Cookie line keeps each name with its value cut.
// Set-Cookie shows just the first name and drops the attributes; without an "=" there is no name
// to show, so only the dots remain. Other headers are logged unchanged.
TEST(HeaderFilterLog, SecretsShowByTheirSchemeOrNames) {
    const LogCase cases[] = {
        {"Authorization", "Basic dXNlcjpwYXNz", "Basic ..."},
        {"proxy-authorization", "Negotiate YIIabc", "Negotiate ..."},
        {"Cookie", "sid=s3cret; lang=en", "sid=...; lang=..."},
        {"Set-Cookie", "sid=s3cret; path=/; HttpOnly", "sid=..."},
        {"Set-Cookie", "garbage", "..."},
        {"X-Trace", "abc", "abc"},
    };
    for (const LogCase& c : cases) EXPECT_EQ(header_value_for_log(c.name, c.value), c.shown) << c.name;
}

}  // namespace
