// The cookie filter's decision over parsed lines: the order the policy gives
// the two lists, directions, the attributes only a Set-Cookie line is tested
// by, and the expiry window.
#include "cookie_filter_rule.h"
#include "cookie_header.h"
#include <gtest/gtest.h>
#include <vector>

namespace {

Cookie rule(CookieKind kind, int direction = COOKIE_BOTH, const char* domain = "", const char* path = "") {
    Cookie cookie;
    cookie.kind = kind;
    cookie.enabled = 1;
    cookie.direction = direction;
    cookie.domain = MatchPattern(domain);
    cookie.path = MatchPattern(path);
    cookie.window_build();
    return cookie;
}

CookieFacts facts(int direction) {
    CookieFacts f;
    f.direction = direction;
    return f;
}

bool passes(const std::vector<Cookie>& allow, const std::vector<Cookie>& deny, int policy, const char* value,
            int direction) {
    return cookie_line_passes(allow, deny, policy, CookieHeader(value), facts(direction));
}

TEST(CookieFilterLines, PolicyOrdersTheLists) {
    std::vector<Cookie> allow, deny;
    allow.push_back(rule(CookieKind::ALLOW, COOKIE_BOTH, "good"));
    deny.push_back(rule(CookieKind::DENY, COOKIE_BOTH, "\\.test"));
    EXPECT_TRUE(passes({}, {}, 0, "a=1; domain=x.test", COOKIE_INCOMING));
    EXPECT_FALSE(passes({}, {}, 1, "a=1", COOKIE_INCOMING));
    EXPECT_FALSE(passes({}, {}, 1, "a=1", COOKIE_OUTGOING));
    EXPECT_FALSE(passes(allow, deny, 0, "a=1; domain=bad.test", COOKIE_INCOMING));
    EXPECT_TRUE(passes(allow, deny, 0, "a=1; domain=good.test", COOKIE_INCOMING));
    EXPECT_FALSE(passes(allow, deny, 1, "a=1; domain=good.test", COOKIE_INCOMING));
    EXPECT_TRUE(passes(allow, deny, 1, "a=1; domain=good.example", COOKIE_INCOMING));
}

TEST(CookieFilterLines, DirectionsAndAttributes) {
    std::vector<Cookie> outgoing_only, incoming_only, both_with_domain;
    outgoing_only.push_back(rule(CookieKind::DENY, COOKIE_OUTGOING));
    incoming_only.push_back(rule(CookieKind::DENY, COOKIE_INCOMING));
    both_with_domain.push_back(rule(CookieKind::DENY, COOKIE_BOTH, "tracker", "^/ads"));
    EXPECT_TRUE(passes({}, outgoing_only, 0, "a=1", COOKIE_INCOMING));
    EXPECT_FALSE(passes({}, outgoing_only, 0, "a=1", COOKIE_OUTGOING));
    EXPECT_FALSE(passes({}, incoming_only, 0, "a=1", COOKIE_INCOMING));
    EXPECT_TRUE(passes({}, incoming_only, 0, "a=1", COOKIE_OUTGOING));
    // A Cookie line carries no attributes: the patterns are not consulted.
    EXPECT_FALSE(passes({}, both_with_domain, 0, "a=1", COOKIE_OUTGOING));
    EXPECT_FALSE(passes({}, both_with_domain, 0, "a=1; domain=tracker.test; path=/ads/x", COOKIE_INCOMING));
    EXPECT_TRUE(passes({}, both_with_domain, 0, "a=1; domain=tracker.test; path=/", COOKIE_INCOMING));
    // No domain attribute is tested as the empty domain.
    EXPECT_TRUE(passes({}, both_with_domain, 0, "a=1; path=/ads", COOKIE_INCOMING));
}

TEST(CookieFilterLines, ExpiryWindow) {
    Cookie years = rule(CookieKind::DENY, COOKIE_INCOMING);
    years.year = {1, 2030, 2039};
    years.window_build();
    Cookie nights = rule(CookieKind::DENY, COOKIE_INCOMING);
    nights.recurring = 1;
    nights.hour = {1, 22, 6};  // ranges do not wrap: no hour
    nights.window_build();
    std::vector<Cookie> by_years{years}, by_nights{nights};
    EXPECT_FALSE(passes({}, by_years, 0, "a=1; expires=Wed, 09-Jun-2032 10:18:14 GMT", COOKIE_INCOMING));
    EXPECT_TRUE(passes({}, by_years, 0, "a=1; expires=Wed, 09-Jun-2021 10:18:14 GMT", COOKIE_INCOMING));
    // A session cookie has no expiry to test: a windowed rule does not match it.
    EXPECT_TRUE(passes({}, by_years, 0, "a=1", COOKIE_INCOMING));
    EXPECT_TRUE(passes({}, by_nights, 0, "a=1; expires=Wed, 09-Jun-2032 23:18:14 GMT", COOKIE_INCOMING));
}

}  // namespace
