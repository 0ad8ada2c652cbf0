// The authentication service's request and answers as plain data.
#include "auth_service.h"
#include <arpa/inet.h>
#include <cstdio>
#include <strings.h>

namespace {

// The explicit length 3 keeps the NUL in the search set; built from the bare literal, the string
// would end before it and hold only CR and LF.
bool breaks_line(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// The buffer has the size of an IPv6 address, so it holds the result of either call. inet_pton
// resolves nothing: a host name, a port suffix or a bracketed address gives false.
bool ip_literal(const std::string& text) {
    unsigned char address[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1;
}

}  // namespace

bool auth_service_request(const std::string& host, const std::string& client_address, const std::string& credentials,
                          std::string& out) {
    out.clear();
    if (host.empty() || breaks_line(host) || breaks_line(credentials)) return false;
    if (credentials.empty() || credentials.size() > AUTH_SERVICE_VALUE_MAX) return false;
    if (!ip_literal(client_address)) return false;
    out = "GET http://" + host + "/authenticate HTTP/1.1\r\nHost: " + host + "\r\nX-Forwarded-For: " + client_address +
          "\r\nProxy-Authorization: " + credentials + "\r\nConnection: Keep-Alive\r\n\r\n";
    return true;
}

ServiceVerdict auth_service_verdict(int status, const char* proxy_authenticate, const char* proxy_connection) {
    // A 200 alone admits nobody: with a null or empty user value it counts as NO_USER.
    if (status == 200)
        return proxy_authenticate && proxy_authenticate[0] ? ServiceVerdict::AUTHENTICATED : ServiceVerdict::NO_USER;
    if (status != 407) return ServiceVerdict::REFUSED;
    // A missing Proxy-Connection value counts as a connection that stays open, so it leads to
    // CHALLENGE.
    if (proxy_connection && strcasecmp(proxy_connection, "close") == 0) return ServiceVerdict::CLOSED;
    return ServiceVerdict::CHALLENGE;
}

DirectoryHint auth_service_location(const char* location) {
    DirectoryHint hint;
    if (!location) return hint;
    std::string text = location;
    size_t start = 0;
    // Empty parts do not advance hint.parts, so ";x" puts "x" into domain, not base_dn. Text after
    // the second non-empty part is ignored. With "a;b" the starts are 0, 2 and 4, and 4 exceeds
    // the size 3 and ends the loop.
    while (start <= text.size() && hint.parts < 2) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(start, end - start);
        if (!part.empty()) {
            if (part.size() > AUTH_SERVICE_HINT_MAX) part.resize(AUTH_SERVICE_HINT_MAX);
            (hint.parts == 0 ? hint.domain : hint.base_dn) = part;
            hint.parts++;
        }
        start = end + 1;
    }
    return hint;
}
