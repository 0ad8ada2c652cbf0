// The Referer rule of the web interface: a form is acted on only when the
// browser came from a page of the interface itself, so that a page elsewhere
// cannot make an administrator's browser change the configuration.
#include "connection.h"
#include "header.h"
#include "interface_handle.h"
#include "interface_request.h"
#include "log.h"
#include <strings.h>

namespace {

const size_t REFERER_ORIGIN_MAX = 126;

// "http://" and the host begin the Referer, and the host ends there.
bool referer_names(const char* referer, const std::string& host) {
    if (host.empty()) return false;
    std::string origin = "http://" + host;
    if (origin.size() > REFERER_ORIGIN_MAX) origin.resize(REFERER_ORIGIN_MAX);
    if (strncasecmp(referer, origin.c_str(), origin.size()) != 0) return false;
    char next = referer[origin.size()];
    return next == ':' || next == '/';
}

}  // namespace

bool interface_referer_valid(const char* referer, const std::string& proxy_name) {
    if (!referer) return false;
    return referer_names(referer, INTERFACE_HOST) || referer_names(referer, proxy_name);
}

int interface_check_referer(CONNECTION_T* connection) {
    const char* referer = connection->header ? connection->header->referer : nullptr;
    const char* client = connection->client_ip ? connection->client_ip : "-";
    if (!referer) {
        putlog(LOG_SECURITY | LOG_WARNING, "[IP: %s] web interface request without referer", client);
        return 0;
    }
    if (interface_referer_valid(referer, interface_proxy_name())) return 1;
    putlog(LOG_SECURITY | LOG_WARNING, "[IP: %s] web interface request from invalid referer (%s)", client, referer);
    return 0;
}
