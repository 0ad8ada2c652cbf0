// The exchange's cache and HTML-stream calls, one small function per use so
// the exchange itself reads as the steps of a response.
#include "proto_http_cache.h"
#include "cache.h"
#include "cache_fresh.h"
#include "connection.h"
#include "connection_body.h"
#include "connection_header.h"
#include "filebuf.h"
#include "header.h"
#include "hstream.h"
#include "mem.h"
#include "revalidation.h"
#include "socket.h"
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

// Without a cache section nothing is cacheable, so no object is ever held.
bool exchange_cacheable(HEADER* header) { return cache_section && cacheable(header) == 1; }

char* exchange_cache_headers(CACHEMAP* object) {
    return cache_section ? cache_section->cachemap_headers(object) : nullptr;
}

char* exchange_cache_headers_view(CACHEMAP* object, ExchangeCacheView* view) {
    *view = ExchangeCacheView();
    // Copied out under the lock, allocated after it, as cachemap_headers does.
    thread_local CacheSection::AnswerView answer;
    if (!cache_section || !cache_section->answer_view(object, &answer)) return nullptr;
    view->taken = true;
    view->stored = answer.stored;
    view->stale = (answer.flags & CACHE_EXPIRED) != 0;
    view->writing = (answer.flags & CACHE_WRITING) != 0;
    view->body_size = answer.body_size;
    return xstrndup(answer.header_text.data(), (unsigned)answer.header_text.size());
}

char* exchange_cache_headers_view(CONNECTION_T* connection, ExchangeCacheView* view) {
    const CONNECTION_T::CachedAnswer& answer = connection->cached_answer;
    if (!answer.taken || (connection->flags & (CONN_REVALIDATE | CONN_STORING)))
        return exchange_cache_headers_view(connection->cachemap, view);
    *view = ExchangeCacheView();
    view->taken = true;
    view->stored = answer.stored;
    view->stale = (answer.flags & CACHE_EXPIRED) != 0;
    view->writing = (answer.flags & CACHE_WRITING) != 0;
    view->body_size = answer.body_size;
    return xstrndup(answer.header_text.data(), (unsigned)answer.header_text.size());
}

time_t exchange_cache_stored(CACHEMAP* object) { return cache_section ? cache_section->get_mtime(object) : 0; }

time_t exchange_cache_lastmod(CACHEMAP* object) {
    return cache_section ? cache_section->atomic_read(&object->lastmod) : 0;
}

std::string exchange_cache_etag(CACHEMAP* object) {
    if (!cache_section) return "";
    std::lock_guard<Section> guard(*cache_section);
    const char* etag = revalidation_etag_of(object->header);
    return etag ? etag : "";
}

std::string exchange_cache_url(CACHEMAP* object) {
    if (!cache_section) return "-";
    std::lock_guard<Section> guard(*cache_section);
    return object->url ? object->url : "-";
}

uint64_t exchange_cache_body_size(CACHEMAP* object) {
    return cache_section ? cache_section->get_cachemap_size(object) : 0;
}

bool exchange_cache_stale(CACHEMAP* object) {
    return cache_section && (cache_section->flag_get(object) & CACHE_EXPIRED);
}

bool exchange_cache_writing(CACHEMAP* object) {
    return cache_section && (cache_section->flag_get(object) & CACHE_WRITING);
}

CACHEMAP* exchange_cache_create(CONNECTION_T* connection, const char* header_text, bool discard) {
    const char* url = connection->header->full_url;
    connection->cached_answer.taken = false;
    if (!cache_section || !url || !header_text) return nullptr;
    int open_flags = CACHE_WRITING;
    if (discard)
        open_flags |= CACHE_DISCARD | CACHE_FORCE;
    else if (connection->flags & CONN_PREFETCH)
        open_flags |= CACHE_PREFETCHED;
    return cache_section->cache_open(connection, url, header_text, open_flags);
}

void exchange_cache_force(CACHEMAP* object) {
    if (cache_section) cache_section->flag_set(object, CACHE_FORCE);
}

void exchange_cache_unforce(CACHEMAP* object) {
    if (cache_section) cache_section->flag_unset(object, CACHE_FORCE);
}

void exchange_cache_mark_clean(CACHEMAP* object) {
    if (cache_section) cache_section->flag_set(object, CACHE_CLEAN);
}

void exchange_cache_hold_for_client(CACHEMAP* object) {
    if (cache_section) cache_section->flag_set(object, CACHE_BUFFERWAIT | CACHE_PREFETCHED);
}

void exchange_cache_validated(CACHEMAP* object) {
    if (cache_section) cache_section->validated(object);
}

void exchange_cache_drop(CONNECTION_T* connection) {
    if (connection->cachemap && cache_section) cache_section->invalidate(connection->cachemap);
    connection->cachemap = nullptr;
    connection->cached_answer.taken = false;
    connection->flags &= ~CONN_STORING;
}

int64_t exchange_cache_send(CONNECTION_T* connection) {
    if (!cache_section) return 0;
    long body_sent = 0;
    long sent = cache_section->send(connection->cachemap, connection, SIDE_CLIENT, std::string(), 0, &body_sent);
    // A cut body cannot be told apart from a whole one on a kept connection;
    // what of it went out is still what the client got.
    if (sent < 0) connection->keepalive = 0;
    return body_sent;
}

int64_t exchange_cache_answer(CONNECTION_T* connection) {
    std::string head;
    if (!cache_section || !header_send_text(connection->rheader, connection, SIDE_CLIENT, SEND_CLIENT, head)) {
        header_send(connection->rheader, connection, SIDE_CLIENT, SEND_CLIENT);
        return exchange_cache_send(connection);
    }
    // A hit on a finished object goes out without the cache lock: the
    // lookup saw it finished, and this request's hold keeps it so.
    const CONNECTION_T::CachedAnswer& answer = connection->cached_answer;
    bool finished = answer.taken && answer.finished && !(connection->flags & (CONN_REVALIDATE | CONN_STORING));
    long body_sent = 0;
    long sent = finished ? cache_section->send_finished(connection->cachemap, connection, SIDE_CLIENT, head)
                         : cache_section->send(connection->cachemap, connection, SIDE_CLIENT, head, 0, &body_sent);
    if (sent >= 0) return sent;
    connection->keepalive = 0;
    // A follower of a writer that failed got every byte that had arrived.
    return finished ? 0 : body_sent;
}

int exchange_cache_patience(const CONNECTION_T* connection) {
    return connection->timeout > 0 ? connection->timeout : 60;
}

Filebuf* exchange_cache_read_body(CONNECTION_T* connection, uint64_t cap, StoredBody* got) {
    auto* body = new Filebuf();
    CacheSection::BodyRead read = CacheSection::BodyRead::FAILED;
    if (cache_section)
        read = cache_section->read_filebuf_upto(connection->cachemap, cap, exchange_cache_patience(connection), body);
    switch (read) {
    case CacheSection::BodyRead::WHOLE:
        *got = StoredBody::WHOLE;
        break;
    case CacheSection::BodyRead::PAST_CAP:
        *got = StoredBody::PAST_CAP;
        break;
    case CacheSection::BodyRead::FAILED:
        *got = StoredBody::FAILED;
        connection->keepalive = 0;
        break;
    }
    return body;
}

int64_t exchange_cache_answer_rest(CONNECTION_T* connection, Filebuf* part) {
    HEADER* response = connection->rheader;
    // Without a length the client finds the end only by the close.
    if (!(response->hdr_flags & HDR_HAS_LENGTH)) connection->keepalive = 0;
    response->chunked = 0;
    header_send(response, connection, SIDE_CLIENT, SEND_CLIENT);
    long rest = -1;
    long rest_sent = 0;
    Socket* client = connection->client;
    uint64_t out_before = client ? client->bytes_out : 0;
    int64_t part_sent = http_send_body(connection, part);
    if (part_sent < 0) {
        // What of the part went out before the client failed: the record
        // counts what the client got.
        part_sent = client ? int64_t(std::min<uint64_t>(client->bytes_out - out_before, part->size)) : 0;
    } else if (cache_section) {
        rest = cache_section->send(connection->cachemap, connection, SIDE_CLIENT, std::string(), part->size,
                                   &rest_sent);
    }
    // A cut body cannot be told apart from a whole one on a kept connection;
    // what of it went out is still what the client got.
    if (rest < 0) connection->keepalive = 0;
    return part_sent + rest_sent;
}

void exchange_cache_send_status(CONNECTION_T* connection) {
    if (cache_section) cache_section->send_status(connection, connection->cachemap);
}

// Bytes of a stored body copied out under the cache lock at a time.
constexpr uint64_t CACHE_STREAM_PIECE = 65536;

void exchange_cache_stream_feed(CONNECTION_T* connection) {
    CACHEMAP* object = connection->cachemap;
    if (!cache_section || !connection->htmlstream || !object) return;
    // The stream's callbacks queue links, which takes the prefetch mutex and
    // then the cache lock: so the stored bytes are copied out piece by piece
    // under the lock and fed to the stream without it.
    std::vector<char> piece;
    for (uint64_t done = 0;; done += piece.size()) {
        {
            std::lock_guard<Section> guard(*cache_section);
            uint64_t body = object->map && object->size > object->header_len ? object->size - object->header_len : 0;
            if (done >= body) return;
            const char* from = object->map + object->header_len + done;
            piece.assign(from, from + std::min<uint64_t>(body - done, CACHE_STREAM_PIECE));
        }
        connection->htmlstream->Add(piece.data(), unsigned(piece.size()));
    }
}

void exchange_stream_add(CONNECTION_T* connection, const char* data, unsigned length) {
    if (connection->htmlstream && length > 0) connection->htmlstream->Add(data, length);
}

void exchange_stream_end(CONNECTION_T* connection) {
    if (connection->htmlstream) connection->htmlstream->Add(nullptr, 0);
}
