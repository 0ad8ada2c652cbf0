// The block list's pure decisions: query name, listed test, cache lifetimes.
#include "dnsbl_query.h"
#include "config_error.h"
#include <arpa/inet.h>

namespace {

std::string without_trailing_dots(std::string name) {
    while (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

}  // namespace

bool dnsbl_host_is_address(const std::string& host) {
    std::string inner = without_trailing_dots(host);
    if (inner.empty()) return false;
    in_addr v4;
    // inet_aton also takes short forms such as "127.1", which a strict dotted-quad test would let
    // through as a name.
    if (inet_aton(inner.c_str(), &v4)) return true;
    if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
    in6_addr v6;
    return inet_pton(AF_INET6, inner.c_str(), &v6) == 1;
}

std::string dnsbl_domain(const std::string& host) {
    std::string name = without_trailing_dots(host);
    size_t last = name.rfind('.');
    if (last == std::string::npos || last == 0) return name;
    size_t second = name.rfind('.', last - 1);
    if (second == std::string::npos || second == 0) return name;
    return name.substr(second + 1);
}

std::optional<std::string> dnsbl_query_name(const std::string& host, const std::string& zone) {
    std::string zone_name = without_trailing_dots(zone);
    if (zone_name.empty() || dnsbl_host_is_address(host)) return std::nullopt;
    std::string domain = dnsbl_domain(host);
    if (domain.empty()) return std::nullopt;
    std::string name = domain + "." + zone_name;
    if (name.size() > DNSBL_QUERY_MAX) return std::nullopt;
    return name;
}

bool dnsbl_listed(const std::string& address, const IpRangeList& ranges) {
    if (ranges.ranges.empty()) return false;
    try {
        return ranges.has(address);
    } catch (const ConfigError&) {
        return false;
    }
}

time_t dnsbl_keep_seconds(DnsblOutcome outcome) {
    return outcome == DnsblOutcome::TRANSIENT ? DNSBL_KEEP_TRANSIENT : DNSBL_KEEP_ANSWER;
}

bool dnsbl_cache_fresh(DnsblOutcome outcome, time_t stored, time_t now) {
    // An address stored at 1000 is used up to 1359 and is stale at 1360; a failed lookup stored
    // then is stale at 1010.
    return now >= stored && now - stored < dnsbl_keep_seconds(outcome);
}
