// Chained hash table with text keys and heap values (DNS cache, HTML tag
// callbacks), and the key function the object cache and disk stores share.
// No lock inside: the owner guards a shared table, lookups included.
#ifndef QUORVANEL_HASH_H
#define QUORVANEL_HASH_H
#include <ctime>

struct HASH_ENTRY {
    HASH_ENTRY* next;  // next entry of the same chain
    time_t stamp;      // set by the owner after insertion; hash_expire compares it
    char* key;         // the table's own copy
    void* value;       // heap block handed over at insertion; freed with the entry
};

struct HASH_TABLE {
    int size;             // bucket count, fixed for the table's life
    HASH_ENTRY** buckets; // first entry of each chain, in insertion order
    int count;            // entries held, so owners can bound the table
};

// Bucket of a key among n; the bucket comes from the key's exact bytes.
unsigned hash_key(unsigned n, const char* key);
HASH_TABLE* hash_create(int size);
// The entry holding key; an existing entry keeps its value and the offered
// one is freed. NULL for a NULL key.
HASH_ENTRY* hash_insert(HASH_TABLE* table, const char* key, void* value);
// Keys compare without case, but only within the key's bucket: owners keep
// their keys in one case.
HASH_ENTRY* hash_search(HASH_TABLE* table, const char* key);
void hash_purge(HASH_TABLE* table, const char* key);
// Removes every entry not stamped within the last age seconds; the count.
int hash_expire(HASH_TABLE* table, unsigned age);
void hash_destroy(HASH_TABLE* table);

#endif
