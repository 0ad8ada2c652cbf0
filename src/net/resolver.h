// Name lookups with one deadline each, whatever the transport: the system's
// resolver files (resolv.conf, nsswitch.conf, hosts) read through c-ares,
// whose sockets this thread polls itself, so that an answer truncated over
// UDP and a TCP exchange that then stalls end at the same deadline as a
// name nobody answers. A lookup may watch a client's descriptor and ends as
// soon as that client hangs up.
#ifndef QUORVANEL_RESOLVER_H
#define QUORVANEL_RESOLVER_H
#include <netinet/in.h>
#include <string>
#include <vector>

// Longest one lookup may take, whatever the resolver file says: three name
// servers tried twice for 5 s, the longest a lookup over UDP alone takes
// with the system resolver's defaults.
constexpr int DNS_LOOKUP_MAX_MS = 30000;
// The per-try timeout assumed when the configuration gives none.
constexpr int DNS_TRY_DEFAULT_MS = 5000;

// What one lookup gave.
enum class DnsResult {
    FOUND,      // an answer
    NOT_FOUND,  // the name does not exist or has no record of the type asked
    FAILED,     // no usable answer: time-out, server failure, broken exchange
    ABANDONED,  // the watched client hung up first
};

// The milliseconds a lookup may take: each name server's tries at the
// per-try timeout, as the resolver file sets them (what the system resolver
// spends on a name nobody answers), at most DNS_LOOKUP_MAX_MS.
int dns_lookup_budget_ms(int try_timeout_ms, int tries, int servers);

// The outcome a c-ares status stands for.
DnsResult dns_result_of(int ares_status);

// The first IPv4 address of a name, from the hosts file and DNS in the
// order of nsswitch.conf's "hosts:" line (c-ares follows only its "files"
// and "dns" sources: no mdns, no myhostname), with the resolver file's
// search domains for a relative name (a final dot makes it absolute).
// watch_fd: a client's descriptor whose hang-up ends the lookup, or -1.
DnsResult dns_resolve_ipv4(const std::string& name, in_addr* address, int watch_fd = -1);

// The whole DNS answer for a query of class IN and the given type for the
// name as it stands (no search domain is tried), asked of DNS alone. FOUND only for an answer
// that holds records.
DnsResult dns_query(const std::string& name, int type, std::vector<unsigned char>* answer, int watch_fd = -1);

#endif
