// The password cache of Basic authentication: which user and password pairs
// were lately accepted or refused, so that repeated credentials do not reach
// PAM or the directory each time. Guarded by GLOBAL_T::password_cache_lock.
#ifndef QUORVANEL_PASSWORD_CACHE_H
#define QUORVANEL_PASSWORD_CACHE_H
#include <cstddef>
#include <cstdint>
#include <string>

// Bytes of the password digest and of the per-process key it is made with.
constexpr size_t PASSWORD_DIGEST_SIZE = 32;
// The table holds at most this many entries per chain, and never fewer than
// PASSWORD_CACHE_MIN_ENTRIES in all, so a flood of guesses cannot grow it
// without end; the oldest entry goes first.
constexpr size_t PASSWORD_CACHE_ENTRIES_PER_CHAIN = 4;
constexpr size_t PASSWORD_CACHE_MIN_ENTRIES = 64;

// One remembered pair. The password is kept only as a keyed digest, so a
// memory dump or core file does not give it away.
struct PASSWORD_CACHE_ENTRY {
    PASSWORD_CACHE_ENTRY* next = nullptr;  // next of the chain
    uint32_t stored = 0;                   // seconds since the epoch
    std::string user;
    unsigned char digest[PASSWORD_DIGEST_SIZE] = {};  // HMAC-SHA-256 of the password
    int result = 0;                                   // 1 accepted, 2 refused
    PASSWORD_CACHE_ENTRY* older = nullptr;            // insertion order, for the bound
    PASSWORD_CACHE_ENTRY* newer = nullptr;
};

struct PASSWORD_CACHE_TABLE {
    int size;                        // number of chains
    PASSWORD_CACHE_ENTRY** buckets;  // chain heads, NULL when empty
    size_t count;                    // entries held
    size_t limit;                    // entries held at most
    PASSWORD_CACHE_ENTRY* oldest;    // first inserted of those held
    PASSWORD_CACHE_ENTRY* newest;
    unsigned char key[PASSWORD_DIGEST_SIZE];  // random, made with the table
};

// A table of n empty chains (at least one) with a fresh digest key.
PASSWORD_CACHE_TABLE* password_cache_create(int n);
// Frees the table and its entries (tests; the daemon keeps its table).
void password_cache_destroy(PASSWORD_CACHE_TABLE* table);

// The chain of a user among n: 0 for the empty user.
unsigned password_cache_key(int n, const char* user);

// Table operations; the caller holds the lock (read for search, write for the
// rest). A NULL table is a broken invariant and stops the process.
PASSWORD_CACHE_ENTRY* password_cache_search(PASSWORD_CACHE_TABLE* table, const char* user, const char* password);
PASSWORD_CACHE_ENTRY* password_cache_insert(PASSWORD_CACHE_TABLE* table, const char* user, const char* password,
                                            int result);
void password_cache_purge(PASSWORD_CACHE_TABLE* table, const char* user, const char* password);
int password_cache_user_remove(PASSWORD_CACHE_TABLE* table, const char* user);
int password_cache_expire(PASSWORD_CACHE_TABLE* table, unsigned int age);
// The expiry as seen at the time now: removes the entries stored at or before
// now - age; their number.
int password_cache_expire_at(PASSWORD_CACHE_TABLE* table, unsigned int age, uint32_t now);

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
