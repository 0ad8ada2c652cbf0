// The DNS block list's decisions over plain data: which name to look up for
// a request's host, whether an answer means listed, and how long an answer
// stays in the block list's own cache. No locks, no sockets.
#ifndef QUORVANEL_DNSBL_QUERY_H
#define QUORVANEL_DNSBL_QUERY_H
#include "ranges.h"
#include <ctime>
#include <optional>
#include <string>

// Longest query name the block list asks for.
constexpr size_t DNSBL_QUERY_MAX = 1022;

// True for a host that is an address rather than a name (any IPv4 form the
// resolver would take as an address, or an IPv6 literal with or without
// brackets): looking such a host up in a zone means nothing.
bool dnsbl_host_is_address(const std::string& host);

// The host's last two labels (the whole host when it has fewer), after
// dropping trailing dots so that "listed.example." is the listed domain. A
// dot in the first position is not a label boundary.
std::string dnsbl_domain(const std::string& host);

// "<domain>.<zone>" without a final dot, or nothing when no lookup should
// be made: an empty host or zone, an address literal, or a name longer than
// DNSBL_QUERY_MAX. The lookup asks for it as an absolute name, so that no
// search domain of the machine is tried after it.
std::optional<std::string> dnsbl_query_name(const std::string& host, const std::string& zone);

// True when the dotted answer lies in the listed ranges. An empty list, or
// an answer the ranges cannot be compared with, is not listed.
bool dnsbl_listed(const std::string& address, const IpRangeList& ranges);

// What one lookup of a query name gave.
enum class DnsblOutcome {
    ADDRESS,    // an IPv4 answer
    NOT_FOUND,  // the zone does not name the domain: the normal answer
    TRANSIENT,  // the lookup failed (server failure, time-out): ask again soon
};

// Seconds a lookup outcome is kept in the block list's cache.
constexpr time_t DNSBL_KEEP_ANSWER = 360;
constexpr time_t DNSBL_KEEP_TRANSIENT = 10;
time_t dnsbl_keep_seconds(DnsblOutcome outcome);

// True while an outcome stored at `stored` may still be used at `now`; a
// clock that went backwards makes it stale.
bool dnsbl_cache_fresh(DnsblOutcome outcome, time_t stored, time_t now);

#endif
