// The DN cache: login name to the user's directory DN, the login's domain
// and the user's LDAP profiles (the parts of the user's DN and of its
// groups' DNs). Guarded by GLOBAL_T::dn_cache_lock; the "unlocked"
// operations need the caller to hold it (read to search, write to change).
#ifndef QUORVANEL_LDAP_PROFILE_H
#define QUORVANEL_LDAP_PROFILE_H
#include "stringlist.h"
#include <cstdint>
#include <string>

// One user as a directory search collects it.
struct groupinfo_t {
    std::string login;
    std::string udn;
    std::string domain;
    StringList profiles;
};

// One user in the cache; owned by the table.
struct DN_CACHE_ENTRY {
    DN_CACHE_ENTRY* next = nullptr;  // new entries go to the tail of the chain
    uint32_t time = 0;               // stored, seconds since the epoch
    std::string login;
    std::string dn;
    std::string domain;
    StringList profiles;
};

struct DN_CACHE_TABLE {
    unsigned size;             // number of buckets
    DN_CACHE_ENTRY** buckets;  // chain heads, NULL when empty
};

// Buckets of the process's table.
constexpr unsigned DN_CACHE_BUCKETS = 8111;

// A table of n empty buckets (at least one).
DN_CACHE_TABLE* dn_cache_create(unsigned n);
// Frees the table and its entries (tests; the daemon keeps its table).
void dn_cache_destroy(DN_CACHE_TABLE* table);

// The bucket of a text among n, over its upper-cased bytes taken as signed
// chars; 0 for an empty text.
unsigned dn_cache_key(unsigned n, const char* text);

// The entry for a login written "name@domain", "domain\name" or "name"
// (the first entry of that name, whatever its domain); none for NULL.
DN_CACHE_ENTRY* dn_cache_search_unlocked(DN_CACHE_TABLE* table, const char* login);
// The entry with the user's login and DN, both compared without case.
DN_CACHE_ENTRY* dn_cache_search_unlocked(DN_CACHE_TABLE* table, const groupinfo_t* user);
// Stores a copy of the user, replacing an entry of the same login and DN;
// none when the user or its login is missing.
DN_CACHE_ENTRY* dn_cache_insert_unlocked(DN_CACHE_TABLE* table, const groupinfo_t* user);
// Removes the first entry whose login is the whole text.
void dn_cache_purge_unlocked(DN_CACHE_TABLE* table, const char* login);
// Removes the first entry with the user's login and DN.
void dn_cache_purge_unlocked(DN_CACHE_TABLE* table, const groupinfo_t* user);
// Under the write lock, removes every entry stored at or before now - age
// (age 0 empties the table); their number.
int dn_cache_expire(DN_CACHE_TABLE* table, unsigned age);
// The same as seen at the time now, for a caller holding the write lock.
int dn_cache_expire_unlocked(DN_CACHE_TABLE* table, unsigned age, uint32_t now);

// Drops the user's entry so that its next lookup reads the directory again;
// the domain and base DN of an authentication service's answer are not used.
void update_dn_cache(const char* user, const char* domain, const char* base_dn);

struct CONNECTION_T;

// Puts the user's DN and LDAP profiles on the connection, from the cache or,
// on a miss, from a search of the directories. Always replaces what the
// connection held; -1 when directory support is off, the user is empty or
// not found, else the number of parts of the DN. Runs holding no lock.
int set_connection_dn(const char* user, CONNECTION_T* connection);

#endif
