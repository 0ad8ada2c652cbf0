// The category feature's pure pieces: the cache key and table, score lines,
// records, hint-file names, feed lines, the line reader, ranges and query
// names.
#include "orvex_text.h"
#include "orvex_cache.h"
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

OrvScores scores_with(std::initializer_list<std::pair<int, int>> set) {
    OrvScores scores{};
    for (auto [index, value] : set) scores[index] = value;
    return scores;
}

std::string joined(const std::vector<int>& values) {
    std::string text;
    for (size_t i = 0; i < values.size(); i++) text += (i ? "," : "") + std::to_string(values[i]);
    return text;
}

// Counts from 0 to count - 1, so in a parsed line each score equals its own index and a shifted or
// lost value shows.
std::vector<int> counting(int count) {
    std::vector<int> values;
    for (int i = 0; i < count; i++) values.push_back(i);
    return values;
}

}  // namespace

// Upper and lower case must give the same key, or a site would be looked for in the wrong bucket.
// A table size of 0 or less gives key 0, as does size 1, which has no other.
TEST(OrvexCacheKey, CaseBlindAndWithinTheTable) {
    struct Case {
        int size;
        std::string site;
        unsigned key;
    } cases[] = {
        {8111, "abc", 4020},        {8111, "ABC", 4020}, {8111, "", 0},
        {1, "anything.example", 0}, {0, "abc", 0},       {-5, "abc", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(orv_cache_key(c.size, c.site), c.key) << c.size << " " << c.site;
    // Bytes above 0x7f count negative and still land inside the table.
    for (std::string site :
         {std::string("\xff\xfe\x80"), std::string(300, '\xc3'), std::string("Mixed.Case.EXAMPLE")}) {
        EXPECT_LT(orv_cache_key(8111, site), 8111u);
        std::string lower = site;
        // tolower is undefined for negative values other than EOF, so a byte such as 0xc3 is cast
        // to unsigned char first.
        for (char& c : lower) c = char(tolower((unsigned char)c));
        EXPECT_EQ(orv_cache_key(8111, site), orv_cache_key(8111, lower));
    }
}

TEST(OrvexCacheTable, FirstStoredWinsDropsAndTheCap) {
    // Seven buckets with room for three sites. Storing a held site again changes nothing: the 10
    // at index 1 outlives the later 99.
    ORV_CACHE_TABLE table(7, 3);
    EXPECT_EQ(table.store("a.example", scores_with({{1, 10}})), OrvStore::STORED);
    EXPECT_EQ(table.store("A.Example", scores_with({{1, 99}})), OrvStore::PRESENT);
    ASSERT_NE(table.find("A.EXAMPLE"), nullptr);
    EXPECT_EQ(table.find("a.example")->scores[1], 10);
    EXPECT_EQ(table.store("b.example", {}), OrvStore::STORED);
    EXPECT_EQ(table.store("c.example", {}), OrvStore::STORED);
    // Full: the fourth site is not kept, the held ones stay.
    EXPECT_EQ(table.store("d.example", {}), OrvStore::FULL);
    EXPECT_EQ(table.find("d.example"), nullptr);
    EXPECT_EQ(table.entries, 3);
    // Only the three kept stores count here, not the PRESENT or the FULL one.
    EXPECT_EQ(table.changed, 3);
    // A drop makes room; the counts never go down.
    EXPECT_TRUE(table.drop("B.example"));
    EXPECT_FALSE(table.drop("b.example"));
    EXPECT_EQ(table.find("b.example"), nullptr);
    EXPECT_EQ(table.store("d.example", {}), OrvStore::STORED);
    EXPECT_EQ(table.entries, 4);
    // held falls to 2 with the drop and returns to 3 with d.example, while entries runs on to 4.
    // The cap goes by held, since entries already stood at 3 when the last store succeeded.
    EXPECT_EQ(table.held, 3);
}

TEST(OrvexCacheTable, ChainsKeepInsertionOrder) {
    ORV_CACHE_TABLE table(1);  // one bucket: every site in one chain
    for (const char* site : {"one", "two", "three"}) table.store(site, {});
    ASSERT_EQ(table.buckets[0].size(), 3u);
    EXPECT_EQ(table.buckets[0][0].site, "one");
    EXPECT_EQ(table.buckets[0][2].site, "three");
    // Dropping from the middle closes the gap, so three moves from place 2 to place 1 and the
    // order stays.
    table.drop("two");
    EXPECT_EQ(table.buckets[0][1].site, "three");
}

TEST(OrvexScoreLine, TakesOnlyWholeLines) {
    const std::string all = joined(counting(32));
    // The lines with a blank before a comma and with a NUL both hold 32 numbers (1 + 31 and 2 +
    // 30), so it is the blank or the NUL that gets them refused, not a short count.
    struct Case {
        const char* name;
        std::string line;
        bool taken;
        std::string site;
    } cases[] = {
        {"as written", "site.example\t" + all, true, "site.example"},
        {"blanks before the site and spaces as separator", "  site.example   " + all, true, "site.example"},
        {"no separator at all", "site.example" + all, false, ""},  // the digits join the site
        {"blanks before numbers",
         "s\t 0, 1, 2, 3, 4, 5, 6, 7, 8, 9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,"
         "27,28,29,30,31",
         true, "s"},
        {"trailing text ignored", "s\t" + all + ",99 and more", true, "s"},
        {"31 scores", "s\t" + joined(counting(31)), false, ""},
        {"text instead of numbers", "s\tone,two", false, ""},
        {"a blank before a comma", "s\t0 ," + joined(counting(31)), false, ""},
        {"empty", "", false, ""},
        {"blank", "   \t", false, ""},
        {"site only", "site.example", false, ""},
        {"site at its longest", std::string(1023, 'a') + "\t" + all, true, std::string(1023, 'a')},
        {"site too long", std::string(1024, 'a') + "\t" + all, false, ""},
        {"NUL ends the line", std::string("s\t0,1", 5) + std::string(1, '\0') + "," + joined(counting(30)), false, ""},
    };
    for (const Case& c : cases) {
        // A marker value: a refused line must leave the caller's site as it was.
        std::string site = "untouched";
        OrvScores scores{};
        EXPECT_EQ(orvex_score_line_parse(c.line, site, scores), c.taken) << c.name;
        if (!c.taken) {
            EXPECT_EQ(site, "untouched") << c.name;
            continue;
        }
        EXPECT_EQ(site, c.site) << c.name;
        for (int i = 0; i < ORVEX_SCORES; i++) EXPECT_EQ(scores[i], i) << c.name;
    }
}

TEST(OrvexScoreLine, SignsAndValuesPastTheIntRange) {
    // Four special values and 28 zeros make the 32 scores a line needs. Numbers too large for an
    // int stop at its limits instead of wrapping round.
    std::string line = "s\t-5,+7,99999999999,-99999999999," + joined(std::vector<int>(28, 0));
    std::string site;
    OrvScores scores{};
    ASSERT_TRUE(orvex_score_line_parse(line, site, scores));
    EXPECT_EQ(scores[0], -5);
    EXPECT_EQ(scores[1], 7);
    EXPECT_EQ(scores[2], 2147483647);
    // Written as a subtraction because 2147483648 does not fit an int, so negating it would give a
    // wider type.
    EXPECT_EQ(scores[3], -2147483647 - 1);
}

TEST(OrvexScoreRecord, ReadsBackAndIsNeverCut) {
    OrvScores scores = scores_with({{0, 5}, {22, 80}, {31, -1}});
    std::string record = orvex_score_record("porn.example", scores);
    // rfind from position 0 tests only the start of the record. The leading line break belongs to
    // the record, and substr(1) takes it off before the reading back.
    EXPECT_EQ(record.rfind("\nporn.example\t5,0,", 0), 0u);
    EXPECT_EQ(record.substr(record.size() - 3), ",-1");
    std::string site;
    OrvScores back{};
    ASSERT_TRUE(orvex_score_line_parse(record.substr(1), site, back));
    EXPECT_EQ(site, "porn.example");
    EXPECT_EQ(back, scores);
    // A record longer than the file's limit is left out whole rather than
    // cut into one whose last score reads wrong.
    OrvScores wide;
    // Each score takes 11 characters, so 32 of them with 31 commas make 383; with the line break,
    // a 700-character site and the tab, the record has 1085 and is left out. With zeros for scores
    // it has 765 and is kept.
    wide.fill(-2147483647);
    EXPECT_EQ(orvex_score_record(std::string(700, 'a'), wide), "");
    EXPECT_NE(orvex_score_record(std::string(700, 'a'), OrvScores{}), "");
}

// The match is case-sensitive and needs the dot, though nothing has to stand before it.
// orvex.cache and orvex.cache.new lie in the same directory as the hint files and must not be
// taken for hints.
TEST(OrvexHintFile, TheLastSuffixMustBeOrvex) {
    struct Case {
        const char* name;
        bool hint;
    } cases[] = {
        {"a.orvex", true},   {"sites.2024.orvex", true}, {".orvex", true},    {"a.orvex.old", false},
        {"orvex", false},    {"a.Orvex", false},         {"a.orvexx", false}, {"orvex.cache", false},
        {"a.orvex~", false}, {"orvex.cache.new", false},
    };
    for (const Case& c : cases) EXPECT_EQ(orvex_hint_file(c.name), c.hint) << c.name;
}

TEST(OrvexFeedHost, UpToTheLineEnd) {
    EXPECT_EQ(orvex_feed_host("www.example.org"), "www.example.org");
    EXPECT_EQ(orvex_feed_host("www.example.org\r"), "www.example.org");
    EXPECT_EQ(orvex_feed_host(""), "");
    EXPECT_EQ(orvex_feed_host("\r"), "");
    EXPECT_EQ(orvex_feed_host(std::string(1023, 'h')), std::string(1023, 'h'));
    // One character past the limit gives no host at all, since a cut name would be a different
    // site.
    EXPECT_EQ(orvex_feed_host(std::string(1024, 'h')), "");
}

TEST(OrvexLineRead, OverLongLinesAreDroppedWhole) {
    // The long line's tail must not come back as a line of its own: a tail
    // "com" would be a site.
    std::string text = "first\n" + std::string(20, 'x') + "com\nsecond\n\nlast";
    FILE* file = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(file, nullptr);
    std::vector<std::pair<OrvLine, std::string>> got;
    std::string line;
    for (OrvLine read; (read = orvex_line_read(file, 10, line)) != OrvLine::END;) got.emplace_back(read, line);
    fclose(file);
    std::vector<std::pair<OrvLine, std::string>> want = {
        {OrvLine::LINE, "first"}, {OrvLine::TOO_LONG, ""}, {OrvLine::LINE, "second"},
        {OrvLine::LINE, ""},      {OrvLine::LINE, "last"},
    };
    EXPECT_EQ(got, want);

    // The newline does not count towards the limit, so 10 characters just fit. It also starts no
    // further empty line: the next read is END.
    std::string exact = std::string(10, 'y') + "\n";
    file = fmemopen(exact.data(), exact.size(), "r");
    EXPECT_EQ(orvex_line_read(file, 10, line), OrvLine::LINE);
    EXPECT_EQ(line, std::string(10, 'y'));
    EXPECT_EQ(orvex_line_read(file, 10, line), OrvLine::END);
    fclose(file);
}

// The results fit a split at the last dash: "-1" has nothing before it and gives 0 to 1, while
// "-5--1" gives -5 and 1. Without a dash the number is both bounds. Bounds in the wrong order, as
// in "10-5", are not swapped, and oversized numbers stop at the int limit.
TEST(OrvexRange, BoundsOfTheRangeText) {
    struct Case {
        const char* text;
        int low;
        int high;
    } cases[] = {
        {"50-100", 50, 100}, {"80", 80, 80},   {"0-0", 0, 0},
        {"-1", 0, 1},        {"-1-0", -1, 0},  {"abc", 0, 0},
        {"", 0, 0},          {" 5 - 9", 5, 9}, {"5- 9", 5, 9},
        {"10-5", 10, 5},     {"-5--1", -5, 1}, {"1000-2000", 1000, 2000},
        {"+3-+4", 3, 4},     {"7x-9y", 7, 9},  {"99999999999-1", 2147483647, 1},
    };
    for (const Case& c : cases) {
        OrvRange range = orvex_range_parse(c.text);
        EXPECT_EQ(range.low, c.low) << c.text;
        EXPECT_EQ(range.high, c.high) << c.text;
    }
}

// Final dots are dropped before the zone is joined on, so a site of dots alone leaves nothing to
// ask. Numeric addresses, even a short one such as "10.1", and IPv6 addresses with or without
// brackets give no query.
TEST(OrvexQueryName, NoQueryThatMeansNothing) {
    struct Case {
        const char* site;
        const char* zone;
        const char* name;  // null: no query
    } cases[] = {
        {"www.example.org", "cat.test", "www.example.org.cat.test"},
        {"www.example.org.", "cat.test", "www.example.org.cat.test"},
        {"www.example.org..", "cat.test", "www.example.org.cat.test"},
        {"single", "cat.test", "single.cat.test"},
        {"www.example.org", "", nullptr},
        {"", "cat.test", nullptr},
        {".", "cat.test", nullptr},
        {"192.0.2.7", "cat.test", nullptr},
        {"10.1", "cat.test", nullptr},
        {"[2001:db8::1]", "cat.test", nullptr},
        {"2001:db8::1", "cat.test", nullptr},
    };
    for (const Case& c : cases) {
        std::optional<std::string> name = orvex_query_name(c.site, c.zone);
        EXPECT_EQ(name.value_or("(none)"), c.name ? c.name : "(none)") << c.site;
    }
    // A name longer than a query may be is not cut into another site's.
    EXPECT_TRUE(orvex_query_name(std::string(1013, 'a'), "cat.test"));
    EXPECT_FALSE(orvex_query_name(std::string(1014, 'a'), "cat.test"));
}
