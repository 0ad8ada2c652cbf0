// The reader the exchange puts on the server socket while a response body
// is read, and the cache test that lets a relay outlive its client.
#include "proto_http_read.h"
#include "cache.h"
#include "connection.h"
#include "connection_transfer.h"
#include "header.h"
#include "hstream.h"
#include "proto_http_buffer.h"
#include <algorithm>
#include <cstdint>

namespace {

int body_cache_add(CONNECTION_T* connection, const char* data, unsigned len) {
    // A held object that this request only reads must never grow.
    if (!cache_section || !(connection->flags & CONN_STORING)) return 0;
    return cache_section->add(connection->cachemap, data, len);
}

}  // namespace

int protocol_http_read_callback(void* context, unsigned len, const char* data) {
    CONNECTION_T* connection = static_cast<CONNECTION_T*>(context);
    // A coded body reaches the HTML stream only once it is decoded.
    if (connection->htmlstream && connection->rheader && !connection->rheader->content_encoding)
        connection->htmlstream->Add(data, len);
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

bool protocol_http_cache_shared(CONNECTION_T* connection) {
    return connection->cachemap && cache_section && cache_section->refcount(connection->cachemap) > 1;
}

void protocol_http_read_register() {
    ResponseHooks hooks;
    hooks.reader = protocol_http_read_callback;
    hooks.keeps_storing = protocol_http_cache_shared;
    connection_response_hooks_set(hooks);
}
