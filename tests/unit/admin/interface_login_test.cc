// The login of the web interface on a connection record: the cookie, the
// form, and what a failed try shows and logs.
#include "cgimap.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "interface_handle.h"
#include "interface_secret.h"
#include "log_capture.h"
#include <cstring>
#include <gtest/gtest.h>

namespace {

// One login attempt: the credentials set on the rule, what the browser sends, and the outcome.
struct LoginCase {
    const char* name;
    // The user and password the rule asks for; if either is empty no login is demanded and the
    // page is shown.
    const char* user;
    const char* password;
    // Header lines as name and value, added in this order, because the order decides which Cookie
    // line is read.
    std::vector<std::pair<const char*, std::string>> cookie_lines;
    const char* form;
    // What interface_login() returns: true lets the requested page follow, false means the login
    // page was written instead.
    bool shown;
    bool cookie_sent;
    bool failure_logged;
};

// Gives the first Set-Cookie line, or empty text if there is none, which the tests read as "no
// cookie sent".
std::string cookie_line_value(const HEADER& response) {
    for (const HTTP_HEADER& line : response.header_list)
        if (line.name == "Set-Cookie") return line.value;
    return "";
}

// The login value a Set-Cookie line sets.
std::string cookie_login_value(const std::string& line) {
    // The line must start with "login=". For "login=V; SameSite=Strict" the semicolon is at 7, so
    // one character from position 6 is taken: "V".
    std::string::size_type end = line.find(';');
    return line.substr(strlen("login="), end - strlen("login="));
}

// The text a browser would send back: name and value only, without the attributes of the
// Set-Cookie line. The user is fixed to "admin".
std::string login_cookie(const std::string& secret, const std::string& password, time_t expiry) {
    return "login=" + interface_login_value(secret, "admin", password, expiry);
}

}  // namespace

TEST(InterfaceLogin, CookieOrFormCredentials) {
    // Taken once, so that the expiries in the table and the later checks are measured from the
    // same moment.
    const time_t now = time(nullptr);
    // The cookies must be made with the secret of this process, since interface_login() is given
    // none and the values are checked against this one below.
    const std::string& secret = interface_secret();
    const std::string good = login_cookie(secret, "secret", now + 3600);
    // Only a try through the form counts as a failed login. A cookie that is expired, made with
    // another secret or made for another password leads to the login page without a log line, just
    // like a first visit.
    const LoginCase cases[] = {
        {"no credentials on the rule", "", "", {}, "", true, false, false},
        {"only a user on the rule", "admin", "", {}, "", true, false, false},
        {"first visit", "admin", "secret", {}, "", false, false, false},
        {"valid cookie", "admin", "secret", {{"Cookie", good}}, "", true, true, false},
        {"valid cookie among others", "admin", "secret", {{"Cookie", "a=1; " + good + "; b=2"}}, "", true, true, false},
        {"cookie for other credentials",
         "admin",
         "secret",
         {{"Cookie", login_cookie(secret, "old", now + 3600)}},
         "",
         false,
         false,
         false},
        {"expired cookie",
         "admin",
         "secret",
         {{"Cookie", login_cookie(secret, "secret", now - 1)}},
         "",
         false,
         false,
         false},
        {"cookie of an earlier run",
         "admin",
         "secret",
         {{"Cookie", login_cookie(std::string(32, 'x'), "secret", now + 3600)}},
         "",
         false,
         false,
         false},
        {"the old fixed value", "admin", "secret", {{"Cookie", "login=admin%3Asecret"}}, "", false, false, false},
        {"only the first Cookie line counts",
         "admin",
         "secret",
         {{"Cookie", "a=1"}, {"Cookie", good}},
         "",
         false,
         false,
         false},
        {"Cookie line name is exact", "admin", "secret", {{"cookie", good}}, "", false, false, false},
        {"form credentials", "admin", "secret", {}, "username=admin&password=secret", true, true, false},
        {"wrong password", "admin", "secret", {}, "username=admin&password=Secret", false, false, true},
        {"user differing in case", "admin", "secret", {}, "username=Admin&password=secret", false, false, true},
        {"password alone", "admin", "secret", {}, "password=secret", false, false, true},
    };
    for (const LoginCase& c : cases) {
        CONNECTION_T* connection = connection_new();
        connection->client_ip = strdup("192.0.2.7");
        connection->interface_user = c.user;
        connection->interface_password = c.password;
        HEADER request;
        request.request_kind = HDR_ABSOLUTE;
        header_text_set(&request.path, "/config");
        for (const auto& line : c.cookie_lines) request.header_list.push_back(HTTP_HEADER{1, line.first, line.second});
        // The header lives on the stack of this loop, so the pointer is taken back before the
        // connection is freed.
        connection->header = &request;
        CGIMap form(c.form);
        HEADER response;
        Filebuf page;
        LogCapture log;

        EXPECT_EQ(interface_login(connection, form, &response, &page), c.shown) << c.name;
        std::string cookie = cookie_line_value(response);
        // A cookie goes out only when a login was both needed and accepted; a rule without full
        // credentials shows the page and sets none.
        EXPECT_EQ(!cookie.empty(), c.cookie_sent) << c.name;
        if (!cookie.empty()) {
            EXPECT_NE(cookie.find("; SameSite=Strict; path=/; expires="), std::string::npos) << cookie;
            EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
            std::string value = cookie_login_value(cookie);
            time_t expiry = 0;
            // The value sent must itself pass as a login for the same credentials, and this call
            // also yields the expiry compared below.
            EXPECT_TRUE(interface_login_value_valid(secret, "admin", "secret", value, now, &expiry)) << cookie;
            // A presented login goes back unchanged: it is not extended.
            if (c.form[0] == 0) {
                // An unchanged value means the session ends at its first expiry, however often
                // pages are fetched.
                EXPECT_EQ("login=" + value, good) << c.name;
            } else {
                // At least, not exactly: the clock may have moved on since now was read.
                EXPECT_GE(expiry, now + INTERFACE_LOGIN_LIFETIME) << c.name;
            }
            // The page's forms are bound to the login in force.
            EXPECT_EQ(connection->interface_token, interface_form_token(secret, value)) << c.name;
        } else if (c.shown) {
            // No login is in force here, so the token is made from empty text and the forms still
            // carry one.
            EXPECT_EQ(connection->interface_token, interface_form_token(secret, "")) << c.name;
        } else {
            // Until the login is settled the token stays empty, and interface_token_valid()
            // accepts no request against an empty token.
            EXPECT_EQ(connection->interface_token, "") << c.name;
        }
        // The page may have no buffer when nothing was written to it, hence the empty text in
        // place of null.
        std::string shown(page.data ? page.data : "", page.size);
        // The login page's title must appear exactly when the requested page is withheld.
        EXPECT_EQ(shown.find("Web interface login") != std::string::npos, !c.shown) << c.name;
        EXPECT_EQ(log.has("[IP:192.0.2.7] web interface login failed"), c.failure_logged) << c.name << log.all();
        // Neither the rule's password nor the mistyped "Secret" may end up in the log, whatever
        // the outcome.
        EXPECT_FALSE(log.has("secret")) << log.all();
        EXPECT_FALSE(log.has("Secret")) << log.all();

        connection->header = nullptr;
        connection_free(connection);
    }
}

// In the path form the interface shares a host with whatever else the proxy's address serves. The
// cookie's path is therefore "/quorvanel.cfg/" and not "/", and a browser sends it only with
// requests below that directory.
TEST(InterfaceLogin, PathFormCookieStaysUnderItsDirectory) {
    CONNECTION_T* connection = connection_new();
    connection->interface_user = "admin";
    connection->interface_password = "secret";
    HEADER request;
    request.request_kind = HDR_ORIGIN;
    header_text_set(&request.path, "/quorvanel.cfg/config");
    connection->header = &request;
    CGIMap form("username=admin&password=secret");
    HEADER response;
    Filebuf page;
    EXPECT_TRUE(interface_login(connection, form, &response, &page));
    // The semicolon behind the path is part of the search, so a longer path would not match.
    EXPECT_NE(cookie_line_value(response).find("; path=/quorvanel.cfg/;"), std::string::npos)
        << cookie_line_value(response);
    connection->header = nullptr;
    connection_free(connection);
}

// The login page repeats the request path in its form's action. A quote and a bracket in the path
// would end the attribute and start a new tag if they were copied as they are.
TEST(InterfaceLogin, FormActionIsEscaped) {
    CONNECTION_T* connection = connection_new();
    connection->interface_user = "admin";
    connection->interface_password = "secret";
    HEADER request;
    request.request_kind = HDR_ABSOLUTE;
    header_text_set(&request.path, "/x\"><script>alert(1)</script>");
    connection->header = &request;
    // Without credentials the login page is written, which is the page under test here.
    CGIMap form;
    HEADER response;
    Filebuf page;
    EXPECT_FALSE(interface_login(connection, form, &response, &page));
    std::string shown(page.data, page.size);
    EXPECT_EQ(shown.find("<script>"), std::string::npos) << shown;
    connection->header = nullptr;
    connection_free(connection);
}
