// The password cache of Basic authentication: which user and password pairs
// were lately accepted or refused, so that repeated credentials do not reach
// PAM or the directory each time. Guarded by GLOBAL_T::password_cache_lock.
#ifndef QUORVANEL_PASSWORD_CACHE_H
#define QUORVANEL_PASSWORD_CACHE_H

struct PASSWORD_CACHE_ENTRY;

struct PASSWORD_CACHE_TABLE {
    int size;                        // number of chains
    PASSWORD_CACHE_ENTRY** buckets;  // chain heads, NULL when empty
};

// A table of n empty chains (at least one).
PASSWORD_CACHE_TABLE* password_cache_create(int n);

// Front of the access check; each takes the table's lock itself.
// The cached result of a pair: 1 accepted, 2 refused, 0 not cached.
int check_password_cache(const char* user, const char* password);
// Stores the result of a pair, replacing an earlier one.
void update_password_cache(const char* user, const char* password, int result);
// Removes every entry of a user; their number, -1 without a table.
int password_cache_flush_user(const char* user);
// Timer callback: drops the entries older than password_cachexpire.
void password_cache_clean(void* unused);

#endif
