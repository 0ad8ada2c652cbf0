// The login of the web interface: a cookie holding its expiry and a MAC over
// the access rule's interface user, that expiry and the interface password
// under the start-up secret, so the proxy keeps no login state, a changed
// credential or a restart ends every login, and a captured cookie tells
// nothing about the password. The cookie is HttpOnly and SameSite=Strict, and
// scoped to the path form's directory when the interface was reached that way.
#include "cgimap.h"
#include "connection.h"
#include "cookie_header.h"
#include "filebuf.h"
#include "header.h"
#include "interface_handle.h"
#include "interface_secret.h"
#include "log.h"
#include "templates.h"

namespace {

const char LOGIN_COOKIE[] = "login";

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

void login_cookie_set(CONNECTION_T* connection, HEADER* response, const std::string& value, time_t expiry) {
    std::string cookie = interface_login_cookie(value, login_cookie_path(connection->header), expiry);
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

// The login value the request presents when it is valid now; empty otherwise.
std::string login_session(const CONNECTION_T* connection, time_t now, time_t* expiry) {
    std::string presented = login_cookie_presented(connection->header);
    if (presented.empty()) return "";
    bool valid = interface_login_value_valid(interface_secret(), connection->interface_user,
                                             connection->interface_password, presented, now, expiry);
    return valid ? presented : "";
}

}  // namespace

std::string interface_login_cookie(const std::string& value, const std::string& path, time_t expiry) {
    CookieHeader cookie;
    cookie.pairs.emplace_back(LOGIN_COOKIE, value);
    cookie.pairs.emplace_back("SameSite", "Strict");
    cookie.path = path;
    cookie.expires_set = gmtime_r(&expiry, &cookie.expires) != nullptr;
    cookie.flags.push_back("HttpOnly");
    return cookie.Build();
}

bool interface_login_required(const CONNECTION_T* connection) {
    return !connection->interface_user.empty() && !connection->interface_password.empty();
}

bool interface_login_cookie_valid(const CONNECTION_T* connection) {
    return !login_session(connection, time(nullptr), nullptr).empty();
}

bool interface_login(CONNECTION_T* connection, CGIMap& form, HEADER* response, Filebuf* page) {
    connection->interface_token.clear();
    if (!interface_login_required(connection)) {
        connection->interface_token = interface_form_token(interface_secret(), "");
        return true;
    }
    time_t now = time(nullptr), expiry = 0;
    std::string value = login_session(connection, now, &expiry);
    if (value.empty()) {
        bool posted = form.count("username") || form.count("password");
        if (!posted || !interface_same(form["username"], connection->interface_user) ||
            !interface_same(form["password"], connection->interface_password)) {
            if (posted)
                putlog(LOG_SECURITY | LOG_WARNING, "[IP:%s] web interface login failed",
                       connection->client_ip ? connection->client_ip : "-");
            login_form(page, connection->header);
            return false;
        }
        expiry = now + INTERFACE_LOGIN_LIFETIME;
        value = interface_login_value(interface_secret(), connection->interface_user, connection->interface_password,
                                      expiry);
    }
    // A login lasts a fixed time from the credentials' post: a page shown
    // with it sends the same cookie back, never a later expiry. It sets the
    // login cookie alone: one Set-Cookie line sets one cookie, and any further
    // pair of the Cookie line would only become an unknown attribute.
    login_cookie_set(connection, response, value, expiry);
    connection->interface_token = interface_form_token(interface_secret(), value);
    return true;
}
