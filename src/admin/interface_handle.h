// Answering a request for the web interface: the dispatch with its
// permission, Referer and login rules, and the decisions it is made of.
#ifndef QUORVANEL_INTERFACE_HANDLE_H
#define QUORVANEL_INTERFACE_HANDLE_H
#include <cstdint>
#include <ctime>
#include <string>

class CGIMap;
class Filebuf;
struct CONNECTION_T;
struct HEADER;

// Answers one interface request completely: response, body and access-log
// record.
void interface_handle_request(CONNECTION_T* connection);

// 1 when the Referer names a page of the interface and any Origin the
// browser sent names one too, else 0 after a warning: forms are honoured only
// from the interface's own pages.
int interface_check_referer(CONNECTION_T* connection);

// Where the interface's own pages are, besides the reserved host on port 80:
// the path form on the proxy's name or the local address the client reached,
// at the port of the listener it came in on.
struct InterfaceOwnOrigin {
    std::string proxy_name;
    std::string local_ip;
    int listen_port = 0;
};
InterfaceOwnOrigin interface_own_origin(const CONNECTION_T* connection);
// The same decision over plain texts: a Referer (a URL) and an Origin
// ("http://host[:port]" alone); NULL: none sent, which is not valid.
bool interface_referer_valid(const char* referer, const InterfaceOwnOrigin& own);
bool interface_origin_valid(const char* origin, const InterfaceOwnOrigin& own);

// True when the page may be shown: the rule asks for no login, the login
// cookie is valid, or the form's credentials are; the login cookie then goes
// into `response`, and the connection's form token is set for the login in
// force. False after the login form was appended to `page`.
bool interface_login(CONNECTION_T* connection, CGIMap& form, HEADER* response, Filebuf* page);
// Whether the connection's rule asks for a login, and whether the request's
// login cookie is valid for it.
bool interface_login_required(const CONNECTION_T* connection);
bool interface_login_cookie_valid(const CONNECTION_T* connection);
// The Set-Cookie value of the login cookie: valid until `expiry`, scoped to
// `path`, out of reach of the page's scripts and of other sites' requests.
std::string interface_login_cookie(const std::string& value, const std::string& path, time_t expiry);

// Whether an origin-form request must first be sent to "quorvanel.cfg/": its
// interface path does not begin with "/".
bool interface_redirect_needed(uint32_t request_kind, const std::string& interface_path);

#endif
