// Which "pixsieve" rule decides a request, and which block page it sends.
#include "pixsieve_rule.h"
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Profiles are a comma-separated list: an empty one applies to every request, and "!name" keeps
// out requests holding that profile.
Pixsieve rule(const char* comment, const char* profiles, double threshold, int enabled = 1,
              const char* block_template = "") {
    Pixsieve made;
    made.enabled = enabled;
    made.comment = comment;
    made.profiles = StringList(profiles, ',');
    made.threshold = threshold;
    made.block_template = block_template;
    return made;
}

// Names the deciding rule by its comment. The pointer leads into the vector passed in, so it must
// be used while that vector lives.
const char* decider(const std::vector<Pixsieve>& rules, const char* held) {
    const Pixsieve* found = pixsieve_rule_find(rules, StringList(held, ','));
    return found ? found->comment.c_str() : "none";
}

// The disabled rule is passed over although its empty list would match. A request holding guests
// and staff stops at "staff" before "!guests" is reached, and one holding no profile is not taken
// by "!guests" but falls to "everyone".
TEST(PixsieveRule, TheFirstApplyingRuleDecidesAlone) {
    const std::vector<Pixsieve> rules = {
        rule("off", "", 0, 0),
        rule("staff", "staff", 5),
        rule("not guests", "!guests", 2),
        rule("everyone", "", -2),
    };
    struct Case {
        const char* held;
        const char* decider;
    } cases[] = {
        {"", "everyone"},       {"staff", "staff"},         {"guests,staff", "staff"},
        {"guests", "everyone"}, {"children", "not guests"},
    };
    for (const Case& c : cases) EXPECT_STREQ(decider(rules, c.held), c.decider) << "profiles " << c.held;
    EXPECT_STREQ(decider({}, "staff"), "none");
    EXPECT_STREQ(decider({rule("off", "", 0, 0)}, ""), "none");
}

// The rule still decides, so the later one at -10 is not consulted in its place.
TEST(PixsieveRule, ARuleWithoutANumberForThresholdKeepsItsPlace) {
    const std::vector<Pixsieve> rules = {rule("broken", "", std::nan("")), rule("later", "", -10)};
    EXPECT_STREQ(decider(rules, ""), "broken");
}

// An empty template at one level means the next is asked.
TEST(PixsieveRule, TheBlockPageIsTheRulesThenTheSectionsThenTheCheckeredImage) {
    EXPECT_EQ(pixsieve_template_of(rule("own", "", 0, 1, "mine"), "section"), "mine");
    EXPECT_EQ(pixsieve_template_of(rule("none", "", 0), "section"), "section");
    EXPECT_EQ(pixsieve_template_of(rule("none", "", 0), ""), "checkeredgif");
}

}  // namespace
