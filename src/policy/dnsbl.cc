// The DNS block list: the section, its lookups through its own cache, and
// the block with the template and access-log record of a refusal.
#include "dnsbl.h"
#include "connection.h"
#include "header.h"
#include "interface_test.h"
#include "log.h"
#include "processors.h"
#include "templates.h"
#include <arpa/inet.h>
#include <netdb.h>
#include <shared_mutex>
#include <sys/socket.h>

DnsblSection* dnsbl_section = nullptr;

namespace {

const FieldSpec global_fields[] = {
    {DnsblSection::ENABLED, "enabled", FIELD_BOOL},
    {DnsblSection::TEMPLATE, "template", FIELD_STRING},
    {DnsblSection::ZONE, "zone", FIELD_STRING},
    {DnsblSection::LISTED_RANGES, "listed_ranges", FIELD_IP_RANGE_LIST},
};

// Failures other than "no such name" are the resolver's or the zone's
// trouble, not an answer about the domain.
DnsblOutcome failure_outcome(int code) {
    return code == EAI_NONAME || code == EAI_NODATA ? DnsblOutcome::NOT_FOUND : DnsblOutcome::TRANSIENT;
}

// One IPv4 lookup through the system resolver, of the absolute name: a
// search domain tried after a failure would turn a server failure into "not
// found", and a wildcard in it would answer for every domain.
DnsblAnswer resolve(const std::string& name) {
    const std::string absolute = name + ".";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int code = getaddrinfo(absolute.c_str(), nullptr, &hints, &found);
    DnsblAnswer answer;
    if (code != 0) {
        answer.outcome = failure_outcome(code);
        if (answer.outcome == DnsblOutcome::TRANSIENT)
            putlog(LOG_WARNING | LOG_DNSBL, "lookup of %s failed: %s", name.c_str(), gai_strerror(code));
        return answer;
    }
    char text[INET_ADDRSTRLEN] = "";
    const auto* address = found ? reinterpret_cast<const sockaddr_in*>(found->ai_addr) : nullptr;
    if (address && inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) {
        answer.outcome = DnsblOutcome::ADDRESS;
        answer.address = text;
    }
    freeaddrinfo(found);
    return answer;
}

void refusal_record(CONNECTION_T* connection, const std::string& address) {
    LogEntry& log = connection->log_entry;
    log.filter_name = "DNSBL";
    log.filter_reason = address;
    log.set_cachecode(TCP_DENIED);
    log.set_peercode(1);
    log.peer = "quorvanel";
    log.status = 403;
}

}  // namespace

DnsblSection::DnsblSection() : Section("dnsbl", 0) {
    layout_check(global_fields);
    enabled = &fields[ENABLED].int_value;
    template_name = &fields[TEMPLATE].text;
    zone = &fields[ZONE].text;
    listed_ranges = &fields[LISTED_RANGES].ip_ranges;
    processors.Add(dnsbl_reqcheck, reqcheck);
}

DnsblAnswer DnsblSection::lookup(const std::string& name) {
    time_t now = time(nullptr);
    if (std::optional<DnsblAnswer> cached = cache.find(name, now)) return *cached;
    DnsblAnswer answer = resolve(name);
    cache.store(name, answer, now);
    return answer;
}

int DnsblSection::check_and_block(CONNECTION_T* connection) {
    std::shared_lock<Section> guard(*this);
    if (*enabled != 1 || (connection->bypass & BYPASS_DNSBL) || zone->empty() || listed_ranges->ranges.empty())
        return 0;
    const HEADER* header = connection->header;
    if (!header || !header->host || !*header->host) return 0;
    std::optional<std::string> name = dnsbl_query_name(header->host, *zone);
    if (!name) return 0;
    DnsblAnswer answer = lookup(*name);
    if (answer.outcome != DnsblOutcome::ADDRESS || !dnsbl_listed(answer.address, *listed_ranges)) return 0;

    connection->variables.erase("FILTER");
    connection->variables.erase("REASON");
    connection->variables["FILTER"] = "DNS BlackList";
    connection->variables["DNSBL_IP"] = answer.address;
    const std::string chosen = template_name->empty() ? std::string("blocked") : *template_name;
    if (template_section) template_section->send(chosen.c_str(), connection, 200);
    refusal_record(connection, answer.address);
    std::string host = header->host;
    guard.unlock();
    putlog(LOG_DNSBL, "domain %s is blacklisted", host.c_str());
    return 1;
}

int dnsbl_reqcheck(CONNECTION_T* connection, Filebuf* unused) {
    (void)unused;
    // A request for the web interface is never looked up.
    if (!dnsbl_section || connection_for_interface(connection)) return 0;
    return dnsbl_section->check_and_block(connection);
}
