// The "dnsbl" section: refuses a request whose domain a DNS block-list zone
// names with an answer in the listed ranges, at stage reqcheck, after the
// URL filter and before the cache lookup.
#ifndef QUORVANEL_DNSBL_H
#define QUORVANEL_DNSBL_H
#include "dnsbl_cache.h"
#include "ranges.h"
#include "section.h"
#include <string>

struct CONNECTION_T;
class Filebuf;

class DnsblSection : public Section {
public:
    enum Global { ENABLED, TEMPLATE, ZONE, LISTED_RANGES };

    // Registers dnsbl_reqcheck at stage reqcheck.
    DnsblSection();
    // No rules to rebuild: the global fields are read in place.
    void update() override {}

    // 1 when the request was refused and the block page sent, else 0.
    int check_and_block(CONNECTION_T* connection);

private:
    const int* enabled;  // global fields, read in place under the section's lock
    const std::string* template_name;
    const std::string* zone;
    const IpRangeList* listed_ranges;
    DnsblCache cache;
};

extern DnsblSection* dnsbl_section;

// The processor of stage reqcheck.
int dnsbl_reqcheck(CONNECTION_T* connection, Filebuf* unused);

#endif
