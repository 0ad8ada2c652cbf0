// The directory-name cache table, guarded by GLOBAL_T::dn_cache_lock: made
// empty at start-up; nothing stores users' DNs or LDAP profiles in it.
#ifndef QUORVANEL_LDAP_PROFILE_H
#define QUORVANEL_LDAP_PROFILE_H

struct DN_CACHE_ENTRY;

struct DN_CACHE_TABLE {
    unsigned size;             // number of buckets
    DN_CACHE_ENTRY** buckets;  // chain heads, NULL when empty
};

// A table of n empty buckets (at least one).
DN_CACHE_TABLE* dn_cache_create(unsigned n);

#endif
