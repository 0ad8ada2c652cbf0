// Category rules over plain data: which category triggers a rule, and how a
// triggered rule changes the active profiles.
#include "orvex_rule.h"
#include "log_capture.h"
#include <gtest/gtest.h>
#include <vector>

namespace {

// Empty items survive the split at commas, so ",,adult" gives three entries, two of them empty.
// The range goes in as raw text, so the cases below also exercise how it is read.
ORVEX rule_of(const std::string& categories, const std::string& range) {
    ORVEX rule;
    rule.enabled = 1;
    rule.categories = StringList(categories, ',');
    rule.score_range = range;
    return rule;
}

// A site nothing is known about: -1 in all 32 places. That differs from a known score of 0, which
// "0-100" would match.
std::vector<int> unknown() { return std::vector<int>(32, -1); }

std::vector<std::string> names(const StringList& list) { return std::vector<std::string>(list.begin(), list.end()); }

}  // namespace

// The verdict gives the category's index in the score table, or -1 when none triggers. "abc" reads
// as 0 to 0 and "-1" as 0 to 1, so both hold chat's score of 0 at index 4.
TEST(OrvexRuleTest, FirstCategoryInRangeTriggers) {
    std::vector<int> scores(32, 0);
    scores[0] = 5;    // ads
    scores[1] = 15;   // adult
    scores[22] = 80;  // porn
    struct Case {
        const char* name;
        std::string categories;
        std::string range;
        OrvexVerdict::Kind kind;
        int index;
        int empty;
    } cases[] = {
        {"porn in 50-100", "porn", "50-100", OrvexVerdict::TRIGGERED, 22, 0},
        {"ads below, adult inside", "ads,adult", "10-20", OrvexVerdict::TRIGGERED, 1, 0},
        {"not a keyword is passed over", "nonsense,adult", "10-20", OrvexVerdict::TRIGGERED, 1, 0},
        {"case matters", "Porn", "50-100", OrvexVerdict::MISSED, -1, 0},
        {"no category in range", "ads,porn", "10-20", OrvexVerdict::MISSED, -1, 0},
        {"empty categories counted", ",,adult", "15", OrvexVerdict::TRIGGERED, 1, 2},
        {"no categories", "", "10-20", OrvexVerdict::NO_CATEGORIES, -1, 0},
        {"no range", "porn", "", OrvexVerdict::NO_RANGE, -1, 0},
        {"letters mean exactly 0", "chat", "abc", OrvexVerdict::TRIGGERED, 4, 0},
        {"-1 means 0 to 1", "chat", "-1", OrvexVerdict::TRIGGERED, 4, 0},
    };
    for (const Case& c : cases) {
        OrvexVerdict verdict = orvex_rule_test(rule_of(c.categories, c.range), scores.data());
        EXPECT_EQ(verdict.kind, c.kind) << c.name;
        EXPECT_EQ(verdict.index, c.index) << c.name;
        EXPECT_EQ(verdict.empty_categories, c.empty) << c.name;
    }
    // With ads raised to 12, both ads and adult (15) lie in 10-20, and the first one, index 0, is
    // reported.
    std::vector<int> ads = scores;
    ads[0] = 12;
    EXPECT_EQ(orvex_rule_test(rule_of("ads,adult", "10-20"), ads.data()).index, 0);
}

// "-1-0" reads as -1 to 0 and holds the unknown score -1; a lone "-1" reads as 0 to 1 and does
// not.
TEST(OrvexRuleTest, UnknownSitesMatchOnlyRangesHoldingMinusOne) {
    std::vector<int> scores = unknown();
    EXPECT_EQ(orvex_rule_test(rule_of("porn", "-1-0"), scores.data()).kind, OrvexVerdict::TRIGGERED);
    EXPECT_EQ(orvex_rule_test(rule_of("porn", "-1"), scores.data()).kind, OrvexVerdict::MISSED);
    EXPECT_EQ(orvex_rule_test(rule_of("porn", "0-100"), scores.data()).kind, OrvexVerdict::MISSED);
}

TEST(OrvexProfilesChange, AddThenRemove) {
    ORVEX rule = rule_of("porn", "1");
    rule.add_profiles = StringList("adult_block,held,,both", ',');
    rule.remove_profiles = StringList("both,absent,gone", ',');
    StringList active("held,gone,x,gone", ',');
    // Additions go first, giving held, gone, x, gone, adult_block, both; the removals then take
    // out both and the two gone. In the opposite order, both would stay.
    orvex_profiles_change(rule, active, "A: ", "R: ");
    // Held names are not doubled, empty names are none, a name in both lists
    // ends up removed, every occurrence of a removed name goes.
    EXPECT_EQ(names(active), (std::vector<std::string>{"held", "x", "adult_block"}));
}

TEST(OrvexProfilesChange, LogsOnlyWithLog) {
    ORVEX rule = rule_of("porn", "1");
    rule.add_profiles = StringList("new,held", ',');
    rule.remove_profiles = StringList("absent", ',');
    for (int log : {0, 1}) {
        rule.log = log;
        // The list is fresh in each round, so "new" is really added in the second round too.
        StringList active("held", ',');
        LogCapture capture;
        orvex_profiles_change(rule, active, "Orvex: host:h Added: ", "Orvex: host:h Removed: ");
        std::string text = capture.all();
        // Comparing with log == 1 demands the line when logging is on and its absence when it is
        // off.
        EXPECT_EQ(text.find("Orvex: host:h Added:  Profile: new") != std::string::npos, log == 1) << text;
        // A held name added again logs nothing; a name removed though not
        // held still logs.
        EXPECT_EQ(text.find("Added:  Profile: held"), std::string::npos) << text;
        EXPECT_EQ(text.find("Orvex: host:h Removed:  Profile: absent") != std::string::npos, log == 1) << text;
    }
}
