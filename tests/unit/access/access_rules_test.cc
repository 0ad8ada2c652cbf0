// The access rules as plain decisions: which local ends an interfaces entry
// fits, the test of one rule, the order of the two lists under both
// policies, and the address taken from X-Forwarded-For.
#include "access_rules.h"
#include "log_capture.h"
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Checks the rule decisions on their own, with no section and no connection behind them. A
// RuleSpec row is turned into an Access by rule_of, client_at supplies the client's side, and the
// answer of the function under test is compared with the row. The tests climb from one interfaces
// entry to one rule, then to the walk over both lists, and end with the choice of the client
// address that such a walk is given. Rules and lists are built anew inside the tests, so the tests
// may run in any order.
struct RuleSpec {
    std::string ranges;
    int auth_mode;
    std::string user;
    std::string password;
    std::vector<std::string> interfaces;
    int enabled;

    // Left non-explicit so that the tables can write a rule as a braced list. With ranges alone
    // the rule is enabled, has auth_mode 0 and wants no user and no particular interface, so a row
    // spells out only what it is about.
    RuleSpec(std::string ranges, int auth_mode = 0, std::string user = "", std::string password = "",
             std::vector<std::string> interfaces = {}, int enabled = 1)
        : ranges(std::move(ranges)), auth_mode(auth_mode), user(std::move(user)), password(std::move(password)),
          interfaces(std::move(interfaces)), enabled(enabled) {}
};

// A rule as an entry would give it; the copy compiles the user pattern.
std::unique_ptr<Access> rule_of(const RuleSpec& spec) {
    // The fields have to be in place before the copy at the end, because the copy is what compiles
    // the user pattern. A field set on base after it would not reach the returned rule.
    Access base;
    base.enabled = spec.enabled;
    base.client_ranges = IpRangeList(spec.ranges);
    base.auth_mode = spec.auth_mode;
    base.user = spec.user;
    base.password = spec.password;
    for (const std::string& entry : spec.interfaces) base.interfaces.push_back(entry);
    return std::make_unique<Access>(base);
}

// The defaults decide the interface rows below: with port 3128 an entry "*:3128" fits and "*:8080"
// does not.
AccessClient client_at(const std::string& address, const char* interface_ip = "127.0.0.1", int port = 3128) {
    AccessClient client;
    client.address = address;
    client.interface_ip = interface_ip;
    client.listen_port = port;
    return client;
}

TEST(AccessInterfaces, EntriesFitTheLocalEndTheyName) {
    // An entry is an address, a colon and a port, where * takes any value on its side. The rows
    // with a broken port show that it never turns into a wildcard: "*:31x" is port 31, while "*:"
    // and "*:abc" do not fit 3128. The 16-character row is refused although both texts are equal,
    // since a dotted IPv4 address has at most 15 characters. The last row uses port 0 so that an
    // overflowing number read as 0 would show up as a fit.
    struct Case {
        const char* entry;
        const char* interface_ip;
        int port;
        bool fits;
    } cases[] = {
        {"*:*", "10.0.0.1", 8080, true},
        {"*:3128", "10.0.0.1", 3128, true},
        {"*:3128", "192.168.1.1", 3128, true},
        {"*:3128", "10.0.0.1", 3129, false},
        {"10.0.0.1:*", "10.0.0.1", 1, true},
        {"10.0.0.1:*", "10.0.0.2", 1, false},
        {"10.0.0.1:3128", "10.0.0.1", 3128, true},
        {"10.0.0.1", "10.0.0.1", 3128, false},          // no ":" fits nothing
        {"*:31x", "10.0.0.1", 31, true},                // leading digits
        {"*:abc", "10.0.0.1", 3128, false},             // reads as 0
        {"*:", "10.0.0.1", 3128, false},
        {"1234567890123456:*", "1234567890123456", 1, false},  // longer than an address
        {"*:99999999999999999999", "10.0.0.1", 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(access_interface_fits(c.entry, c.interface_ip, c.port), c.fits) << c.entry << " " << c.port;
}

TEST(AccessRuleTest, OwnAndSystemCredentials) {
    // A null user is the anonymous check. A rule that names a user still matches there, which is
    // how the caller learns that credentials are wanted. Once a user is given, a rule without one
    // no longer matches in mode 0, and a rule with one compares name and password exactly. In mode
    // 1 the user field is a pattern instead: "^a" takes "ALICE" and leaves "bob", and an empty
    // pattern takes everybody.
    struct Case {
        const char* what;
        RuleSpec rule;
        const char* user;
        const char* password;
        RuleTest expected;
    } cases[] = {
        {"disabled", {"", 0, "", "", {}, 0}, nullptr, nullptr, RuleTest::NO_MATCH},
        {"every client", {""}, nullptr, nullptr, RuleTest::MATCH},
        {"in range", {"10.0.0.0-10.0.0.255"}, nullptr, nullptr, RuleTest::MATCH},
        {"out of range", {"10.0.1.0-10.0.1.255"}, nullptr, nullptr, RuleTest::NO_MATCH},
        {"interface elsewhere", {"", 0, "", "", {"*:8080"}}, nullptr, nullptr, RuleTest::NO_MATCH},
        {"interface here", {"", 0, "", "", {"*:8080", "*:3128"}}, nullptr, nullptr, RuleTest::MATCH},
        {"no user wanted, one given", {""}, "bob", "x", RuleTest::NO_MATCH},
        {"user, anonymous check", {"", 0, "bob", "pw"}, nullptr, nullptr, RuleTest::MATCH},
        {"user and password right", {"", 0, "bob", "pw"}, "bob", "pw", RuleTest::MATCH},
        {"password wrong", {"", 0, "bob", "pw"}, "bob", "px", RuleTest::NO_MATCH},
        {"user compared exactly", {"", 0, "bob", "pw"}, "Bob", "pw", RuleTest::NO_MATCH},
        {"no password configured: any", {"", 0, "bob", ""}, "bob", "anything", RuleTest::MATCH},
        // Modes other than 0 and 1 compare the password as well.
        {"mode 2, password wrong", {"", 2, "bob", "pw"}, "bob", "px", RuleTest::NO_MATCH},
        {"mode 2, password right", {"", 2, "bob", "pw"}, "bob", "pw", RuleTest::MATCH},
        {"system, no identity", {"", 1, "^a"}, nullptr, nullptr, RuleTest::MATCH},
        {"system, pattern fits case-blind", {"", 1, "^a"}, "ALICE", "x", RuleTest::MATCH},
        {"system, pattern does not fit", {"", 1, "^a"}, "bob", "x", RuleTest::NO_MATCH},
        {"system, any user", {"", 1, ""}, "bob", "x", RuleTest::MATCH},
        {"bad address", {"10.0.0.0-10.0.0.255"}, nullptr, nullptr, RuleTest::BAD_ADDRESS},
    };
    for (const Case& c : cases) {
        auto rule = rule_of(c.rule);
        // The row is picked out by its name, so renaming it would quietly give it the good
        // address. It needs a rule with a range, because the range test is what reads the address;
        // two addresses in one text do not read as one.
        AccessClient client = client_at(std::string(c.what) == "bad address" ? "10.0.0.1, 10.0.0.2" : "10.0.0.7");
        // The last argument says whether the rule is tested as a deny rule, which matters only for
        // a broken pattern in this document's cases; false is the allow side.
        EXPECT_EQ(access_rule_test(*rule, client, c.user, c.password, false), c.expected) << c.what;
    }
}

// A mistyped pattern never widens access: an allow rule with it matches
// nobody, a deny rule with it every user of its clients.
TEST(AccessRuleTest, BrokenPatternNarrowsAccess) {
    // The capture has to start before the rule is made, since the error is logged while the copy
    // compiles the pattern.
    LogCapture log;
    auto rule = rule_of({"", 1, "([unclosed"});
    EXPECT_TRUE(rule->pattern_broken);
    EXPECT_TRUE(log.has("failed to compile regular expression"));
    AccessClient client = client_at("10.0.0.7");
    // The cast gives all elements one type, without which the braced list has no deducible type.
    // The three users are the anonymous check, an ordinary name and the pattern's own text, so a
    // fallback to plain comparison would be caught as well.
    for (const char* user : {(const char*)nullptr, "alice", "([unclosed"}) {
        EXPECT_EQ(access_rule_test(*rule, client, user, "pw", false), RuleTest::NO_MATCH);
        EXPECT_EQ(access_rule_test(*rule, client, user, "pw", true), RuleTest::MATCH);
    }
}

struct ListCase {
    const char* what;
    int policy;
    bool allow_matches;
    bool deny_matches;
    const char* decides;  // "allow", "default" or "refused"
};

TEST(AccessDecide, ListOrderUnderBothPolicies) {
    // Policy 0 walks the deny list first: a client it misses gets the default rule, and one it
    // hits needs an allow rule to get in. Policy 1 walks the allow list first and then lets a deny
    // rule overturn the match. The row with both lists matching therefore ends in "allow" under 0
    // and "refused" under 1.
    const ListCase cases[] = {
        {"policy 0, nothing matches: default", 0, false, false, "default"},
        {"policy 0, only allow: default", 0, true, false, "default"},
        {"policy 0, deny and allow: allow", 0, true, true, "allow"},
        {"policy 0, only deny: refused", 0, false, true, "refused"},
        {"policy 1, nothing: refused", 1, false, false, "refused"},
        {"policy 1, only allow: allow", 1, true, false, "allow"},
        {"policy 1, allow and deny: refused", 1, true, true, "refused"},
        {"policy 1, only deny: refused", 1, false, true, "refused"},
        {"policy 7 acts as 1", 7, true, false, "allow"},
    };
    // Lives outside the loop because decisions are compared with its address.
    Access default_rule;
    for (const ListCase& c : cases) {
        AccessList allow, deny;
        allow.push_back(rule_of({"10.9.9.9"}));  // never matches
        allow.push_back(rule_of({c.allow_matches ? "10.0.0.7" : "10.9.9.9"}));
        deny.push_back(rule_of({c.deny_matches ? "10.0.0.0-10.0.0.255" : "10.9.9.9"}));
        AccessDecision decision =
            access_decide(c.policy, allow, deny, default_rule, client_at("10.0.0.7"), nullptr, nullptr);
        // The comparison is by identity, not by content. "other" would mean that a deny rule or
        // the first allow rule, which does not cover the client, was handed back.
        std::string decided = !decision.rule                  ? "refused"
                              : decision.rule == &default_rule ? "default"
                              : decision.rule == allow[1].get() ? "allow"
                                                                : "other";
        EXPECT_EQ(decided, c.decides) << c.what;
        // A null rule alone is a refusal by policy; the flag is kept for an address that could not
        // be read.
        EXPECT_FALSE(decision.bad_address) << c.what;
    }
    AccessList none;
    EXPECT_EQ(access_decide(0, none, none, default_rule, client_at("10.0.0.7"), nullptr, nullptr).rule, &default_rule);
    EXPECT_EQ(access_decide(1, none, none, default_rule, client_at("10.0.0.7"), nullptr, nullptr).rule, nullptr);
}

// An address that cannot be read refuses the client wherever a range test
// meets it, never hands it the default rule or an allow rule a deny rule
// should have stopped.
TEST(AccessDecide, UnreadableAddressRefusesUnderBothPolicies) {
    Access default_rule;
    const AccessClient client = client_at("not-an-address");
    for (int policy : {0, 1}) {
        for (int where : {0, 1}) {  // the range test in the first or the second walk
            AccessList allow, deny;
            // Puts the range into the list that the wanted walk visits. Policy 0 starts with deny,
            // so where 0 gives the range to deny and where 1 to allow; policy 1 starts with allow,
            // so it is the other way round. The list without a range matches every client and lets
            // the second walk be reached.
            bool ranged_allow = (policy == 0) == (where == 1);
            allow.push_back(rule_of({ranged_allow ? "10.0.0.0-10.0.0.255" : ""}));
            deny.push_back(rule_of({ranged_allow ? "" : "10.0.0.0-10.0.0.255"}));
            AccessDecision decision = access_decide(policy, allow, deny, default_rule, client, nullptr, nullptr);
            EXPECT_EQ(decision.rule, nullptr) << "policy " << policy << " walk " << where;
            EXPECT_TRUE(decision.bad_address) << "policy " << policy << " walk " << where;
        }
    }
}

TEST(AccessClientAddress, ForwardedForOnlyFromTrustedPeers) {
    const IpRangeList trusted("10.1.1.1,10.2.0.0-10.2.255.255");
    const IpRangeList nobody("");
    struct Case {
        const char* peer;
        const char* forwarded_for;
        const IpRangeList& trusted;
        const char* address;
        bool forwarded;
    } cases[] = {
        {"10.1.1.1", nullptr, trusted, "10.1.1.1", false},
        {"10.1.1.1", "192.168.0.5", trusted, "192.168.0.5", true},
        // The client's own claim comes first; the forwarder appended the last.
        {"10.1.1.1", "1.2.3.4, 192.168.0.5", trusted, "192.168.0.5", true},
        {"10.2.3.4", "1.2.3.4,192.168.0.6", trusted, "192.168.0.6", true},
        {"10.1.1.2", "192.168.0.5", trusted, "10.1.1.2", false},
        {"10.1.1.1", "192.168.0.5", nobody, "10.1.1.1", false},
        {"10.1.1.1", "garbage", trusted, "garbage", true},
        {"10.1.1.1", "1.2.3.4, ", trusted, "", true},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so a call that leaves the flag untouched
        // fails in either direction.
        bool forwarded = !c.forwarded;
        EXPECT_EQ(access_client_address(c.peer, c.forwarded_for, c.trusted, &forwarded), c.address)
            << c.peer << " " << (c.forwarded_for ? c.forwarded_for : "-");
        EXPECT_EQ(forwarded, c.forwarded);
    }
}

}  // namespace
