// The directory-name cache: the empty table, made at start-up.
#include "ldap_profile.h"
#include "fatal.h"
#include <cstdlib>

DN_CACHE_TABLE* dn_cache_create(unsigned n) {
    if (n < 1) n = 1;
    auto* table = static_cast<DN_CACHE_TABLE*>(calloc(1, sizeof(DN_CACHE_TABLE)));
    if (!table) FATAL_ALLOC("dn_cache_create", (unsigned)sizeof(DN_CACHE_TABLE));
    table->buckets = static_cast<DN_CACHE_ENTRY**>(calloc(n, sizeof(DN_CACHE_ENTRY*)));
    if (!table->buckets) FATAL_ALLOC("dn_cache_create", (unsigned)(n * sizeof(DN_CACHE_ENTRY*)));
    table->size = n;
    return table;
}

void set_connection_dn(const char*, CONNECTION_T*) {}

void update_dn_cache(const char*, const char*, const char*) {}
