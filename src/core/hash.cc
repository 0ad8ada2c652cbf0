// Chained hash table with text keys: insertion, case-blind lookup within a
// bucket, purge, expiry by age and destruction.
#include "hash.h"
#include "fatal.h"
#include "mem.h"
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

unsigned hash_key(unsigned n, const char* key) {
    // A zero bucket count has no valid index; 0 keeps callers in bounds.
    if (n == 0 || key == nullptr || *key == 0) return 0;
    uint32_t sum = 0;
    for (const char* p = key; *p; ++p) {
        int32_t c = static_cast<signed char>(*p);
        // Arithmetic shifts on the signed byte, written as divisions rounding
        // towards minus infinity so the result does not depend on the compiler.
        int32_t q4 = c >= 0 ? c / 4 : -((-c + 3) / 4);
        int32_t q16 = c >= 0 ? c / 16 : -((-c + 15) / 16);
        sum += static_cast<uint32_t>(c * 20 + q4 + q16 + 8111);
    }
    return sum % n;
}

HASH_TABLE* hash_create(int size) {
    FATAL_ASSERT(size > 0, "hash_create");
    auto* table = static_cast<HASH_TABLE*>(xmalloc(sizeof(HASH_TABLE)));
    if (!table) FATAL_ALLOC("hash_create", 8);
    table->size = size;
    table->count = 0;
    size_t bytes = sizeof(HASH_ENTRY*) * static_cast<size_t>(size);
    table->buckets = bytes <= UINT32_MAX ? static_cast<HASH_ENTRY**>(xmalloc(static_cast<unsigned>(bytes))) : nullptr;
    if (!table->buckets) FATAL_ALLOC("hash_create", 4u * static_cast<unsigned>(size));
    return table;
}

HASH_ENTRY* hash_search(HASH_TABLE* table, const char* key) {
    FATAL_ASSERT(table, "hash_search");
    if (!key) return nullptr;
    for (HASH_ENTRY* e = table->buckets[hash_key(table->size, key)]; e; e = e->next)
        if (strcasecmp(e->key, key) == 0) return e;
    return nullptr;
}

HASH_ENTRY* hash_insert(HASH_TABLE* table, const char* key, void* value) {
    FATAL_ASSERT(table, "hash_insert");
    if (!key) return nullptr;
    if (HASH_ENTRY* found = hash_search(table, key)) {
        FATAL_ASSERT(value, "hash_insert");
        free(value);
        return found;
    }
    auto* entry = static_cast<HASH_ENTRY*>(xmalloc(sizeof(HASH_ENTRY)));
    char* copy = xstrdup(key);
    if (!entry || !copy) FATAL_ALLOC("hash_insert", sizeof(HASH_ENTRY));
    entry->next = nullptr;
    entry->stamp = 0;
    entry->key = copy;
    entry->value = value;
    HASH_ENTRY** link = &table->buckets[hash_key(table->size, key)];
    while (*link) link = &(*link)->next;
    *link = entry;
    ++table->count;
    return entry;
}

namespace {

// Frees an entry already unlinked from its chain; function names the caller
// for the assertion on a broken entry.
void hash_entry_free(HASH_ENTRY* entry, const char* function) {
    FATAL_ASSERT(entry->key && entry->value, function);
    free(entry->key);
    free(entry->value);
    free(entry);
}

}  // namespace

void hash_purge(HASH_TABLE* table, const char* key) {
    FATAL_ASSERT(table, "hash_purge");
    if (!key) return;
    for (HASH_ENTRY** link = &table->buckets[hash_key(table->size, key)]; *link; link = &(*link)->next) {
        HASH_ENTRY* entry = *link;
        if (strcasecmp(entry->key, key) != 0) continue;
        *link = entry->next;
        hash_entry_free(entry, "hash_purge");
        --table->count;
        return;
    }
}

int hash_expire(HASH_TABLE* table, unsigned age) {
    FATAL_ASSERT(table, "hash_expire");
    // Unsigned arithmetic on purpose: an age beyond the current time wraps
    // and expires everything.
    const unsigned long limit = static_cast<unsigned long>(time(nullptr)) - age;
    int removed = 0;
    for (int i = 0; i < table->size; ++i) {
        HASH_ENTRY** link = &table->buckets[i];
        while (*link) {
            HASH_ENTRY* entry = *link;
            if (static_cast<unsigned long>(entry->stamp) > limit) {
                link = &entry->next;
                continue;
            }
            *link = entry->next;
            hash_entry_free(entry, "hash_expire");
            ++removed;
            --table->count;
        }
    }
    return removed;
}

void hash_destroy(HASH_TABLE* table) {
    FATAL_ASSERT(table, "hash_destroy");
    for (int i = 0; i < table->size; ++i) {
        HASH_ENTRY* entry = table->buckets[i];
        while (entry) {
            HASH_ENTRY* next = entry->next;
            hash_entry_free(entry, "hash_destroy");
            entry = next;
        }
    }
    free(table->buckets);
    free(table);
}
