// Recognises requests for the web interface, by the reserved host, the Host
// header or the path prefix on the proxy's own name.
#include "interface_request.h"
#include "connection.h"
#include "general.h"
#include "header.h"
#include <cstring>
#include <mutex>
#include <strings.h>

// Decides whether a request addresses the web interface and which path it then asks for. The
// request's kind, host, path and Host header go into a target, and interface_form picks the form
// from them with the host splitting and name comparisons below. interface_request also changes the
// request kind on a Host header match, while interface_request_addressed only asks. interface_path
// goes by the kind it finds, so recognition has to come first.
const char INTERFACE_HOST[] = "quorvanel.cfg";
const char INTERFACE_PATH_PREFIX[] = "/quorvanel.cfg";

namespace {

const size_t INTERFACE_HOST_LENGTH = sizeof INTERFACE_HOST - 1;
const size_t INTERFACE_PREFIX_LENGTH = sizeof INTERFACE_PATH_PREFIX - 1;
const size_t PROXY_NAME_MAX = 255;

// One trailing dot is the same name written fully qualified.
bool host_equal(const std::string& host, const std::string& name) {
    // Without this an empty proxy name would equal an empty host, or "." once its dot is dropped.
    if (name.empty()) return false;
    std::string::size_type length = host.size();
    if (length == name.size() + 1 && host[length - 1] == '.') length--;
    return length == name.size() && strncasecmp(host.c_str(), name.c_str(), length) == 0;
}

// A path such as "/quorvanel.cfg/stats" (or "/quorvanel.cfgX", which the
// dispatch redirects).
bool path_names_interface(const char* path) {
    // The path[0] test keeps path + 1 inside the string when the path is empty.
    return path && path[0] && strncasecmp(path + 1, INTERFACE_HOST, INTERFACE_HOST_LENGTH) == 0;
}

}  // namespace

bool interface_host_split(const std::string& text, std::string* host, uint32_t* port) {
    std::string::size_type port_colon = std::string::npos;
    if (!text.empty() && text[0] == '[') {
        std::string::size_type close = text.find(']');
        if (close == std::string::npos) return false;
        *host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            // After the bracket only a port may follow: "[::1]:8080" gives "::1" and 8080,
            // "[::1]x" fails.
            if (text[close + 1] != ':') return false;
            port_colon = close + 1;
        }
    } else {
        port_colon = text.find(':');
        *host = text.substr(0, port_colon);
    }
    *port = 80;
    // Without a colon the 80 just stored stands. On false the outputs may already have been
    // written, so callers must not use them.
    return port_colon == std::string::npos || header_port_parse(std::string_view(text).substr(port_colon + 1), port);
}

bool interface_host_reserved(const std::string& host) { return host_equal(host, INTERFACE_HOST); }

bool interface_host_own_name(const std::string& host, const std::string& proxy_name, const char* local_ip) {
    if (host_equal(host, proxy_name)) return true;
    return local_ip && *local_ip && host == local_ip;
}

bool interface_host_named(const char* host_value) {
    // Brackets hold an IPv6 address, never a name.
    if (!host_value || host_value[0] == '[') return false;
    std::string host;
    uint32_t port = 0;
    return interface_host_split(host_value, &host, &port) && interface_host_reserved(host);
}

bool interface_host_is_own(const char* host_header, const std::string& proxy_name, const char* local_ip,
                           int local_port) {
    if (!host_header) return true;
    std::string host;
    uint32_t port = 0;
    if (!interface_host_split(host_header, &host, &port) || host.empty()) return false;
    // Tested before the port comparison, so the reserved host counts on any port.
    if (interface_host_reserved(host)) return true;
    return int(port) == local_port && interface_host_own_name(host, proxy_name, local_ip);
}

InterfaceForm interface_form(const InterfaceTarget& target, const std::function<bool()>& own_host) {
    if (target.kind != HDR_ORIGIN) return interface_host_named(target.host) ? InterfaceForm::HOST : InterfaceForm::NONE;
    // The path form goes first: "/quorvanel.cfg/stats" sent with the reserved host as Host header
    // must stay origin-form, so that interface_path still strips the prefix.
    if (path_names_interface(target.path) && own_host()) return InterfaceForm::PATH;
    if (interface_host_named(target.host_header)) return InterfaceForm::HOST_HEADER;
    return InterfaceForm::NONE;
}

std::string interface_proxy_name() {
    std::string name = proxy_own_name();
    if (name.size() > PROXY_NAME_MAX) name.resize(PROXY_NAME_MAX);
    return name;
}

namespace {

InterfaceForm interface_request_form(CONNECTION_T* connection) {
    if (!connection || !connection->header) return InterfaceForm::NONE;
    HEADER* header = connection->header;
    InterfaceTarget target;
    target.kind = header->request_kind;
    target.host = header->host;
    target.path = header->path;
    target.host_header = header->host_header;
    auto own_host = [&] {
        return interface_host_is_own(header->host_header, interface_proxy_name(), connection->interface_ip,
                                     connection->listen_port);
    };
    return interface_form(target, own_host);
}

}  // namespace

bool interface_request(CONNECTION_T* connection) {
    InterfaceForm form = interface_request_form(connection);
    // interface_path now returns the path whole. Left as origin-form, "/stats" is shorter than the
    // prefix and would come out empty.
    if (form == InterfaceForm::HOST_HEADER) connection->header->request_kind = HDR_ABSOLUTE;
    return form != InterfaceForm::NONE;
}

int interface_request_addressed(CONNECTION_T* connection) {
    return interface_request_form(connection) != InterfaceForm::NONE ? 1 : 0;
}

int isthis_interface_request(CONNECTION_T* connection) { return interface_request(connection) ? 1 : 0; }

std::string interface_path(const HEADER* header) {
    const char* path = header && header->path ? header->path : "";
    // Cuts by length without comparing the prefix again: "/quorvanel.cfg/stats" gives "/stats",
    // "/quorvanel.cfg" gives an empty text, and "/quorvanel.cfgX" gives "X".
    if (header && header->request_kind == HDR_ORIGIN)
        return strlen(path) > INTERFACE_PREFIX_LENGTH ? std::string(path + INTERFACE_PREFIX_LENGTH) : std::string();
    return path;
}
