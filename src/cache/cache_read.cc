// Reading an object's body back out of the store into a buffer, following
// its writer, whole or up to a cap, and the test of whether a body is whole.
// Delivery to a client's socket is the proxy's (cache_delivery).
#include "cache.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Bytes copied out of an object under the lock at a time.
constexpr uint64_t READ_PIECE = 65536;

}  // namespace

bool cache_body_complete(const CACHEMAP* object, uint32_t position) {
    if (object->flags & (CACHE_WRITING)) return false;
    if (position < object->size) return false;
    const HEADER* header = object->header;
    if (header && (header->hdr_flags & HDR_HAS_LENGTH))
        return position - object->header_len == header->content_length;
    return !(object->flags & CACHE_INVALID);
}

Filebuf* CacheSection::read_filebuf(CACHEMAP* object) {
    std::unique_ptr<Filebuf> buffer(new Filebuf());
    if (read_filebuf_upto(object, UINT64_MAX, 0, buffer.get()) != BodyRead::WHOLE) return nullptr;
    return buffer.release();
}

CacheSection::BodyRead CacheSection::read_filebuf_upto(CACHEMAP* object, uint64_t cap, int patience, Filebuf* out) {
    std::unique_lock<Section> guard(*this);
    if (!object) return BodyRead::FAILED;
    if (object->flags & CACHE_WRITING) putlog(LOG_DEBUG | LOG_CACHE, "reading file while being written");
    // Copied out under the lock a piece at a time (a resize may move the
    // mapping once the lock is let go) and added to the buffer without it.
    std::vector<char> piece;
    uint64_t taken = 0;
    for (;;) {
        uint64_t body = object->map && object->size > object->header_len ? object->size - object->header_len : 0;
        if (taken < body && taken < cap) {
            uint64_t n = std::min<uint64_t>({body - taken, cap - taken, READ_PIECE});
            const char* from = object->map + object->header_len + taken;
            piece.assign(from, from + n);
            guard.unlock();
            out->Add(piece.data(), unsigned(n));
            guard.lock();
            taken += n;
            continue;
        }
        if (body > cap) return BodyRead::PAST_CAP;
        if (!(object->flags & CACHE_WRITING))
            return object->map && cache_body_complete(object, object->size) ? BodyRead::WHOLE : BodyRead::FAILED;
        if (!writer_waited(object, patience)) {
            putlog(LOG_ERROR | LOG_CACHE, "writer stalled while reading: %s", object->url);
            return BodyRead::FAILED;
        }
    }
}

bool CacheSection::writer_waited(CACHEMAP* object, int patience) {
    uint32_t before = object->size;
    if (patience <= 0) {
        while ((object->flags & CACHE_WRITING) && object->size == before) cond_wait(&object->cond);
        return true;
    }
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += patience;
    int waited = 0;
    while ((object->flags & CACHE_WRITING) && object->size == before && waited != ETIMEDOUT)
        waited = cond_timedwait(&object->cond, &deadline);
    return !(waited == ETIMEDOUT && object->size == before && (object->flags & CACHE_WRITING));
}
