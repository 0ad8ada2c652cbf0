// Request and response bodies: delimiting by chunked coding, Content-Length
// or connection close, and relaying, reading, dropping or sending them.
// Chunk sizes come from the peer, so the framing is checked strictly: a body
// whose framing is broken ends the connection rather than leaving unread
// bytes to be taken for the next message.
#include "body.h"
#include "cache.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "proto_http_buffer.h"
#include "settings.h"
#include "socket.h"
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>

namespace {

// Stand-ins for the parts that observe response data and do not exist yet.
// TODO: HTMLStream input.
void body_stream_add(CONNECTION_T* connection, const char* data, unsigned len) {
    (void)connection, (void)data, (void)len;
}
void body_stream_end(CONNECTION_T* connection) {
    (void)connection;
}
int body_cache_add(CONNECTION_T* connection, const char* data, unsigned len) {
    // A held object that this request only reads must never grow.
    if (!cache_section || !(connection->flags & CONN_STORING)) return 0;
    return cache_section->add(connection->cachemap, data, len);
}

HEADER* side_header(CONNECTION_T* connection, int side) {
    return side == SIDE_SERVER ? connection->rheader : connection->header;
}

Socket* side_socket(CONNECTION_T* connection, int side) {
    return side == SIDE_SERVER ? connection->server : connection->client;
}

Socket* other_socket(CONNECTION_T* connection, int side) {
    return side == SIDE_SERVER ? connection->client : connection->server;
}

void body_failed(CONNECTION_T* connection) {
    connection->flags |= CONN_TRANSFER_FAILED;
    connection->keepalive = 0;
    connection->server_keepalive = 0;
}

void request_body_done(CONNECTION_T* connection, int side) {
    if (side == SIDE_CLIENT && connection->header) connection->header->hdr_flags &= ~HDR_HAS_BODY;
}

// How a body is delimited.
enum class Framing { CHUNKED, LENGTH, CLOSE, NONE };

Framing body_framing(CONNECTION_T* connection, int side) {
    HEADER* header = side_header(connection, side);
    if (!header) return Framing::NONE;
    if (header->chunked) return Framing::CHUNKED;
    if (header->hdr_flags & HDR_HAS_LENGTH) return Framing::LENGTH;
    // A request without either has no body; reading "until close" would
    // swallow the client's next request.
    return side == SIDE_SERVER ? Framing::CLOSE : Framing::NONE;
}

// Registers the response read callback for the length of one transfer and
// hides framing lines from it.
class ReadCallback {
public:
    ReadCallback(CONNECTION_T* connection, int side) {
        if (side != SIDE_SERVER || !connection->server || (connection->flags & CONN_ICAP_RESPONSE)) return;
        socket_ = connection->server;
        id_ = socket_->CallBackAdd(protocol_http_read_callback, connection, SOCKET_EVENT_READ);
    }
    ~ReadCallback() {
        if (id_ >= 0) socket_->CallBackRemove(id_);
    }
    ReadCallback(const ReadCallback&) = delete;
    ReadCallback& operator=(const ReadCallback&) = delete;
    void Hide(bool hidden) {
        if (id_ >= 0) socket_->CallBackMaskSet(id_, hidden ? 0 : SOCKET_EVENT_READ);
    }

private:
    Socket* socket_ = nullptr;
    int id_ = -1;
};

// One framing line (chunk size, chunk end or trailer) into line; the status
// of the read.
BodyStatus framing_line(CONNECTION_T* connection, int side, ReadCallback* callback, char* line, int seconds) {
    Socket* socket = side_socket(connection, side);
    if (!socket) return BODY_INCOMPLETE;
    if (callback) callback->Hide(true);
    socket->Blocking(true);
    int got = socket->GetLine(line, CHUNK_LINE_SIZE, seconds);
    if (callback) callback->Hide(false);
    if (got <= 0) {
        line[0] = '\0';
        return BODY_INCOMPLETE;
    }
    return BODY_COMPLETE;
}

bool empty_line(const char* line) {
    return strcmp(line, "\r\n") == 0 || strcmp(line, "\n") == 0;
}

BodyStatus chunk_size_read(CONNECTION_T* connection, int side, ReadCallback* callback, int64_t& size) {
    char line[CHUNK_LINE_SIZE];
    size = -1;
    BodyStatus status = framing_line(connection, side, callback, line, connection->ctimeout);
    if (status != BODY_COMPLETE) return status;
    size = chunk_size_parse(line);
    return size < 0 ? BODY_MALFORMED : BODY_COMPLETE;
}

BodyStatus chunk_end_read(CONNECTION_T* connection, int side, ReadCallback* callback) {
    char line[CHUNK_LINE_SIZE];
    BodyStatus status = framing_line(connection, side, callback, line, connection->timeout);
    if (status != BODY_COMPLETE) return status;
    return empty_line(line) ? BODY_COMPLETE : BODY_MALFORMED;
}

BodyStatus trailers_read(CONNECTION_T* connection, int side, ReadCallback* callback) {
    for (int i = 0; i <= CHUNK_TRAILERS_MAX; i++) {
        char line[CHUNK_LINE_SIZE];
        BodyStatus status = framing_line(connection, side, callback, line, connection->timeout);
        if (status != BODY_COMPLETE) return status;
        if (empty_line(line)) return BODY_COMPLETE;
    }
    return BODY_MALFORMED;
}

enum class ChunkMode { RELAY, READ, DISCARD };

// The chunk loop shared by relaying, reading and dropping. `total` counts
// the body data taken from the source.
BodyStatus chunked_body(CONNECTION_T* connection, int side, ChunkMode mode, Filebuf* out, uint64_t limit,
                        ReadCallback* callback, uint64_t& total) {
    int direction = side == SIDE_SERVER ? 1 : 0;
    for (;;) {
        int64_t size = 0;
        BodyStatus status = chunk_size_read(connection, side, callback, size);
        if (status != BODY_COMPLETE) return status;
        if (size == 0) {
            status = trailers_read(connection, side, callback);
            if (status != BODY_COMPLETE) return status;
            Socket* destination = other_socket(connection, side);
            if (mode == ChunkMode::RELAY && destination && !destination->closed) {
                destination->Write("0\r\n\r\n", 5);
                destination->Flush();
            }
            return BODY_COMPLETE;
        }
        if (uint64_t(size) > limit - total) return BODY_TOO_LARGE;
        int64_t moved = 0;
        if (mode == ChunkMode::RELAY) {
            Socket* destination = other_socket(connection, side);
            if (destination && !destination->closed) destination->PutSock("%" PRIx64 "\r\n", uint64_t(size));
            moved = net_transfer(connection, direction, size);
        } else {
            moved = net_filebuf_read(mode == ChunkMode::READ ? out : nullptr, connection, side, size);
        }
        total += uint64_t(moved);
        if (moved < size) return BODY_INCOMPLETE;
        status = chunk_end_read(connection, side, callback);
        if (status != BODY_COMPLETE) return status;
        if (mode == ChunkMode::RELAY) {
            Socket* destination = other_socket(connection, side);
            if (destination && !destination->closed) destination->Write("\r\n", 2);
        }
    }
}

const char* status_text(BodyStatus status) {
    switch (status) {
    case BODY_COMPLETE: return "complete";
    case BODY_TOO_LARGE: return "too large";
    case BODY_MALFORMED: return "malformed chunk framing";
    default: return "incomplete";
    }
}

// Finishes a chunked transfer: failures end keep-alive on both sides.
void chunked_done(CONNECTION_T* connection, const char* function, BodyStatus status, uint64_t total) {
    if (status == BODY_COMPLETE) {
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d done %zu bytes chunked data transfer", function, __LINE__,
               size_t(total));
        return;
    }
    body_failed(connection);
    putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s: chunked body %s after %zu bytes",
           connection->client_ip ? connection->client_ip : "client", function, status_text(status), size_t(total));
}

uint64_t request_limit(CONNECTION_T* connection, int side) {
    uint64_t limit = FILEBUF_CAPACITY;
    if (side == SIDE_CLIENT && connection->upload_limit >= 0)
        limit = std::min<uint64_t>(limit, uint64_t(connection->upload_limit));
    return limit;
}

}  // namespace

int64_t chunk_size_parse(const char* line) {
    if (!line) return -1;
    const char* p = line;
    int64_t value = 0;
    int digits = 0;
    for (;; p++, digits++) {
        int digit;
        if (*p >= '0' && *p <= '9') digit = *p - '0';
        else if (*p >= 'a' && *p <= 'f') digit = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F') digit = *p - 'A' + 10;
        else break;
        if (value > (INT64_MAX - digit) / 16) return -1;
        value = value * 16 + digit;
    }
    if (digits == 0) return -1;
    while (*p == ' ' || *p == '\t') p++;
    if (*p == ';') return value;  // an extension, ignored
    if (*p == '\r') p++;
    return (p[0] == '\n' && p[1] == '\0') ? value : -1;
}

int64_t next_chunksize(CONNECTION_T* connection, int side) {
    if (!connection) return -1;
    int64_t size = -1;
    chunk_size_read(connection, side, nullptr, size);
    return size;
}

int protocol_http_read_callback(void* context, unsigned len, const char* data) {
    CONNECTION_T* connection = static_cast<CONNECTION_T*>(context);
    HEADER* response = connection->rheader;
    if (connection->htmlstream && !(response && response->content_encoding)) body_stream_add(connection, data, len);
    if (connection->cachemap && body_cache_add(connection, data, len) == -1 && (connection->flags & CONN_PREFETCH))
        return -1;
    connection->bytes_in += len;
    // A negative allowance is no limit at all: it never counts down.
    if (connection->transfer_allowance >= 0) {
        connection->transfer_allowance -= std::min<int64_t>(connection->transfer_allowance, len);
        if (connection->transfer_allowance == 0) {
            connection->flags |= CONN_TRANSFER_FAILED;
            return -1;
        }
    }
    buffertimeout_check(connection);
    return 0;
}

int64_t http_send_body(CONNECTION_T* connection, Filebuf* body) {
    if (!connection) return -1;
    if (connection->flags & CONN_NO_BODY) return 0;
    return net_filebuf_send(body, connection, SIDE_CLIENT);
}

BodyStatus http_chunked_read(CONNECTION_T* connection, int side, Filebuf* out, uint64_t limit) {
    if (!connection) return BODY_INCOMPLETE;
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d starting chunked data transfer", "http_chunked_read", __LINE__);
    uint64_t total = 0;
    BodyStatus status;
    {
        ReadCallback callback(connection, side);
        status = chunked_body(connection, side, ChunkMode::READ, out, std::min(limit, FILEBUF_CAPACITY), &callback,
                              total);
    }
    chunked_done(connection, "http_chunked_read", status, total);
    request_body_done(connection, side);
    return status;
}

int64_t http_transfer(CONNECTION_T* connection, int side) {
    if (!connection) return 0;
    int direction = side == SIDE_SERVER ? 1 : 0;
    HEADER* header = side_header(connection, side);
    int64_t moved = 0;
    {
        ReadCallback callback(connection, side);
        switch (body_framing(connection, side)) {
        case Framing::CHUNKED: {
            putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d starting chunked data transfer", "http_transfer", __LINE__);
            uint64_t total = 0;
            BodyStatus status = chunked_body(connection, side, ChunkMode::RELAY, nullptr, UINT64_MAX, &callback, total);
            chunked_done(connection, "http_transfer", status, total);
            moved = int64_t(total);
            break;
        }
        case Framing::LENGTH:
            moved = net_transfer(connection, direction, int64_t(std::min<uint64_t>(header->content_length, INT64_MAX)));
            break;
        case Framing::CLOSE:
            moved = net_transfer(connection, direction, -1);
            break;
        case Framing::NONE:
            break;
        }
    }
    if (connection->htmlstream) body_stream_end(connection);
    request_body_done(connection, side);
    return moved;
}

Filebuf* http_transfer_filebuf(CONNECTION_T* connection, int side) {
    std::unique_ptr<Filebuf> body(new Filebuf());
    if (!connection) return body.release();
    HEADER* header = side_header(connection, side);
    switch (body_framing(connection, side)) {
    case Framing::CHUNKED:
        http_chunked_read(connection, side, body.get(), request_limit(connection, side));
        break;
    case Framing::LENGTH: {
        ReadCallback callback(connection, side);
        net_filebuf_read(body.get(), connection, side, int64_t(std::min<uint64_t>(header->content_length, INT64_MAX)));
        break;
    }
    case Framing::CLOSE: {
        ReadCallback callback(connection, side);
        net_filebuf_read(body.get(), connection, side, -1);
        break;
    }
    case Framing::NONE:
        break;
    }
    request_body_done(connection, side);
    return body.release();
}

void http_transfer_discard(CONNECTION_T* connection, int side) {
    if (!connection) return;
    HEADER* header = side_header(connection, side);
    switch (body_framing(connection, side)) {
    case Framing::CHUNKED: {
        uint64_t total = 0;
        BodyStatus status = chunked_body(connection, side, ChunkMode::DISCARD, nullptr, UINT64_MAX, nullptr, total);
        chunked_done(connection, "http_transfer_discard", status, total);
        break;
    }
    case Framing::LENGTH:
        net_filebuf_read(nullptr, connection, side, int64_t(std::min<uint64_t>(header->content_length, INT64_MAX)));
        break;
    case Framing::CLOSE:
        net_filebuf_read(nullptr, connection, side, -1);
        break;
    case Framing::NONE:
        break;
    }
    request_body_done(connection, side);
}
