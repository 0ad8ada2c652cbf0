// The directory-name cache table, guarded by GLOBAL_T::dn_cache_lock: made
// empty at start-up; nothing stores users' DNs or LDAP profiles in it yet.
#ifndef QUORVANEL_LDAP_PROFILE_H
#define QUORVANEL_LDAP_PROFILE_H

struct DN_CACHE_ENTRY;

struct DN_CACHE_TABLE {
    unsigned size;             // number of buckets
    DN_CACHE_ENTRY** buckets;  // chain heads, NULL when empty
};

// A table of n empty buckets (at least one).
DN_CACHE_TABLE* dn_cache_create(unsigned n);

struct CONNECTION_T;

// Puts the user's directory DN and LDAP profiles on the connection. No
// directory is configured yet, so it leaves them as they are.
void set_connection_dn(const char* user, CONNECTION_T* connection);

// Forgets the user's cached directory entry, so that the next lookup reads
// the directory again.
void update_dn_cache(const char* user, const char* domain, const char* base_dn);

#endif
