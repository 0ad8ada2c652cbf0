// The password cache: chains of user and password-digest pairs keyed by the
// user, bounded in size, aged out by a timer; and the front that the access
// check calls, which takes the table's lock.
#include "password_cache.h"
#include "fatal.h"
#include "global.h"
#include "settings.h"
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <shared_mutex>

namespace {

// Answers repeated logins from memory by matching the user name and an HMAC of the password. Each
// entry is held in two structures at once: the hash chain of its user, which lookups walk, and a
// doubly linked list in insertion order, which decides what goes when the table is full;
// entry_remove takes it out of both. The front functions fetch the table from global, take the
// lock, shared for a lookup and exclusive for a change, and then call the table operations, which
// take no lock themselves.
struct PasswordDigest {
    unsigned char bytes[PASSWORD_DIGEST_SIZE];
};

// Only the password goes into the digest, so two users with the same password have equal digests
// in one table, and callers must compare the user name as well. The password must not be null,
// since strlen reads it; the callers return before this on null.
PasswordDigest password_digest(const PASSWORD_CACHE_TABLE* table, const char* password) {
    PasswordDigest digest{};
    unsigned int length = sizeof digest.bytes;
    if (!HMAC(EVP_sha256(), table->key, sizeof table->key, reinterpret_cast<const unsigned char*>(password),
              strlen(password), digest.bytes, &length))
        FATAL_ASSERT_MSG("password_digest");
    return digest;
}

// Constant time, so the time of a refusal says nothing about how close a
// guess came.
bool digest_equal(const PASSWORD_CACHE_ENTRY* entry, const PasswordDigest& digest) {
    return CRYPTO_memcmp(entry->digest, digest.bytes, sizeof digest.bytes) == 0;
}

// Hands back the address of the chain head, not the head itself, so a caller can unlink the first
// entry in the same way as a later one.
PASSWORD_CACHE_ENTRY** chain_of(PASSWORD_CACHE_TABLE* table, const char* user) {
    return &table->buckets[password_cache_key(table->size, user)];
}

// The entry's newer must still be null, as it is in a fresh entry, because it is not set here. In
// an empty list the entry becomes both oldest and newest.
void age_list_append(PASSWORD_CACHE_TABLE* table, PASSWORD_CACHE_ENTRY* entry) {
    entry->older = table->newest;
    if (table->newest) table->newest->newer = entry;
    else table->oldest = entry;
    table->newest = entry;
}

// A missing neighbour means the entry lies at that end, so the table's own pointer moves instead.
// Removing the sole entry leaves oldest and newest null.
void age_list_unlink(PASSWORD_CACHE_TABLE* table, PASSWORD_CACHE_ENTRY* entry) {
    if (entry->older) entry->older->newer = entry->newer;
    else table->oldest = entry->newer;
    if (entry->newer) entry->newer->older = entry->older;
    else table->newest = entry->older;
}

// Unlinks the entry that *link points to from its chain and the age list and
// frees it; *link then holds the next of the chain.
void entry_remove(PASSWORD_CACHE_TABLE* table, PASSWORD_CACHE_ENTRY** link) {
    PASSWORD_CACHE_ENTRY* entry = *link;
    *link = entry->next;
    age_list_unlink(table, entry);
    table->count--;
    delete entry;
}

// The age list gives the entry but not the link that points to it, so the user's chain is walked
// to find that link. The table must hold at least one entry.
void oldest_remove(PASSWORD_CACHE_TABLE* table) {
    PASSWORD_CACHE_ENTRY* oldest = table->oldest;
    for (PASSWORD_CACHE_ENTRY** link = chain_of(table, oldest->user.c_str()); *link; link = &(*link)->next) {
        if (*link == oldest) return entry_remove(table, link);
    }
    FATAL_ASSERT_MSG("oldest_remove");  // every held entry lies in its user's chain
}

// Ten chains give 40, which is raised to 64; 101 chains give 404.
size_t entry_limit(int chains) {
    size_t limit = (size_t)chains * PASSWORD_CACHE_ENTRIES_PER_CHAIN;
    return limit < PASSWORD_CACHE_MIN_ENTRIES ? PASSWORD_CACHE_MIN_ENTRIES : limit;
}

uint32_t clock_now() { return (uint32_t)time(nullptr); }

PASSWORD_CACHE_TABLE* table_of_process() { return global ? global->password_cache : nullptr; }

}  // namespace

PASSWORD_CACHE_TABLE* password_cache_create(int n) {
    if (n < 1) n = 1;  // a table without chains could not place any key
    // Zeroed memory makes count 0 and both ends of the age list null. The table has only plain
    // members, so calloc and free will do; entries hold a std::string and need new and delete.
    auto* table = static_cast<PASSWORD_CACHE_TABLE*>(calloc(1, sizeof(PASSWORD_CACHE_TABLE)));
    if (!table) FATAL_ALLOC("password_cache_create", (unsigned)sizeof(PASSWORD_CACHE_TABLE));
    table->buckets = static_cast<PASSWORD_CACHE_ENTRY**>(calloc((size_t)n, sizeof(PASSWORD_CACHE_ENTRY*)));
    if (!table->buckets) FATAL_ALLOC("password_cache_create", (unsigned)(n * sizeof(PASSWORD_CACHE_ENTRY*)));
    table->size = n;
    table->limit = entry_limit(n);
    // Without a secret key the digests could be matched against a word list.
    if (RAND_bytes(table->key, sizeof table->key) != 1) FATAL_ASSERT_MSG("password_cache_create");
    return table;
}

void password_cache_destroy(PASSWORD_CACHE_TABLE* table) {
    if (!table) return;
    while (table->oldest) oldest_remove(table);
    // The buckets must outlive the entries, since oldest_remove walks them to find each one.
    free(table->buckets);
    OPENSSL_cleanse(table->key, sizeof table->key);
    free(table);
}

// The letter "a" (97) adds 1940 + 24 + 6 = 1970 plus password_cachesize. That setting must
// therefore not change while entries are held: a lookup could then pick another chain, and
// oldest_remove could miss its entry and stop the process.
unsigned password_cache_key(int n, const char* user) {
    uint32_t sum = 0;
    for (const char* p = user; *p; p++) {
        // Bytes above 127 become negative here even on platforms where plain char is unsigned, so
        // the chain does not depend on the platform.
        const int c = (signed char)*p;
        sum += (uint32_t)(password_cachesize + 20 * c + (c >> 2) + (c >> 4));
    }
    return n > 0 ? sum % (unsigned)n : 0;
}

// The entry returned still belongs to the table, so it may be used only while the caller holds the
// lock.
PASSWORD_CACHE_ENTRY* password_cache_search(PASSWORD_CACHE_TABLE* table, const char* user, const char* password) {
    if (!table) FATAL_ASSERT_MSG("password_cache_search");
    if (!user || !password) return nullptr;
    const PasswordDigest digest = password_digest(table, password);
    for (PASSWORD_CACHE_ENTRY* entry = *chain_of(table, user); entry; entry = entry->next) {
        if (entry->user == user && digest_equal(entry, digest)) return entry;
    }
    return nullptr;
}

// Does not look for an earlier entry of the pair. A second one would stand behind the first in the
// chain and search would go on returning the first, so purge the pair beforehand. Room is made
// before the new entry is added, which keeps count within limit.
PASSWORD_CACHE_ENTRY* password_cache_insert(PASSWORD_CACHE_TABLE* table, const char* user, const char* password,
                                            int result) {
    if (!table) FATAL_ASSERT_MSG("password_cache_insert");
    if (!user || !password) return nullptr;
    while (table->count >= table->limit && table->oldest) oldest_remove(table);
    auto* entry = new PASSWORD_CACHE_ENTRY;
    entry->stored = clock_now();
    entry->user = user;
    const PasswordDigest digest = password_digest(table, password);
    memcpy(entry->digest, digest.bytes, sizeof entry->digest);
    entry->result = result;
    PASSWORD_CACHE_ENTRY** link = chain_of(table, user);
    while (*link) link = &(*link)->next;
    *link = entry;
    age_list_append(table, entry);
    table->count++;
    return entry;
}

void password_cache_purge(PASSWORD_CACHE_TABLE* table, const char* user, const char* password) {
    if (!table) FATAL_ASSERT_MSG("password_cache_purge");
    if (!user || !password) return;
    const PasswordDigest digest = password_digest(table, password);
    for (PASSWORD_CACHE_ENTRY** link = chain_of(table, user); *link; link = &(*link)->next) {
        if ((*link)->user == user && digest_equal(*link, digest)) return entry_remove(table, link);
    }
}

int password_cache_user_remove(PASSWORD_CACHE_TABLE* table, const char* user) {
    if (!table) FATAL_ASSERT_MSG("password_cache_user_remove");
    if (!user) return 0;
    int removed = 0;
    for (PASSWORD_CACHE_ENTRY** link = chain_of(table, user); *link;) {
        if ((*link)->user != user) {
            link = &(*link)->next;
            continue;
        }
        // The link is not advanced here: entry_remove has already put the following entry into it,
        // and a further step would skip that one.
        entry_remove(table, link);
        removed++;
    }
    return removed;
}

int password_cache_expire_at(PASSWORD_CACHE_TABLE* table, unsigned int age, uint32_t now) {
    if (!table) FATAL_ASSERT_MSG("password_cache_expire");
    // An age longer than the clock has run would wrap to a cut-off in the
    // future and drop every entry: nothing is that old.
    if (age > now) return 0;
    const uint32_t cutoff = now - age;
    int removed = 0;
    // The age list could not be used to stop early: it follows insertion, while
    // update_password_cache may set stored to an earlier time.
    for (int chain = 0; chain < table->size; chain++) {
        for (PASSWORD_CACHE_ENTRY** link = &table->buckets[chain]; *link;) {
            // With now at 1000 and an age of 300 the cut-off is 700: an entry stored at 700 goes,
            // one stored at 701 stays.
            if ((*link)->stored > cutoff) {
                link = &(*link)->next;
                continue;
            }
            entry_remove(table, link);
            removed++;
        }
    }
    return removed;
}

int password_cache_expire(PASSWORD_CACHE_TABLE* table, unsigned int age) {
    if (!table) FATAL_ASSERT_MSG("password_cache_expire");
    return password_cache_expire_at(table, age, clock_now());
}

int check_password_cache(const char* user, const char* password) {
    PASSWORD_CACHE_TABLE* table = table_of_process();
    if (!table) return 0;
    std::shared_lock<std::shared_mutex> guard(global->password_cache_lock);
    const PASSWORD_CACHE_ENTRY* entry = password_cache_search(table, user, password);
    // The result is copied while the shared lock is held; once it is released, another thread may
    // delete the entry.
    return entry ? entry->result : 0;
}

void update_password_cache(const char* user, const char* password, int result) {
    PASSWORD_CACHE_TABLE* table = table_of_process();
    if (!table) return;
    const uint32_t now = clock_now();  // the time of the answer, not of getting the lock
    std::unique_lock<std::shared_mutex> guard(global->password_cache_lock);
    // Purge and insert share one exclusive hold of the lock, so no other thread can find the pair
    // missing in between or add it twice.
    password_cache_purge(table, user, password);
    PASSWORD_CACHE_ENTRY* entry = password_cache_insert(table, user, password, result);
    // Insert took the time after the wait for the lock; putting back the earlier one keeps that
    // wait from lengthening the entry's life. There is no entry when user or password is null.
    if (entry) entry->stored = now;
}

int password_cache_flush_user(const char* user) {
    PASSWORD_CACHE_TABLE* table = table_of_process();
    if (!table) return -1;
    std::unique_lock<std::shared_mutex> guard(global->password_cache_lock);
    return password_cache_user_remove(table, user);
}

void password_cache_clean(void*) {
    PASSWORD_CACHE_TABLE* table = table_of_process();
    if (!table) return;
    std::unique_lock<std::shared_mutex> guard(global->password_cache_lock);
    password_cache_expire(table, (unsigned)password_cachexpire);
}
