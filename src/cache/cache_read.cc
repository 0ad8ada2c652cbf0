// Reading a finished object back out of the store: copying its body into a
// buffer once the writer is done, and the test of whether a body is whole.
// Delivery to a client's socket is the proxy's (cache_delivery).
#include "cache.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include <mutex>

bool cache_body_complete(const CACHEMAP* object, uint32_t position) {
    if (object->flags & (CACHE_WRITING)) return false;
    if (position < object->size) return false;
    const HEADER* header = object->header;
    if (header && (header->hdr_flags & HDR_HAS_LENGTH))
        return position - object->header_len == header->content_length;
    return !(object->flags & CACHE_INVALID);
}

Filebuf* CacheSection::read_filebuf(CACHEMAP* object) {
    std::unique_lock<Section> guard(*this);
    if (!object) return nullptr;
    if (object->flags & CACHE_WRITING) {
        putlog(LOG_DEBUG | LOG_CACHE, "reading file while being written");
        while (object->flags & CACHE_WRITING) cond_wait(&object->cond);
    }
    if (!object->map || object->size < object->header_len || !cache_body_complete(object, object->size))
        return nullptr;
    auto* buffer = new Filebuf();
    if (object->size > object->header_len)
        buffer->Add(object->map + object->header_len, object->size - object->header_len);
    return buffer;
}
