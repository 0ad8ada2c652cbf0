/*
 * Checks how address text becomes a 32-bit number and how comma-separated lists of address or port
 * ranges are parsed and matched. Parsing happens in the list's constructor, so malformed text
 * throws ConfigError there, before any matching. An empty list matches whatever is asked, both
 * ends of a range belong to it, and a range with its ends reversed matches nothing.
 */
#include "ranges.h"
#include <gtest/gtest.h>
#include <string>

namespace {

const char* BAD = nullptr;  // marks a text that must be refused

// The first number lands in the top byte. An empty part counts as zero, so "1..2.3" reads as 1, 0,
// 2, 3. Spaces before a number and one dot after the fourth are accepted; a space after the last
// number is not.
TEST(AddressToInt, ReadsDottedQuads) {
    struct Case {
        const char* text;
        uint32_t value;
        bool ok;
    } cases[] = {
        {"1.2.3.4", 0x01020304u, true},
        {"  1.2.3.4", 0x01020304u, true},
        {"192.168.1.1.", 0xC0A80101u, true},
        {"1..2.3", 0x01000203u, true},
        {"1. 2.3.4", 0x01020304u, true},
        {"255.255.255.255", 0xFFFFFFFFu, true},
        {"192.168.1", 0, false},
        {"256.1.1.1", 0, false},
        {"1.2.3.4 ", 0, false},
        {"1.2.3.-1", 0, false},
        {"1.2.3.4.5", 0, false},
        {"a.b.c.d", 0, false},
        {"", 0, false},
    };
    for (const Case& c : cases) {
        if (c.ok)
            EXPECT_EQ(address_to_int(c.text), c.value) << c.text;
        else
            EXPECT_THROW(address_to_int(c.text), ConfigError) << c.text;
    }
}

TEST(IpRangeList, MatchesByTable) {
    struct Case {
        const char* list;
        const char* address;
        bool has;
    } cases[] = {
        {"", "10.1.2.3", true},
        {"10.0.0.0-10.255.255.255", "10.20.30.40", true},
        {"10.0.0.0-10.255.255.255", "11.0.0.0", false},
        {"-10.0.0.5", "0.0.0.1", true},
        {"-10.0.0.5", "10.0.0.6", false},
        {"10.0.0.5-", "255.255.255.255", true},
        {"10.0.0.5-", "10.0.0.4", false},
        {"-", "1.2.3.4", true},
        {"200.0.0.0-220.0.0.0", "210.1.1.1", true},
        {"200.0.0.0-220.0.0.0", "100.1.1.1", false},
        {"1.2.3.4,5.6.7.8", "5.6.7.8", true},
        {"1.2.3.4, 5.6.7.8", "5.6.7.8", true},
        {"1.2.3.4,5.6.7.8", "5.6.7.9", false},
        {",1.2.3.4", "9.9.9.9", true},  // a leading comma adds the whole space
        {"10.0.0.9-10.0.0.1", "10.0.0.5", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IpRangeList(c.list).has(c.address), c.has) << c.list << " " << c.address;
}

TEST(IpRangeList, RefusesMalformedParts) {
    // Spaces are accepted after a comma but not before a comma or a dash.
    for (const char* bad : {"1.2.3", "1.2.3.4 ,5.6.7.8", "1.2.3.4 -5.6.7.8", "1.2.3.4-5.6.7.8-9.9.9.9", "x"})
        EXPECT_THROW(IpRangeList{bad}, ConfigError) << bad;
}

TEST(IpRangeList, KeepsTextAndEnds) {
    IpRangeList list("-10.0.0.5,1.1.1.1");
    EXPECT_EQ(list.text, "-10.0.0.5,1.1.1.1");
    ASSERT_EQ(list.ranges.size(), 2u);
    EXPECT_EQ(list.ranges[0].from, "0.0.0.0");
    EXPECT_EQ(list.ranges[0].to, "10.0.0.5");
    EXPECT_EQ(list.ranges[1].lo, list.ranges[1].hi);
    // The address asked about is parsed too, so has() can throw as well as answer.
    EXPECT_THROW(list.has("not an address"), ConfigError);
}

// Ports run from 1 to 65535, and unlike addresses a range must name both ends.
TEST(PortRangeList, ParsesAndMatchesByTable) {
    struct Case {
        const char* list;
        int port;
        const char* has;  // "1", "0" or BAD
    } cases[] = {
        {"", 8080, "1"},
        {"80,443,8000-8080", 8080, "1"},
        {"80,443,8000-8080", 8081, "0"},
        {"80,443,8000-8080", 443, "1"},
        {"80, 443", 443, "1"},
        {"80- 90", 85, "1"},
        {"90-80", 85, "0"},
        {"65535", 65535, "1"},
        {"0", 1, BAD},
        {"65536", 1, BAD},
        {"100-", 1, BAD},
        {"-100", 1, BAD},
        {"80 ,443", 1, BAD},
        {"80,,443", 1, BAD},
        {"http", 1, BAD},
    };
    for (const Case& c : cases) {
        // BAD is a null pointer, so it has to be caught before the text is turned into a
        // std::string below.
        if (!c.has) {
            EXPECT_THROW(PortRangeList{c.list}, ConfigError) << c.list;
            continue;
        }
        EXPECT_EQ(PortRangeList(c.list).has(c.port), std::string(c.has) == "1") << c.list << " " << c.port;
    }
}

}  // namespace
