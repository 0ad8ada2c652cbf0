// The reading of the category service's MX answers over crafted bytes:
// well-formed answers, records of other names than the one asked, CNAME
// chains, and answers cut, lying about their lengths or looping through
// compression pointers.
#include "orvex_mx.h"
#include "orvex_keywords.h"
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

void put16(Bytes& out, unsigned value) {
    out.push_back((unsigned char)(value >> 8));
    out.push_back((unsigned char)value);
}

Bytes name_bytes(const std::string& dotted) {
    Bytes out;
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        out.push_back((unsigned char)(dot - start));
        out.insert(out.end(), dotted.begin() + start, dotted.begin() + dot);
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// An answer with one question and the given records, the counts as given.
struct Answer {
    Bytes bytes;
    explicit Answer(const std::string& question = "site.cat.test", unsigned questions = 1) {
        Bytes header = {0x12, 0x34, 0x81, 0x80};
        bytes = header;
        put16(bytes, questions);
        put16(bytes, 0);
        put16(bytes, 0);
        put16(bytes, 0);
        Bytes q = name_bytes(question);
        bytes.insert(bytes.end(), q.begin(), q.end());
        put16(bytes, 15);
        put16(bytes, 1);
    }
    // A record owned by the question's name (a pointer to offset 12).
    Answer& record(unsigned type, const Bytes& data, int length_field = -1) {
        put16(bytes, 0xC00C);
        return fields(type, data, length_field);
    }
    // A record owned by a name written out in full.
    Answer& owned(const std::string& owner, unsigned type, const Bytes& data) {
        Bytes name = name_bytes(owner);
        bytes.insert(bytes.end(), name.begin(), name.end());
        return fields(type, data, -1);
    }
    Answer& owned_mx(const std::string& owner, unsigned preference, const std::string& exchange) {
        return owned(owner, 15, mx_data(preference, exchange));
    }
    Answer& cname(const std::string& owner, const std::string& target) { return owned(owner, 5, name_bytes(target)); }
    Answer& fields(unsigned type, const Bytes& data, int length_field) {
        put16(bytes, type);
        put16(bytes, 1);
        put16(bytes, 0);
        put16(bytes, 60);
        put16(bytes, length_field >= 0 ? unsigned(length_field) : unsigned(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    Answer& mx(unsigned preference, const std::string& exchange) { return record(15, mx_data(preference, exchange)); }
    static Bytes mx_data(unsigned preference, const std::string& exchange) {
        Bytes data;
        put16(data, preference);
        Bytes name = name_bytes(exchange);
        data.insert(data.end(), name.begin(), name.end());
        return data;
    }
};

struct Parsed {
    int count;
    OrvScores scores;
};

Parsed parse(const Bytes& bytes, const char* asked = "site.cat.test") {
    Parsed parsed{0, {}};
    parsed.count = orvex_mx_parse(bytes.data(), int(bytes.size()), asked, parsed.scores.data());
    return parsed;
}

}  // namespace

TEST(OrvexMx, ExchangeNamesThatAreKeywordsScore) {
    Parsed p = parse(Answer().mx(80, "porn").mx(5, "chat").bytes);
    EXPECT_EQ(p.count, 2);
    OrvScores want{};
    want[22] = 80;
    want[4] = 5;
    EXPECT_EQ(p.scores, want);
    EXPECT_EQ(p.scores[31], 0);
}

TEST(OrvexMx, WhatCountsAndWhatDoesNot) {
    struct Case {
        const char* name;
        Answer answer;
        int count;
        int index;  // -1: every score stays 0
        int score;
    } cases[] = {
        {"whole keyword", Answer().mx(300, "adult"), 1, 1, 300},
        {"keyword with further labels", Answer().mx(300, "adult.x"), 0, -1, 0},
        {"keyword as a later label", Answer().mx(300, "x.adult"), 0, -1, 0},
        {"case differs", Answer().mx(300, "Adult"), 0, -1, 0},
        {"same keyword twice: the later stays, both count", Answer().mx(10, "news").mx(20, "news"), 2, 21, 20},
        {"a record of another type between", Answer().record(1, {10, 0, 0, 1}).mx(7, "business"), 1, 30, 7},
        {"the largest preference", Answer().mx(65535, "ads"), 1, 0, 65535},
        {"MX data too short for an exchange", Answer().record(15, {0, 9}), 0, -1, 0},
        {"no records", Answer(), 0, -1, 0},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.answer.bytes);
        EXPECT_EQ(p.count, c.count) << c.name;
        OrvScores want{};
        if (c.index >= 0) want[c.index] = c.score;
        EXPECT_EQ(p.scores, want) << c.name;
    }
}

TEST(OrvexMx, OnlyRecordsOfTheAskedNameOrItsAliasesCount) {
    struct Case {
        const char* name;
        Answer answer;
        const char* asked;
        int count;
        int index;  // -1: every score stays 0
        int score;
    } cases[] = {
        {"another site's record", Answer().owned_mx("other.cat.test", 80, "porn"), "site.cat.test", 0, -1, 0},
        {"a record of the zone itself", Answer().owned_mx("cat.test", 80, "porn"), "site.cat.test", 0, -1, 0},
        {"a name below the one asked", Answer().owned_mx("www.site.cat.test", 80, "porn"), "site.cat.test", 0, -1, 0},
        {"the asked name written out", Answer().owned_mx("site.cat.test", 80, "porn"), "site.cat.test", 1, 22, 80},
        {"owner in other letter case", Answer().owned_mx("SITE.Cat.test", 80, "porn"), "site.cat.test", 1, 22, 80},
        {"asked with a final dot", Answer().mx(80, "porn"), "site.cat.test.", 1, 22, 80},
        {"asked in other letter case", Answer().mx(80, "porn"), "Site.CAT.test", 1, 22, 80},
        {"the asked name's among others'",
         Answer().owned_mx("other.cat.test", 90, "porn").mx(5, "chat").owned_mx("x.test", 7, "chat"), "site.cat.test",
         1, 4, 5},
        {"the later of the asked name's stays, others' never",
         Answer().mx(10, "news").owned_mx("other.cat.test", 99, "news"), "site.cat.test", 1, 21, 10},
        {"an answer to another question", Answer("other.cat.test").mx(80, "porn"), "site.cat.test", 0, -1, 0},
        {"through an alias", Answer().record(5, name_bytes("alias.cat.test")).owned_mx("alias.cat.test", 60, "games"),
         "site.cat.test", 1, 10, 60},
        {"through two aliases",
         Answer()
             .cname("site.cat.test", "a.cat.test")
             .cname("a.cat.test", "b.cat.test")
             .owned_mx("b.cat.test", 3, "ads"),
         "site.cat.test", 1, 0, 3},
        {"alias records after the record they lead to",
         Answer()
             .owned_mx("b.cat.test", 3, "ads")
             .cname("a.cat.test", "b.cat.test")
             .cname("site.cat.test", "a.cat.test"),
         "site.cat.test", 1, 0, 3},
        {"another name's alias leads nowhere",
         Answer().cname("other.cat.test", "b.cat.test").owned_mx("b.cat.test", 3, "ads"), "site.cat.test", 0, -1, 0},
        {"aliases in a loop",
         Answer().cname("site.cat.test", "a.cat.test").cname("a.cat.test", "site.cat.test").mx(4, "jobs"),
         "site.cat.test", 1, 17, 4},
        {"an alias whose target cannot be read", Answer().record(5, {63, 'a'}).owned_mx("a", 3, "ads"), "site.cat.test",
         0, -1, 0},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.answer.bytes, c.asked);
        EXPECT_EQ(p.count, c.count) << c.name;
        OrvScores want{};
        if (c.index >= 0) want[c.index] = c.score;
        EXPECT_EQ(p.scores, want) << c.name;
    }
}

TEST(OrvexMx, ExchangeByCompressionPointer) {
    // The exchange "porn" written once in an earlier record's data and
    // pointed at from the next.
    Answer answer;
    answer.mx(1, "porn");
    size_t porn_at = answer.bytes.size() - 6;  // the name "porn" in the last record
    Bytes data;
    put16(data, 90);
    put16(data, 0xC000 | unsigned(porn_at));
    answer.record(15, data);
    Parsed p = parse(answer.bytes);
    EXPECT_EQ(p.count, 2);
    EXPECT_EQ(p.scores[22], 90);
}

TEST(OrvexMx, HostileAndCutAnswersReadNothingPastTheEnd) {
    Bytes whole = Answer().mx(80, "porn").mx(5, "chat").bytes;
    // Cut at every length: never a read past the end (the sanitizer build
    // sees it), and a cut second record does not count.
    for (size_t cut = 0; cut <= whole.size(); cut++) {
        Bytes piece(whole.begin(), whole.begin() + long(cut));
        piece.shrink_to_fit();
        Parsed p = parse(piece);
        EXPECT_LE(p.count, cut == whole.size() ? 2 : 1) << cut;
        if (p.count == 1) {
            EXPECT_EQ(p.scores[22], 80) << cut;
        }
    }
    // A data length past the end: the record does not fit, the walk stops.
    Answer lying;
    lying.mx(80, "porn");
    Bytes data;
    put16(data, 9);
    Bytes name = name_bytes("chat");
    data.insert(data.end(), name.begin(), name.end());
    lying.record(15, data, 500);
    Parsed p = parse(lying.bytes);
    EXPECT_EQ(p.count, 1);
    EXPECT_EQ(p.scores[4], 0);

    // A header shorter than 12 bytes, and more questions than there are.
    EXPECT_EQ(parse(Bytes{0x12, 0x34, 0x81}).count, 0);
    EXPECT_EQ(parse(Answer("site.cat.test", 40).mx(80, "porn").bytes).count, 0);
    // A question whose name runs off the end.
    Bytes open_question = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 63, 'a', 'b'};
    EXPECT_EQ(parse(open_question).count, 0);
    // A negative length reads nothing.
    int scores[ORVEX_SCORES] = {};
    EXPECT_EQ(orvex_mx_parse(whole.data(), -5, "site.cat.test", scores), 0);
    EXPECT_EQ(orvex_mx_parse(nullptr, 100, "site.cat.test", scores), 0);
    EXPECT_EQ(orvex_mx_parse(whole.data(), int(whole.size()), nullptr, scores), 0);
}

TEST(OrvexMx, CompressionLoopsEndTheWalk) {
    // An exchange pointing at itself, and an owner name pointing at itself.
    Answer self_exchange;
    size_t at = self_exchange.bytes.size() + 12 + 2;  // where the exchange will start
    Bytes data;
    put16(data, 50);
    put16(data, 0xC000 | unsigned(at));
    self_exchange.record(15, data);
    self_exchange.mx(3, "games");
    Parsed p = parse(self_exchange.bytes);
    EXPECT_EQ(p.count, 1);
    EXPECT_EQ(p.scores[10], 3);

    Answer self_owner;
    size_t owner_at = self_owner.bytes.size();
    put16(self_owner.bytes, 0xC000 | unsigned(owner_at));
    EXPECT_EQ(parse(self_owner.bytes).count, 0);

    // Two pointers pointing at each other.
    Answer pair;
    size_t first = pair.bytes.size();
    put16(pair.bytes, 0xC000 | unsigned(first + 2));
    put16(pair.bytes, 0xC000 | unsigned(first));
    EXPECT_EQ(parse(pair.bytes).count, 0);
}

TEST(OrvexMx, OnlyTheFirst1024BytesAreRead) {
    // Filler records of another type up to byte 1010, then an MX record
    // that ends past byte 1024 and one wholly beyond it.
    Answer straddling;
    for (int i = 0; i < 30; i++) straddling.record(16, Bytes(20, 'x'));
    straddling.record(16, Bytes(7, 'x'));
    ASSERT_EQ(straddling.bytes.size(), 1010u);
    straddling.mx(44, "travel");  // ends past 1024
    straddling.mx(45, "sports");
    Parsed p = parse(straddling.bytes);
    EXPECT_EQ(p.count, 0);
    EXPECT_EQ(p.scores[29], 0);

    // The same record wholly inside the first 1024 bytes counts.
    Answer inside;
    while (inside.bytes.size() + 12 + 20 < 900) inside.record(16, Bytes(20, 'x'));
    inside.mx(44, "travel");
    while (inside.bytes.size() < 1100) inside.record(16, Bytes(20, 'x'));
    p = parse(inside.bytes);
    EXPECT_EQ(p.count, 1);
    EXPECT_EQ(p.scores[29], 44);
}
