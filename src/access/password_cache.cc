// The password cache: the empty table and its expiry timer, which takes the
// table's lock and finds nothing to drop.
#include "password_cache.h"
#include "fatal.h"
#include "global.h"
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

PASSWORD_CACHE_TABLE* password_cache_create(int n) {
    if (n < 1) n = 1;  // a table without chains could not place any key
    auto* table = static_cast<PASSWORD_CACHE_TABLE*>(calloc(1, sizeof(PASSWORD_CACHE_TABLE)));
    if (!table) FATAL_ALLOC("password_cache_create", (unsigned)sizeof(PASSWORD_CACHE_TABLE));
    table->buckets = static_cast<PASSWORD_CACHE_ENTRY**>(calloc((size_t)n, sizeof(PASSWORD_CACHE_ENTRY*)));
    if (!table->buckets) FATAL_ALLOC("password_cache_create", (unsigned)(n * sizeof(PASSWORD_CACHE_ENTRY*)));
    table->size = n;
    return table;
}

// No entries are stored, so there is nothing old to drop.
void password_cache_clean(void*) {
    if (!global || !global->password_cache) return;
    std::unique_lock<std::shared_mutex> guard(global->password_cache_lock);
}

// Placeholders until entries are stored.
int check_password_cache(const char*, const char*) { return 0; }
void update_password_cache(const char*, const char*, int) {}
int password_cache_flush_user(const char*) { return global && global->password_cache ? 0 : -1; }
