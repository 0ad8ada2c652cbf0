// The DNS block list's own cache of lookups, kept apart from the shared DNS
// cache so that "not found", the usual answer of a block-list zone, is kept
// as long as an address while a failed lookup is soon asked again.
#ifndef QUORVANEL_DNSBL_CACHE_H
#define QUORVANEL_DNSBL_CACHE_H
#include "dnsbl_query.h"
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

struct DnsblAnswer {
    DnsblOutcome outcome = DnsblOutcome::NOT_FOUND;
    std::string address;  // dotted, for ADDRESS
};

class DnsblCache {
public:
    // Most names kept; a full cache first drops its stale entries, then all.
    static constexpr size_t CAPACITY = 8192;

    // The fresh answer stored for the name (case-blind), or nothing.
    std::optional<DnsblAnswer> find(const std::string& name, time_t now);
    void store(const std::string& name, const DnsblAnswer& answer, time_t now);
    size_t size();

private:
    struct Entry {
        DnsblAnswer answer;
        time_t stored;
    };
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;  // guarded by mutex
};

#endif
