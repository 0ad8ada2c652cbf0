// The rules of the web-interface dispatch as plain decisions: the Referer
// and Origin rule, the path form's redirect and the login cookie.
#include "connection.h"
#include "header.h"
#include "interface_handle.h"
#include "log_capture.h"
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

TEST(InterfaceRules, RefererAndOriginMustNameTheInterface) {
    // The proxy is "proxy.test" at 10.0.0.1; this connection came in on 3128.
    InterfaceOwnOrigin own;
    own.proxy_name = "proxy.test";
    own.local_ip = "10.0.0.1";
    own.listen_port = 3128;
    const struct {
        const char* text;
        // On the proxy's own name the path must also start with "/quorvanel.cfg", because other
        // pages may be served from there.
        bool as_referer;
        // An Origin cannot show the path, so for the path form the proxy's name or address and
        // port have to be enough.
        bool as_origin;
    } cases[] = {
        {nullptr, false, false},
        {"", false, false},
        // The reserved host, on port 80 only.
        {"http://quorvanel.cfg/config", true, false},
        {"HTTP://QUORVANEL.CFG:80/", true, false},
        {"http://quorvanel.cfg./config", true, false},
        {"http://quorvanel.cfg", false, true},
        {"http://quorvanel.cfg:80", false, true},
        {"http://quorvanel.cfg:8080/config", false, false},
        {"http://quorvanel.cfg:8080", false, false},
        {"http://quorvanel.cfg.evil.example/", false, false},
        {"http://quorvanel.cfg..", false, false},
        {"https://quorvanel.cfg/", false, false},
        {"https://quorvanel.cfg", false, false},
        {"http://evil.example@quorvanel.cfg/", false, false},
        {"http://quorvanel.cfg:@evil.example/", false, false},
        {"http://evil.example/?http://quorvanel.cfg/", false, false},
        {"null", false, false},
        // The path form: the proxy's name or address at this listener's port,
        // under "/quorvanel.cfg".
        {"http://proxy.test:3128/quorvanel.cfg/config", true, false},
        {"http://PROXY.TEST.:3128/Quorvanel.cfg/", true, false},
        {"http://10.0.0.1:3128/quorvanel.cfg/", true, false},
        {"http://proxy.test:3128", false, true},
        {"http://10.0.0.1:3128", false, true},
        {"http://proxy.test:3128/", false, false},
        {"http://proxy.test:3128/other/quorvanel.cfg/", false, false},
        {"http://proxy.test:8000/quorvanel.cfg/", false, false},
        {"http://proxy.test:8000/attack", false, false},
        {"http://proxy.test:8000", false, false},
        {"http://proxy.test/quorvanel.cfg/", false, false},
        {"http://proxy.test", false, false},
        {"http://proxy.testing:3128/quorvanel.cfg/", false, false},
        {"http://10.0.0.2:3128/quorvanel.cfg/", false, false},
        {"http://user@proxy.test:3128/quorvanel.cfg/", false, false},
        {"http://:3128/quorvanel.cfg/", false, false},
        {"http://proxy.test:x/quorvanel.cfg/", false, false},
    };
    for (const auto& c : cases) {
        const char* shown = c.text ? c.text : "(none)";
        EXPECT_EQ(interface_referer_valid(c.text, own), c.as_referer) << "Referer: " << shown;
        EXPECT_EQ(interface_origin_valid(c.text, own), c.as_origin) << "Origin: " << shown;
    }
    // Without a name of its own, the proxy's pages are found by address.
    own.proxy_name = "";
    // The host in this text is empty, and so is the proxy's name; two empty names must not count
    // as a match.
    EXPECT_FALSE(interface_referer_valid("http://:3128/quorvanel.cfg/", own));
    EXPECT_TRUE(interface_referer_valid("http://10.0.0.1:3128/quorvanel.cfg/", own));
    // A proxy listening on port 80 has its path form there too.
    own.proxy_name = "proxy.test";
    own.listen_port = 80;
    // The same text was refused above with the listener at 3128: only the port it stands for, 80,
    // now agrees.
    EXPECT_TRUE(interface_referer_valid("http://proxy.test/quorvanel.cfg/", own));
    EXPECT_TRUE(interface_origin_valid("http://proxy.test", own));
}

// The paths are what interface_path() leaves once "/quorvanel.cfg" is cut off, so "" is a request
// for exactly that name. Without a slash behind it a browser resolves a relative link such as
// "password" to "/password", outside the interface. Absolute requests have a root of their own and
// are not redirected.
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

// The whole line is compared, so the order of the attributes and the dashes in the date are fixed
// too. SameSite=Strict keeps the browser from sending the cookie with requests started by other
// sites, and HttpOnly keeps it from page scripts.
TEST(InterfaceRules, LoginCookieIsScopedAndHiddenFromScripts) {
    time_t expiry = 1797508800;  // Thu, 17 Dec 2026 12:00:00 GMT
    EXPECT_EQ(interface_login_cookie("V", "/", expiry),
              "login=V; SameSite=Strict; path=/; expires=Thu, 17-Dec-2026 12:00:00 GMT; HttpOnly");
    // Only the path follows the second argument; the rest of the line stays the same.
    EXPECT_EQ(interface_login_cookie("V", "/quorvanel.cfg/", expiry),
              "login=V; SameSite=Strict; path=/quorvanel.cfg/; expires=Thu, 17-Dec-2026 12:00:00 GMT; HttpOnly");
}

TEST(InterfaceRules, EveryOriginLineCountsEvenOneAFilterTookOut) {
    const struct {
        const char* referer;
        std::vector<std::pair<bool, std::string>> origins;  // (taken out by a filter, value)
        int expected;
        // A part of the expected log text; null leaves the log unchecked for that case.
        const char* logged;
    } cases[] = {
        {"http://quorvanel.cfg/config", {}, 1, nullptr},
        {"http://quorvanel.cfg/config", {{false, "http://quorvanel.cfg"}}, 1, nullptr},
        {"http://quorvanel.cfg/config",
         {{false, "http://127.0.0.1:8000"}},
         0,
         "[IP: 192.0.2.7] web interface request from invalid origin (http://127.0.0.1:8000)"},
        {"http://quorvanel.cfg/config", {{true, "http://127.0.0.1:8000"}}, 0, "invalid origin"},
        {"http://quorvanel.cfg/config", {{false, "http://quorvanel.cfg"}, {false, "null"}}, 0, "invalid origin (null)"},
        {"http://127.0.0.1:8000/",
         {{false, "http://quorvanel.cfg"}},
         0,
         "[IP: 192.0.2.7] web interface request from invalid referer (http://127.0.0.1:8000/)"},
        {nullptr, {{false, "http://quorvanel.cfg"}}, 0, "[IP: 192.0.2.7] web interface request without referer"},
    };
    for (const auto& c : cases) {
        CONNECTION_T* connection = connection_new();
        connection->client_ip = strdup("192.0.2.7");
        connection->listen_port = 3128;
        HEADER request;
        request.request_kind = HDR_ABSOLUTE;
        // The last case passes null here, which has to be reported as a request without a referer
        // and not as an invalid one.
        header_text_set(&request.referer, c.referer);
        // Lines marked as taken out go to filtered_list, the others to header_list, so the check
        // has to look through both to see them all.
        for (const auto& origin : c.origins)
            (origin.first ? request.filtered_list : request.header_list)
                .push_back(HTTP_HEADER{1, "Origin", origin.second});
        connection->header = &request;
        LogCapture log;
        EXPECT_EQ(interface_check_referer(connection), c.expected) << (c.referer ? c.referer : "(none)");
        if (c.logged) {
            // The logged text includes the refused value, which tells the cases of one kind apart.
            EXPECT_TRUE(log.has(c.logged)) << log.all();
        }
        connection->header = nullptr;
        connection_free(connection);
    }
}
