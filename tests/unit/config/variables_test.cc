#include "filebuf.h"
#include "variables.h"
#include <gtest/gtest.h>
#include <string>

namespace {

std::string expand(VARIABLES& variables, const std::string& text) {
    Filebuf buffer;
    buffer.Add(text.data(), (unsigned)text.size());
    variables_parse(variables, &buffer);
    EXPECT_EQ(buffer.allocated, buffer.size);  // no spare capacity
    return std::string(buffer.data ? buffer.data : "", buffer.size);
}

TEST(Variables, ExpandsByTable) {
    struct Case {
        const char* text;
        const char* expanded;
    } cases[] = {
        {"Hello @USER@!", "Hello bob!"},
        {"a@@b", "a@b"},
        {"x@NOPE@y", "xy"},
        {"@A@B@", "1B"},
        {"@A@", "1"},
        {"trailing@", "trailing"},
        {"@user@", ""},  // names are case-sensitive
        {"@LOOP@", "@A@"},  // inserted values are not expanded again
        {"@EMPTY@z", "z"},
        {"", ""},
        {"no references", "no references"},
        {"short @ref", "short "},
    };
    for (const Case& c : cases) {
        VARIABLES variables{{"USER", "bob"}, {"A", "1"}, {"LOOP", "@A@"}, {"EMPTY", ""}};
        EXPECT_EQ(expand(variables, c.text), c.expanded) << c.text;
    }
}

TEST(Variables, MissingNamesAreAddedEmpty) {
    VARIABLES variables;
    expand(variables, "x@NOPE@y");
    ASSERT_EQ(variables.count("NOPE"), 1u);
    EXPECT_EQ(variables["NOPE"], "");
}

TEST(Variables, UnclosedReferenceEndsOneBytePastItsWindow) {
    VARIABLES variables;
    std::string tail;
    for (int i = 0; i < 100; i++) tail += (char)('a' + i % 26);
    std::string text = std::string(10, '-') + "@" + tail;
    // The name takes 63 bytes after the at sign and one more byte is dropped.
    EXPECT_EQ(expand(variables, text), std::string(10, '-') + tail.substr(64));
    EXPECT_EQ(expand(variables, text).size(), 10u + 36u);
}

TEST(Variables, NulBytesAreOrdinaryAndValuesStopAtTheirNul) {
    VARIABLES variables{{"V", std::string("ab\0cd", 5)}};
    EXPECT_EQ(expand(variables, std::string("1\0@V@2", 6)), std::string("1\0ab2", 5));
}

TEST(Variables, LongestNameFitsTheWindow) {
    std::string name(62, 'N');
    VARIABLES variables{{name, "v"}};
    EXPECT_EQ(expand(variables, "<@" + name + "@>"), "<v>");
}

// The nodes of one request's variables serve the next request on the same
// thread: nothing of the first may show through, however the names and
// value lengths differ.
// A thread about to idle frees the nodes it keeps; the maps it fills next
// are whole, with the nodes kept again after them.
TEST(Variables, ReleasedNodesLeaveTheNextMapsWhole) {
    for (int round = 0; round < 3; round++) {
        VARIABLES first;
        for (int i = 0; i < 10; i++) variables_set(first, "N" + std::to_string(i), std::string(100, char('a' + i)));
        variables_recycle(first);
        variables_spares_release();
        variables_spares_release();  // nothing left to free

        VARIABLES next;
        variables_set(next, "IP", "10.0.0.2");
        variables_set(next, "N1", "one");
        EXPECT_EQ(next, (VARIABLES{{"IP", "10.0.0.2"}, {"N1", "one"}}));
        variables_recycle(next);
        VARIABLES again;
        variables_set(again, "N2", "two");
        EXPECT_EQ(again, (VARIABLES{{"N2", "two"}}));
    }
}

TEST(Variables, RecycledNodesCarryNothingOver) {
    VARIABLES first;
    variables_set(first, "CLIENT[cookie]", "session=secret");
    variables_set(first, "CLIENT[user-agent]", std::string(2000, 'u'));  // too long to keep
    variables_set(first, "SERVER[content-type]", "application/octet-stream");
    variables_set(first, "IP", "10.0.0.1");
    variables_recycle(first);
    EXPECT_TRUE(first.empty());

    VARIABLES next;
    variables_set(next, "IP", "10.0.0.2");
    variables_set(next, "CLIENT[host]", "b.example");
    variables_set(next, "IP", "10.0.0.3");  // a name set twice keeps the last value
    variables_set(next, "SERVER[x]", "");
    next["PLAIN"] = "by the map itself";
    EXPECT_EQ(next, (VARIABLES{{"CLIENT[host]", "b.example"},
                               {"IP", "10.0.0.3"},
                               {"PLAIN", "by the map itself"},
                               {"SERVER[x]", ""}}));

    // More names than any thread keeps nodes for.
    variables_recycle(next);
    VARIABLES many;
    for (int i = 0; i < 200; i++) variables_set(many, "N" + std::to_string(i), std::to_string(i * 7));
    ASSERT_EQ(many.size(), 200u);
    for (int i = 0; i < 200; i++) EXPECT_EQ(many["N" + std::to_string(i)], std::to_string(i * 7));
    variables_recycle(many);
    VARIABLES last;
    variables_set(last, "ONE", "1");
    EXPECT_EQ(last, (VARIABLES{{"ONE", "1"}}));
}

}  // namespace
