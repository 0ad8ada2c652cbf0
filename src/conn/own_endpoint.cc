// The proxy-itself decision and the listeners and interface addresses it is
// asked about.
#include "own_endpoint.h"
#include "network.h"
#include <algorithm>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace {

// The address a connection to `ip` really goes to, in one spelling.
std::string address_canonical(std::string ip) {
    const std::string mapped = "::ffff:";
    if (ip.size() > mapped.size() && ip.compare(0, mapped.size(), mapped) == 0 && ip.find('.') != std::string::npos)
        ip.erase(0, mapped.size());
    if (ip == "0.0.0.0") return "127.0.0.1";
    if (ip == "::") return "::1";
    return ip;
}

bool is_loopback(const std::string& ip) { return ip.compare(0, 4, "127.") == 0 || ip == "::1"; }

bool listens_on_all(const std::string& address) { return address.empty() || address == "0.0.0.0" || address == "::"; }

}  // namespace

// Addresses are compared as text, so both sides of each comparison go through address_canonical
// first.
bool endpoint_is_own(const std::string& ip, int port, const std::vector<std::string>& local_addresses,
                     const std::vector<ListenEndpoint>& listeners) {
    std::string target = address_canonical(ip);
    for (const ListenEndpoint& listener : listeners) {
        if (listener.port != port) continue;
        if (!listens_on_all(listener.address)) {
            if (address_canonical(listener.address) == target) return true;
            // Another entry may listen on the same port at a different address, so a mismatch
            // moves on instead of answering false.
            continue;
        }
        if (is_loopback(target)) return true;
        for (const std::string& local : local_addresses)
            if (!local.empty() && address_canonical(local) == target) return true;
    }
    return false;
}

std::vector<ListenEndpoint> own_listen_endpoints() {
    std::vector<ListenEndpoint> listeners;
    for (const auto& endpoint : net_listen_endpoints()) listeners.push_back({endpoint.first, endpoint.second});
    return listeners;
}

std::vector<std::string> local_addresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs gives a null ifa_addr for an interface without an address.
        if (!entry->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = "";
        if (entry->ifa_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        else if (entry->ifa_addr->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text, sizeof text);
        // Still empty for families other than IPv4 and IPv6, such as link-layer entries.
        if (text[0]) addresses.push_back(text);
    }
    freeifaddrs(list);
    return addresses;
}
