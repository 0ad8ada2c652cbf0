// The DNS block list: the section, its lookups through its own cache, and
// the block with the template and access-log record of a refusal.
#include "dnsbl.h"
#include "connection.h"
#include "header.h"
#include "interface_test.h"
#include "log.h"
#include "processors.h"
#include "resolver.h"
#include "templates.h"
#include <arpa/inet.h>
#include <optional>
#include <shared_mutex>

DnsblSection* dnsbl_section = nullptr;

namespace {

const FieldSpec global_fields[] = {
    {DnsblSection::ENABLED, "enabled", FIELD_BOOL},
    {DnsblSection::TEMPLATE, "template", FIELD_STRING},
    {DnsblSection::ZONE, "zone", FIELD_STRING},
    {DnsblSection::LISTED_RANGES, "listed_ranges", FIELD_IP_RANGE_LIST},
};

// One IPv4 lookup of the absolute name: a search domain tried after a
// failure would turn a server failure into "not found", and a wildcard in
// it would answer for every domain. Nothing when the client left first.
std::optional<DnsblAnswer> resolve(const std::string& name, int watch_fd) {
    in_addr address{};
    DnsResult result = dns_resolve_ipv4(name + ".", &address, watch_fd);
    DnsblAnswer answer;
    switch (result) {
    case DnsResult::ABANDONED:
        putlog(LOG_DNSBL, "lookup of %s dropped: its client left", name.c_str());
        return std::nullopt;
    case DnsResult::NOT_FOUND: answer.outcome = DnsblOutcome::NOT_FOUND; break;
    case DnsResult::FAILED:
        // A time-out or a broken exchange says nothing about the domain.
        answer.outcome = DnsblOutcome::TRANSIENT;
        putlog(LOG_WARNING | LOG_DNSBL, "lookup of %s failed: no usable answer", name.c_str());
        break;
    case DnsResult::FOUND: {
        char text[INET_ADDRSTRLEN] = "";
        if (inet_ntop(AF_INET, &address, text, sizeof text)) {
            answer.outcome = DnsblOutcome::ADDRESS;
            answer.address = text;
        }
        break;
    }
    }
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

// The block page's template: the configured one, else "blocked".
std::string block_template(const std::string& configured) { return configured.empty() ? "blocked" : configured; }

// Whether the zone's answer names a listed address.
bool listed(const DnsblAnswer& answer, const IpRangeList& ranges) {
    return answer.outcome == DnsblOutcome::ADDRESS && dnsbl_listed(answer.address, ranges);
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

int DnsblSection::check_and_block(CONNECTION_T* connection) {
    const HEADER* header = connection->header;
    if (!header || !header->host || !*header->host) return 0;
    std::optional<DnsblAnswer> answer;
    std::string chosen;
    {
        std::shared_lock<Section> guard(*this);
        if (*enabled != 1 || (connection->bypass & BYPASS_DNSBL) || zone->empty() || listed_ranges->ranges.empty())
            return 0;
        const std::optional<std::string> name = dnsbl_query_name(header->host, *zone);
        if (!name) return 0;
        const time_t now = time(nullptr);
        answer = cache.find(*name, now);
        if (answer) {
            if (!listed(*answer, *listed_ranges)) return 0;
            chosen = block_template(*template_name);
        } else {
            // The zone may take as long as the lookup's deadline to answer,
            // and a configuration change must not wait for it: the settings
            // this request is decided by are copied out first.
            const IpRangeList ranges = *listed_ranges;
            chosen = block_template(*template_name);
            guard.unlock();
            answer = resolve(*name, connection_watch_fd(connection));
            if (!answer) return 0;
            cache.store(*name, *answer, now);
            if (!listed(*answer, ranges)) return 0;
        }
    }

    connection->variables.erase("FILTER");
    connection->variables.erase("REASON");
    connection->variables["FILTER"] = "DNS BlackList";
    connection->variables["DNSBL_IP"] = answer->address;
    if (template_section) template_section->send(chosen.c_str(), connection, 200);
    refusal_record(connection, answer->address);
    putlog(LOG_DNSBL, "domain %s is blacklisted", header->host);
    return 1;
}

int dnsbl_reqcheck(CONNECTION_T* connection, Filebuf* unused) {
    (void)unused;
    // A request for the web interface is never looked up.
    if (!dnsbl_section || connection_for_interface(connection)) return 0;
    return dnsbl_section->check_and_block(connection);
}
