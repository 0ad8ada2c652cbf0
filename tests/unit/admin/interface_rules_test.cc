// The rules of the web-interface dispatch as plain decisions: the Referer
// rule, the path form's redirect and the login cookie.
#include "header.h"
#include "interface_handle.h"
#include "url.h"
#include <cstdlib>
#include <gtest/gtest.h>

TEST(InterfaceRules, RefererMustNameTheInterface) {
    const struct {
        const char* referer;
        const char* proxy_name;
        bool expected;
    } cases[] = {
        {nullptr, "proxy.test", false},
        {"http://quorvanel.cfg/config", "proxy.test", true},
        {"HTTP://QUORVANEL.CFG:80/", "proxy.test", true},
        {"http://quorvanel.cfg", "proxy.test", false},
        {"http://quorvanel.cfg.evil.example/", "proxy.test", false},
        {"https://quorvanel.cfg/", "proxy.test", false},
        {"http://proxy.test:3128/quorvanel.cfg/", "proxy.test", true},
        {"http://proxy.testing/", "proxy.test", false},
        {"http://evil.example/?http://quorvanel.cfg/", "proxy.test", false},
        {"http://:3128/", "", false},
        {"", "proxy.test", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(interface_referer_valid(c.referer, c.proxy_name), c.expected) << (c.referer ? c.referer : "(none)");
}

TEST(InterfaceRules, PathFormRedirectsUntilItEndsInASlash) {
    const struct {
        uint32_t kind;
        const char* path;
        bool expected;
    } cases[] = {
        {HDR_ORIGIN, "", true},      {HDR_ORIGIN, "abc", true}, {HDR_ORIGIN, "?x=1", true}, {HDR_ORIGIN, "/", false},
        {HDR_ORIGIN, "/xml", false}, {HDR_ABSOLUTE, "", false}, {HDR_ABSOLUTE, "x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(interface_redirect_needed(c.kind, c.path), c.expected) << c.path;
}

TEST(InterfaceRules, LoginValueFollowsTheCredentials) {
    std::string value = interface_login_value("admin", "secret");
    EXPECT_FALSE(value.empty());
    EXPECT_EQ(value, interface_login_value("admin", "secret"));
    EXPECT_NE(value, interface_login_value("Admin", "secret"));
    EXPECT_NE(value, interface_login_value("admin", "secreT"));
    EXPECT_EQ(value.find("secret"), std::string::npos);
    // URL-encoded whole, so it is a valid cookie value.
    char* decoded = url_decode(value.c_str(), (unsigned)-1);
    char* encoded = url_encode(decoded, (unsigned)-1);
    EXPECT_EQ(value, encoded);
    free(decoded);
    free(encoded);
    // Very long credentials are cut, not refused.
    EXPECT_FALSE(interface_login_value(std::string(5000, 'u'), "p").empty());
}

TEST(InterfaceRules, LoginCookieIsScopedAndHiddenFromScripts) {
    time_t now = 1797508800;  // Thu, 17 Dec 2026 12:00:00 GMT
    EXPECT_EQ(interface_login_cookie("V", "/", now),
              "login=V; SameSite=Strict; path=/; expires=Thu, 17-Dec-2026 13:00:00 GMT; HttpOnly");
    EXPECT_EQ(interface_login_cookie("V", "/quorvanel.cfg/", now),
              "login=V; SameSite=Strict; path=/quorvanel.cfg/; expires=Thu, 17-Dec-2026 13:00:00 GMT; HttpOnly");
}
