// The password cache table of Basic authentication, hash chains guarded by
// GLOBAL_T::password_cache_lock: made empty at start-up and walked by its
// expiry timer; nothing stores user and password pairs in it.
#ifndef QUORVANEL_PASSWORD_CACHE_H
#define QUORVANEL_PASSWORD_CACHE_H

struct PASSWORD_CACHE_ENTRY;

struct PASSWORD_CACHE_TABLE {
    int size;                        // number of chains
    PASSWORD_CACHE_ENTRY** buckets;  // chain heads, NULL when empty
};

// A table of n empty chains (at least one).
PASSWORD_CACHE_TABLE* password_cache_create(int n);
// Timer callback: drops the entries older than password_cachexpire.
void password_cache_clean(void* unused);

#endif
