// The URL index of the object cache: 104729 chains of doubly linked nodes,
// keyed by the exact URL text. The caller holds the cache lock.
#include "cache.h"
#include "fatal.h"
#include "hash.h"
#include "log.h"
#include <cstdlib>
#include <cstring>

// Only reads the chain, so open_hit_shared can call it under the shared gate; reordering nodes on
// a hit would race with other readers.
CACHEMAP* CacheSection::hash_find(const char* url) {
    if (!url) return nullptr;
    for (IndexNode* node = index[hash_key(index_size, url)]; node; node = node->next)
        if (strcmp(node->object->url, url) == 0) return node->object;
    return nullptr;
}

// The object's URL must be set first: it picks the chain, and the node keeps only the object
// pointer.
void CacheSection::hash_add(CACHEMAP* object) {
    unsigned chain = hash_key(index_size, object->url);
    IndexNode* tail = nullptr;
    // One walk both checks for a duplicate URL and leaves `tail` at the last node, or null for an
    // empty chain.
    for (IndexNode* node = index[chain]; node; node = node->next) {
        FATAL_ASSERT(strcmp(node->object->url, object->url) != 0, "hash_add");
        tail = node;
    }
    auto* added = static_cast<IndexNode*>(calloc(1, sizeof(IndexNode)));
    if (!added) {
        putlog(LOG_ERROR, "Failed to allocate %u bytes of memory", (unsigned)sizeof(IndexNode));
        FATAL_ALLOC("hash_add", (unsigned)sizeof(IndexNode));
    }
    added->object = object;
    added->previous = tail;
    if (tail) tail->next = added;
    else index[chain] = added;
}

// Frees the node, not the object. journal_settle therefore saves node->next beforehand and frees
// the object afterwards, as its URL is still read here.
void CacheSection::hash_remove(CACHEMAP* object) {
    unsigned chain = hash_key(index_size, object->url);
    for (IndexNode* node = index[chain]; node; node = node->next) {
        if (strcmp(node->object->url, object->url) != 0) continue;
        if (node->previous) node->previous->next = node->next;
        else index[chain] = node->next;
        if (node->next) node->next->previous = node->previous;
        free(node);
        return;
    }
    putlog(LOG_ERROR | LOG_CACHE, "cachemaplist[%d]: NULL", (int)chain);
}
