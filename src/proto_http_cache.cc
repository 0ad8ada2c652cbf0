// The exchange's cache and HTML-stream calls. The cache calls are STAND-INS
// until the object cache is linked in: the cache keeps nothing (no request
// or response is cacheable, so no object is ever held here). Each body
// names the call it becomes.
#include "proto_http_cache.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "hstream.h"

bool exchange_cacheable(HEADER* header) {
    // cacheable(header)
    (void)header;
    return false;
}

char* exchange_cache_headers(CACHEMAP* object) {
    // cache_section->cachemap_headers(object)
    (void)object;
    return nullptr;
}

time_t exchange_cache_stored(CACHEMAP* object) {
    // cache_section->get_mtime(object)
    (void)object;
    return 0;
}

time_t exchange_cache_lastmod(CACHEMAP* object) {
    // object->lastmod, read under the cache lock (Section::atomic_read)
    (void)object;
    return 0;
}

std::string exchange_cache_url(CACHEMAP* object) {
    // object->url, read under the cache lock
    (void)object;
    return "-";
}

uint64_t exchange_cache_body_size(CACHEMAP* object) {
    // cache_section->get_cachemap_size(object)
    (void)object;
    return 0;
}

bool exchange_cache_stale(CACHEMAP* object) {
    // cache_section->flag_get(object) & CACHE_EXPIRED
    (void)object;
    return false;
}

bool exchange_cache_writing(CACHEMAP* object) {
    // cache_section->flag_get(object) & CACHE_WRITING
    (void)object;
    return false;
}

CACHEMAP* exchange_cache_create(CONNECTION_T* connection, const char* header_text, bool discard) {
    // cache_section->cache_open(connection, header->full_url, header_text,
    //     CACHE_WRITING | (discard ? CACHE_DISCARD | CACHE_FORCE : 0)
    //     | (!discard && prefetch ? CACHE_PREFETCHED : 0))
    (void)connection, (void)header_text, (void)discard;
    return nullptr;
}

void exchange_cache_force(CACHEMAP* object) {
    // cache_section->flag_set(object, CACHE_FORCE)
    (void)object;
}

void exchange_cache_mark_clean(CACHEMAP* object) {
    // cache_section->flag_set(object, CACHE_CLEAN)
    (void)object;
}

void exchange_cache_hold_for_client(CACHEMAP* object) {
    // cache_section->flag_set(object, CACHE_BUFFERWAIT | CACHE_PREFETCHED)
    (void)object;
}

void exchange_cache_validated(CACHEMAP* object) {
    // cache_section->validated(object)
    (void)object;
}

void exchange_cache_drop(CONNECTION_T* connection) {
    // cache_section->invalidate(connection->cachemap)
    connection->cachemap = nullptr;
    connection->flags &= ~CONN_STORING;
}

int64_t exchange_cache_send(CONNECTION_T* connection) {
    // cache_section->send(connection->cachemap, connection, SIDE_CLIENT)
    (void)connection;
    return 0;
}

Filebuf* exchange_cache_read_body(CONNECTION_T* connection) {
    // cache_section->read_filebuf(connection->cachemap)
    (void)connection;
    return new Filebuf();
}

void exchange_cache_send_status(CONNECTION_T* connection) {
    // cache_section->send_status(connection, connection->cachemap)
    (void)connection;
}

void exchange_cache_stream_feed(CONNECTION_T* connection) {
    // under cache_section->mutex_lock(): htmlstream->Add(object->map +
    // object->header_len, object->size - object->header_len)
    (void)connection;
}

void exchange_stream_add(CONNECTION_T* connection, const char* data, unsigned length) {
    if (connection->htmlstream && length > 0) connection->htmlstream->Add(data, length);
}

void exchange_stream_end(CONNECTION_T* connection) {
    if (connection->htmlstream) connection->htmlstream->Add(nullptr, 0);
}
