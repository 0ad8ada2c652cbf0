// The lookups' decisions over plain values: how long one lookup may take
// for the resolver file's settings, and what each resolver status means
// for the name.
#include "resolver.h"
#include <ares.h>
#include <climits>
#include <gtest/gtest.h>

TEST(Resolver, OneDeadlinePerLookupFromTheResolverSettings) {
    struct Case {
        const char* name;
        int timeout_ms, tries, servers;
        int budget_ms;
    } cases[] = {
        {"timeout:2 attempts:1, one server", 2000, 1, 1, 2000},
        {"each server's tries", 2000, 2, 3, 12000},
        {"the resolver's defaults", 5000, 2, 1, 10000},
        {"no timeout given: the default per try", 0, 1, 1, DNS_TRY_DEFAULT_MS},
        {"no tries or servers: one each", 3000, 0, 0, 3000},
        {"negative values as none", -7, -1, -2, DNS_TRY_DEFAULT_MS},
        {"a long configuration is cut at the most", 30000, 5, 3, DNS_LOOKUP_MAX_MS},
        {"no overflow", INT_MAX, INT_MAX, INT_MAX, DNS_LOOKUP_MAX_MS},
        {"a short try is kept", 1, 1, 1, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dns_lookup_budget_ms(c.timeout_ms, c.tries, c.servers), c.budget_ms) << c.name;
}

TEST(Resolver, OnlyAnAnswerThatTheNameIsNotThereIsNotFound) {
    struct Case {
        int status;
        DnsResult result;
    } cases[] = {
        {ARES_SUCCESS, DnsResult::FOUND},
        {ARES_ENOTFOUND, DnsResult::NOT_FOUND},
        {ARES_ENODATA, DnsResult::NOT_FOUND},
        {ARES_EBADNAME, DnsResult::NOT_FOUND},
        // A time-out, a server's refusal or failure and a broken exchange
        // say nothing about the name.
        {ARES_ETIMEOUT, DnsResult::FAILED},
        {ARES_ESERVFAIL, DnsResult::FAILED},
        {ARES_EREFUSED, DnsResult::FAILED},
        {ARES_ECONNREFUSED, DnsResult::FAILED},
        {ARES_EBADRESP, DnsResult::FAILED},
        {ARES_EFORMERR, DnsResult::FAILED},
        {ARES_ENOTIMP, DnsResult::FAILED},
        {ARES_EOF, DnsResult::FAILED},
        {ARES_ENOMEM, DnsResult::FAILED},
        {ARES_ECANCELLED, DnsResult::FAILED},
        {ARES_EDESTRUCTION, DnsResult::FAILED},
    };
    for (const Case& c : cases) EXPECT_EQ(dns_result_of(c.status), c.result) << ares_strerror(c.status);
}
