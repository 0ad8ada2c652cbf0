// The block list's decisions over plain data: the query name for hosts of
// every shape, the listed test, and how long each lookup outcome is kept.
#include "dnsbl_query.h"
#include "dnsbl_cache.h"
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

struct NameCase {
    const char* host;
    const char* zone;
    std::optional<std::string> expected;
};

TEST(DnsblQuery, NameFromTheLastTwoLabelsAndTheZone) {
    const std::string too_long(DNSBL_QUERY_MAX, 'a');
    const NameCase cases[] = {
        {"www.listed.test", "bl.zone", "listed.test.bl.zone"},
        {"a.b.www.listed.test", "bl.zone", "listed.test.bl.zone"},
        {"listed.test", "bl.zone", "listed.test.bl.zone"},
        {"intranet", "bl.zone", "intranet.bl.zone"},
        {"shop.company.co.uk", "bl.zone", "co.uk.bl.zone"},
        // A trailing dot is the same name: it must not shift the labels.
        {"www.listed.test.", "bl.zone", "listed.test.bl.zone"},
        {"listed.test..", "bl.zone", "listed.test.bl.zone"},
        // The lookup makes the name absolute itself.
        {"www.listed.test", "bl.zone.", "listed.test.bl.zone"},
        // A one-character first label is a label like any other.
        {"x.listed.test", "bl.zone", "listed.test.bl.zone"},
        // A leading dot is no label boundary.
        {".listed.test", "bl.zone", ".listed.test.bl.zone"},
        // Nothing to look up.
        {"", "bl.zone", std::nullopt},
        {".", "bl.zone", std::nullopt},
        {"www.listed.test", "", std::nullopt},
        {"www.listed.test", ".", std::nullopt},
        // Address literals name no domain.
        {"10.1.2.3", "bl.zone", std::nullopt},
        {"10.1.2.3.", "bl.zone", std::nullopt},
        {"127.1", "bl.zone", std::nullopt},
        {"::1", "bl.zone", std::nullopt},
        {"[2001:db8::1]", "bl.zone", std::nullopt},
        {too_long.c_str(), "z", std::nullopt},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(dnsbl_query_name(c.host, c.zone), c.expected) << "host '" << c.host << "' zone '" << c.zone << "'";
}

TEST(DnsblQuery, AddressLiteralsAndNames) {
    const std::pair<const char*, bool> cases[] = {
        {"192.0.2.7", true},    {"[::ffff:1.2.3.4]", true}, {"fe80::1", true},
        {"example.com", false}, {"1.2.3.com", false},       {"", false},
        {"[example]", false},   {"192.0.2.7.", true},
    };
    for (const auto& [host, literal] : cases) EXPECT_EQ(dnsbl_host_is_address(host), literal) << host;
}

TEST(DnsblQuery, ListedOnlyInsideNonEmptyRanges) {
    IpRangeList ranges("127.0.0.2-127.0.0.10,127.0.1.1");
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.2", true},   {"127.0.0.10", true},      {"127.0.1.1", true}, {"127.0.0.1", false},
        {"127.0.0.11", false}, {"not-an-address", false}, {"", false},
    };
    for (const auto& [address, listed] : cases) EXPECT_EQ(dnsbl_listed(address, ranges), listed) << address;
    // An empty list restricts nothing elsewhere; here it lists nothing.
    EXPECT_FALSE(dnsbl_listed("127.0.0.2", IpRangeList()));
}

TEST(DnsblQuery, NotFoundIsKeptAsLongAsAnAddressAndFailuresBriefly) {
    struct Case {
        DnsblOutcome outcome;
        time_t age;
        bool fresh;
    };
    const Case cases[] = {
        {DnsblOutcome::ADDRESS, 0, true},
        {DnsblOutcome::ADDRESS, 359, true},
        {DnsblOutcome::ADDRESS, 360, false},
        {DnsblOutcome::NOT_FOUND, 359, true},
        {DnsblOutcome::NOT_FOUND, 360, false},
        {DnsblOutcome::TRANSIENT, 0, true},
        {DnsblOutcome::TRANSIENT, DNSBL_KEEP_TRANSIENT, false},
        {DnsblOutcome::TRANSIENT, 359, false},
        // A clock that went back does not make an old answer fresh.
        {DnsblOutcome::NOT_FOUND, -1, false},
    };
    const time_t stored = 1000000;
    for (const Case& c : cases)
        EXPECT_EQ(dnsbl_cache_fresh(c.outcome, stored, stored + c.age), c.fresh)
            << (int)c.outcome << " after " << c.age;
    EXPECT_LT(DNSBL_KEEP_TRANSIENT, DNSBL_KEEP_ANSWER);
}

TEST(DnsblCache, KeepsAnswersCaseBlindUntilTheyAreStale) {
    DnsblCache cache;
    const time_t now = 5000;
    cache.store("Listed.Test.bl.zone", {DnsblOutcome::ADDRESS, "127.0.0.2"}, now);
    cache.store("gone.test.bl.zone", {DnsblOutcome::NOT_FOUND, ""}, now);
    cache.store("flaky.test.bl.zone", {DnsblOutcome::TRANSIENT, ""}, now);

    auto listed = cache.find("listed.test.BL.zone", now + 10);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->address, "127.0.0.2");
    EXPECT_TRUE(cache.find("gone.test.bl.zone", now + 300));
    EXPECT_FALSE(cache.find("flaky.test.bl.zone", now + 300));
    EXPECT_FALSE(cache.find("gone.test.bl.zone", now + 360));
    EXPECT_FALSE(cache.find("never.test.bl.zone", now));
}

TEST(DnsblCache, AFullCacheMakesRoomInsteadOfGrowing) {
    DnsblCache cache;
    const time_t now = 5000;
    for (size_t i = 0; i < DnsblCache::CAPACITY; i++)
        cache.store("n" + std::to_string(i) + ".bl.zone", {DnsblOutcome::TRANSIENT, ""}, now);
    // The brief failures are stale by now and make way for the new name.
    cache.store("fresh.bl.zone", {DnsblOutcome::NOT_FOUND, ""}, now + DNSBL_KEEP_TRANSIENT);
    EXPECT_EQ(cache.size(), 1u);
    for (size_t i = 0; i < DnsblCache::CAPACITY; i++)
        cache.store("m" + std::to_string(i) + ".bl.zone", {DnsblOutcome::NOT_FOUND, ""}, now);
    EXPECT_LE(cache.size(), DnsblCache::CAPACITY);
    EXPECT_TRUE(cache.find("m" + std::to_string(DnsblCache::CAPACITY - 1) + ".bl.zone", now));
}

}  // namespace
