// The Referer and Origin rule of the web interface: a form is acted on only
// when the browser came from a page of the interface itself, so that a page
// elsewhere cannot make an administrator's browser change the configuration.
// A page of the interface is on the reserved host at port 80, or on this
// proxy's own name or address at the port this connection came in on, under
// "/quorvanel.cfg": any other port of the proxy's host is another site.
#include "connection.h"
#include "header.h"
#include "interface_handle.h"
#include "interface_request.h"
#include "log.h"
#include <cstring>
#include <strings.h>
#include <vector>

namespace {

const char HTTP_SCHEME[] = "http://";
const size_t HTTP_SCHEME_LENGTH = sizeof HTTP_SCHEME - 1;
const size_t INTERFACE_PREFIX_LENGTH = strlen(INTERFACE_PATH_PREFIX);

// "http://host[:port]" and what follows it.
struct UrlStart {
    std::string host;
    uint32_t port = 80;
    const char* rest = "";
};

// False for another scheme, for userinfo (which only serves to disguise the
// host) and for an authority that is not a host and port.
bool url_start_parse(const char* text, UrlStart* url) {
    if (strncasecmp(text, HTTP_SCHEME, HTTP_SCHEME_LENGTH) != 0) return false;
    const char* authority = text + HTTP_SCHEME_LENGTH;
    size_t length = strcspn(authority, "/?#");
    std::string written(authority, length);
    if (written.empty() || written.find('@') != std::string::npos) return false;
    if (!interface_host_split(written, &url->host, &url->port) || url->host.empty()) return false;
    url->rest = authority + length;
    return true;
}

// The interface's pages: the reserved host on port 80, anywhere below it;
// the path form only on the proxy's own name or address at this listener's
// port, and (when the path is known) under "/quorvanel.cfg".
bool url_start_is_interface(const UrlStart& url, const InterfaceOwnOrigin& own, bool path_known) {
    if (interface_host_reserved(url.host)) return url.port == 80;
    if (int(url.port) != own.listen_port) return false;
    if (!interface_host_own_name(url.host, own.proxy_name, own.local_ip.c_str())) return false;
    return !path_known || strncasecmp(url.rest, INTERFACE_PATH_PREFIX, INTERFACE_PREFIX_LENGTH) == 0;
}

// The Origin lines the browser sent, also any a header filter took out.
std::vector<std::string> origins_sent(const HEADER* request) {
    std::vector<std::string> origins;
    for (const HTTP_HEADER_LIST* list : {&request->header_list, &request->filtered_list})
        for (const HTTP_HEADER& line : *list)
            if (strcasecmp(line.name.c_str(), "Origin") == 0) origins.push_back(line.value);
    return origins;
}

}  // namespace

bool interface_referer_valid(const char* referer, const InterfaceOwnOrigin& own) {
    UrlStart url;
    if (!referer || !url_start_parse(referer, &url) || url.rest[0] != '/') return false;
    return url_start_is_interface(url, own, true);
}

bool interface_origin_valid(const char* origin, const InterfaceOwnOrigin& own) {
    UrlStart url;
    if (!origin || !url_start_parse(origin, &url) || url.rest[0]) return false;
    return url_start_is_interface(url, own, false);
}

InterfaceOwnOrigin interface_own_origin(const CONNECTION_T* connection) {
    InterfaceOwnOrigin own;
    own.proxy_name = interface_proxy_name();
    own.local_ip = connection->interface_ip ? connection->interface_ip : "";
    own.listen_port = connection->listen_port;
    return own;
}

int interface_check_referer(CONNECTION_T* connection) {
    const HEADER* request = connection->header;
    const char* referer = request ? request->referer : nullptr;
    const char* client = connection->client_ip ? connection->client_ip : "-";
    if (!referer) {
        putlog(LOG_SECURITY | LOG_WARNING, "[IP: %s] web interface request without referer", client);
        return 0;
    }
    InterfaceOwnOrigin own = interface_own_origin(connection);
    if (!interface_referer_valid(referer, own)) {
        putlog(LOG_SECURITY | LOG_WARNING, "[IP: %s] web interface request from invalid referer (%s)", client, referer);
        return 0;
    }
    for (const std::string& origin : origins_sent(request)) {
        if (interface_origin_valid(origin.c_str(), own)) continue;
        putlog(LOG_SECURITY | LOG_WARNING, "[IP: %s] web interface request from invalid origin (%s)", client,
               origin.c_str());
        return 0;
    }
    return 1;
}
