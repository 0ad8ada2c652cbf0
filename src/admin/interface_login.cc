// The login of the web interface: a cookie whose value follows from the
// access rule's interface credentials, so the proxy keeps no login state.
// The cookie is HttpOnly and SameSite=Strict, and scoped to the path form's
// directory when the interface was reached that way.
#include "blowfish.h"
#include "cgimap.h"
#include "connection.h"
#include "cookie_header.h"
#include "fatal.h"
#include "filebuf.h"
#include "header.h"
#include "interface_handle.h"
#include "log.h"
#include "templates.h"
#include "url.h"
#include <cstdlib>

namespace {

const size_t LOGIN_KEY_MAX = 1022;
const time_t LOGIN_LIFETIME = 3600;
const char LOGIN_COOKIE[] = "login";

// Compares without stopping at the first difference, so the time taken does
// not tell how much of a guessed value was right.
bool same_secret(const std::string& a, const std::string& b) {
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) difference |= (unsigned char)(a[i] ^ b[i]);
    return difference == 0;
}

// The request's first "Cookie" line (name exactly so), and in it the first
// pair named exactly "login"; empty when there is none.
std::string login_cookie_presented(const HEADER* request) {
    if (!request) return "";
    for (const HTTP_HEADER& line : request->header_list) {
        if (line.name != "Cookie") continue;
        CookieHeader cookie(line.value);
        for (const auto& pair : cookie.pairs)
            if (pair.first == LOGIN_COOKIE) return pair.second;
        return "";
    }
    return "";
}

// The path form's cookie stays under its directory; the reserved host's
// covers the whole host.
std::string login_cookie_path(const HEADER* request) {
    return request && request->request_kind == HDR_ORIGIN ? "/quorvanel.cfg/" : "/";
}

void login_cookie_set(CONNECTION_T* connection, HEADER* response) {
    std::string value = interface_login_value(connection->interface_user, connection->interface_password);
    std::string cookie = interface_login_cookie(value, login_cookie_path(connection->header), time(nullptr));
    response->header_list.push_back(HTTP_HEADER{1, "Set-Cookie", cookie});
}

void login_form(Filebuf* page, const HEADER* request) {
    std::string action = template_html_escape(request && request->path ? request->path : "/");
    page->Addf(
        "<form method=\"POST\" action=\"%s\">\n<table class=\"bigdialog\">\n"
        "<tr><td class=\"dialoghead\" colspan=\"2\">Web interface login</td></tr>\n"
        "<tr><td>Username</td><td><input type=\"text\" name=\"username\" size=\"80\"></td></tr>\n"
        "<tr><td>Password</td><td><input type=\"password\" name=\"password\" size=\"80\"></td></tr>\n"
        "<tr><td colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>\n</table>\n</form>\n",
        action.c_str());
}

}  // namespace

std::string interface_login_value(const std::string& user, const std::string& password) {
    std::string key = user + ":" + password;
    if (key.size() > LOGIN_KEY_MAX) key.resize(LOGIN_KEY_MAX);
    char* encrypted = blowfish_encrypt(key.c_str(), key.c_str());
    FATAL_ASSERT(encrypted, "interface_login");
    char* encoded = url_encode(encrypted, (unsigned)-1);
    free(encrypted);
    FATAL_ASSERT(encoded, "interface_login");
    std::string value(encoded);
    free(encoded);
    return value;
}

std::string interface_login_cookie(const std::string& value, const std::string& path, time_t now) {
    CookieHeader cookie;
    cookie.pairs.emplace_back(LOGIN_COOKIE, value);
    cookie.pairs.emplace_back("SameSite", "Strict");
    cookie.path = path;
    time_t expiry = now + LOGIN_LIFETIME;
    cookie.expires_set = gmtime_r(&expiry, &cookie.expires) != nullptr;
    cookie.flags.push_back("HttpOnly");
    return cookie.Build();
}

bool interface_login_required(const CONNECTION_T* connection) {
    return !connection->interface_user.empty() && !connection->interface_password.empty();
}

bool interface_login_cookie_valid(const CONNECTION_T* connection) {
    std::string presented = login_cookie_presented(connection->header);
    if (presented.empty()) return false;
    return same_secret(presented, interface_login_value(connection->interface_user, connection->interface_password));
}

bool interface_login(CONNECTION_T* connection, CGIMap& form, HEADER* response, Filebuf* page) {
    if (!interface_login_required(connection)) return true;
    // A renewal sets the login cookie alone: one Set-Cookie line sets one
    // cookie, and any further pair of the Cookie line would only become an
    // unknown attribute of the first one.
    if (interface_login_cookie_valid(connection)) {
        login_cookie_set(connection, response);
        return true;
    }
    bool posted = form.count("username") || form.count("password");
    if (posted && same_secret(form["username"], connection->interface_user) &&
        same_secret(form["password"], connection->interface_password)) {
        login_cookie_set(connection, response);
        return true;
    }
    if (posted)
        putlog(LOG_SECURITY | LOG_WARNING, "[IP:%s] web interface login failed",
               connection->client_ip ? connection->client_ip : "-");
    login_form(page, connection->header);
    return false;
}
