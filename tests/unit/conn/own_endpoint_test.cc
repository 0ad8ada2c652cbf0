// The proxy-itself decision over listeners and local addresses.
#include "own_endpoint.h"
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Each row asks about one ip and port against the same listeners and local addresses. A row is own
// only if some listener has that port and the address leads to that listener.
TEST(OwnEndpoint, ListenersAndTheAddressesThatReachThem) {
    // The four ports differ, so the port in a row picks at most one listener and the row then
    // tests only the address. The empty address listens on all addresses.
    std::vector<ListenEndpoint> listeners = {{"", 3128}, {"192.0.2.5", 8080}, {"0.0.0.0", 9090}, {"::", 9191}};
    std::vector<std::string> locals = {"127.0.0.1", "198.51.100.9", "2001:db8::7"};
    const struct {
        const char* ip;
        int port;
        bool own;
        const char* why;
    } cases[] = {
        {"127.0.0.1", 3128, true, "loopback, listener on all"},
        {"127.0.0.2", 3128, true, "any loopback address reaches a listener on all"},
        {"::1", 3128, true, "IPv6 loopback"},
        {"198.51.100.9", 3128, true, "one of this machine's addresses"},
        {"2001:db8::7", 3128, true, "one of its IPv6 addresses"},
        {"::ffff:198.51.100.9", 3128, true, "the same address mapped into IPv6"},
        {"0.0.0.0", 3128, true, "the unspecified address connects to loopback"},
        {"::", 3128, true, "so does its IPv6 form"},
        {"198.51.100.10", 3128, false, "another machine with the same port"},
        {"127.0.0.1", 3129, false, "another port"},
        {"192.0.2.5", 8080, true, "the address of a bound listener"},
        {"127.0.0.1", 8080, false, "that listener is bound to one address"},
        {"0.0.0.0", 8080, false, "loopback is not that address"},
        {"198.51.100.9", 9090, true, "all addresses, spelled out"},
        {"198.51.100.9", 9191, true, "all IPv6 addresses, dual stack"},
        {"203.0.113.1", 9090, false, "not an address of this machine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + ":" + std::to_string(c.port) + ": " + c.why);
        EXPECT_EQ(endpoint_is_own(c.ip, c.port, locals, listeners), c.own);
    }
}

TEST(OwnEndpoint, ListenerOnLoopbackIsReachedByTheUnspecifiedAddress) {
    std::vector<ListenEndpoint> listeners = {{"127.0.0.1", 3128}};
    EXPECT_TRUE(endpoint_is_own("0.0.0.0", 3128, {}, listeners));
    EXPECT_TRUE(endpoint_is_own("::ffff:127.0.0.1", 3128, {}, listeners));
    EXPECT_FALSE(endpoint_is_own("127.0.0.2", 3128, {}, listeners));
    EXPECT_FALSE(endpoint_is_own("127.0.0.1", 3128, {}, {}));
}

TEST(OwnEndpoint, LocalAddressesIncludeLoopback) {
    std::vector<std::string> addresses = local_addresses();
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
}

}  // namespace
