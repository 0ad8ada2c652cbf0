/*
 * Pins how separated text becomes parts and how lookups answer. Whole vectors are compared through
 * parts_of, so a lost, extra or reordered part fails; an unmatched has answers false, while an
 * unmatched case_indexof or a malformed Couple throws ConfigError.
 */
#include "stringlist.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::vector<std::string> parts_of(const StringList& list) { return {list.begin(), list.end()}; }

TEST(StringList, SplitsAtEverySeparatorKeepingEmptyParts) {
    struct Case {
        const char* text;
        // A separator ends a part, so text after the last one counts only if non-empty: "a,b,"
        // gives two parts and "," a single empty one.
        std::vector<std::string> parts;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a,b,", {"a", "b"}},
        {"a,,b", {"a", "", "b"}},
        {",a", {"", "a"}},
        {",", {""}},
        {" a , b", {" a ", " b"}},
    };
    for (const Case& c : cases) EXPECT_EQ(parts_of(StringList(c.text, ',')), c.parts) << c.text;
}

TEST(StringList, ParseAppendsToWhatIsThere) {
    StringList list("a", ',');
    list.parse("b:c", ':');
    EXPECT_EQ(parts_of(list), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(StringList, HasMatchesExactlyAndNeverTheEmptyText) {
    StringList list("a,b,", ',');
    EXPECT_TRUE(list.has("b"));
    EXPECT_FALSE(list.has("B"));
    EXPECT_FALSE(list.has("b "));
    // The explicit length 2 keeps the NUL in the string, so a comparison stopping there would
    // wrongly match "b".
    EXPECT_FALSE(list.has(std::string("b\0", 2)));
    StringList empty_part(",", ',');
    EXPECT_EQ(empty_part.size(), 1u);
    EXPECT_FALSE(empty_part.has(""));
    EXPECT_FALSE(empty_part.has(static_cast<const char*>(nullptr)));
}

TEST(StringList, ShowProfileIsAlwaysTrue) { EXPECT_TRUE(StringList().show_p("Added", "staff")); }

TEST(Couple, NeedsExactlyTwoParts) {
    Couple pair("1,10");
    EXPECT_EQ(pair.first(), "1");
    EXPECT_EQ(pair.second(), "10");
    Couple trailing("1,10,");
    EXPECT_EQ(trailing.second(), "10");
    // The empty middle of "1,,10" counts, making three parts; "," makes just one.
    for (const char* bad : {"", "1", "1,,10", "1,2,3", ","}) EXPECT_THROW(Couple{bad}, ConfigError) << bad;
}

TEST(StringSelectVector, CaseIndexOfIgnoresAsciiCase) {
    StringSelectVector options;
    options.emplace_back("No", "No", "", true);
    options.emplace_back("Yes", "Yes", "", true);
    EXPECT_EQ(options.case_indexof("yes"), 1);
    EXPECT_EQ(options.case_indexof("NO"), 0);
    EXPECT_THROW(options.case_indexof("maybe"), ConfigError);
    EXPECT_THROW(StringSelectVector().case_indexof(""), ConfigError);
    options.reset();
    // Either option still selected after reset fails this.
    EXPECT_FALSE(options[0].selected || options[1].selected);
}

}  // namespace
