// A connection's message bodies: the message and sockets of a side, the
// exchange's reader on response bodies from the server, and the request's
// state once its body has been read or a body came short.
#include "connection_body.h"
#include "connection.h"
#include "connection_transfer.h"
#include "connection_transfer_ends.h"
#include "filebuf.h"
#include "header.h"
#include "request_sending.h"
#include <algorithm>
#include <memory>

namespace {

// The side's message as the body functions move it. Only a response read
// from a server gets the exchange's reader; one from an ICAP server is not
// the response this connection delivers.
BodyMessage side_message(CONNECTION_T* connection, int side) {
    BodyMessage message;
    message.ends = connection_transfer_ends(connection, side);
    message.response = side == SIDE_SERVER;
    message.header = message.response ? connection->rheader : connection->header;
    if (message.response && connection->server && !(connection->flags & CONN_ICAP_RESPONSE)) {
        message.reader = connection_response_hooks().reader;
        message.reader_context = connection;
    }
    message.relay = connection_relay_options(connection, side);
    // A request body goes to its server only until the server's final
    // answer: one that refuses it may never read the rest.
    message.relay.stop_at_answer = !message.response;
    return message;
}

// Applies a body's outcome to the connection: a short or broken response
// fails the request; a request body read or relayed from the client is
// decided as every sending of one is (request_sending_outcome), and once
// read it is not read again.
void body_finished(CONNECTION_T* connection, int side, const BodyResult& result) {
    if (side == SIDE_CLIENT) {
        request_sending_finished(connection, request_sending_ended(result));
        if (connection->header) connection->header->hdr_flags &= ~HDR_HAS_BODY;
    } else if (result.status != BODY_COMPLETE) {
        connection_transfer_failed(connection);
    }
}

uint64_t request_limit(CONNECTION_T* connection, int side) {
    uint64_t limit = FILEBUF_CAPACITY;
    if (side == SIDE_CLIENT && connection->upload_limit >= 0)
        limit = std::min<uint64_t>(limit, uint64_t(connection->upload_limit));
    return limit;
}

// http_transfer and http_request_relay: the side's body relayed to the other.
BodyResult relay_side(CONNECTION_T* connection, int side) {
    if (!connection) return BodyResult{0, BODY_INCOMPLETE};
    BodyMessage message = side_message(connection, side);
    BodyResult result = body_relay(message);
    // A relayed response neither feeds nor ends the HTML stream; the
    // exchange feeds it from decoded and cached bodies only.
    body_finished(connection, side, result);
    return result;
}

}  // namespace

int64_t http_send_body(CONNECTION_T* connection, Filebuf* body) {
    if (!connection) return -1;
    if (connection->flags & CONN_NO_BODY) return 0;
    return net_filebuf_send(body, connection, SIDE_CLIENT);
}

BodyStatus http_chunked_read(CONNECTION_T* connection, int side, Filebuf* out, uint64_t limit) {
    if (!connection) return BODY_INCOMPLETE;
    BodyMessage message = side_message(connection, side);
    BodyResult result = body_chunked_read(message, out, limit);
    body_finished(connection, side, result);
    return result.status;
}

int64_t http_transfer(CONNECTION_T* connection, int side) { return int64_t(relay_side(connection, side).bytes); }

BodyResult http_request_relay(CONNECTION_T* connection) { return relay_side(connection, SIDE_CLIENT); }

BodyResult http_request_relay_rest(CONNECTION_T* connection, uint64_t held) {
    if (!connection || !connection->header) return BodyResult{0, BODY_INCOMPLETE};
    BodyMessage message = side_message(connection, SIDE_CLIENT);
    uint64_t length = connection->header->content_length;
    TransferResult moved = transfer_relay(message.ends, int64_t(length > held ? length - held : 0), message.relay);
    BodyResult result{moved.bytes, moved.complete ? BODY_COMPLETE : moved.stopped ? BODY_STOPPED : BODY_INCOMPLETE,
                      moved.end};
    body_finished(connection, SIDE_CLIENT, result);
    return result;
}

Filebuf* http_transfer_filebuf(CONNECTION_T* connection, int side) {
    std::unique_ptr<Filebuf> body(new Filebuf());
    if (!connection) return body.release();
    BodyMessage message = side_message(connection, side);
    body_finished(connection, side, body_read(message, body.get(), request_limit(connection, side)));
    return body.release();
}

Filebuf* http_transfer_filebuf_upto(CONNECTION_T* connection, uint64_t cap, ChunkedStop& stop) {
    stop = ChunkedStop{};
    if (!connection || !connection->rheader) return http_transfer_filebuf(connection, SIDE_SERVER);
    std::unique_ptr<Filebuf> body(new Filebuf());
    BodyMessage message = side_message(connection, SIDE_SERVER);
    body_finished(connection, SIDE_SERVER, body_read_upto(message, body.get(), cap, stop));
    return body.release();
}

int64_t http_response_relay_rest(CONNECTION_T* connection, const ChunkedStop& stop, bool plain) {
    if (!connection || !stop.stopped) return 0;
    BodyMessage message = side_message(connection, SIDE_SERVER);
    // A detached client's socket is not written; the cache still takes the data.
    if (connection->flags & CONN_CLIENT_GONE) message.ends.other = nullptr;
    BodyResult result = body_relay_rest(message, stop, plain);
    body_finished(connection, SIDE_SERVER, result);
    return int64_t(result.bytes);
}

namespace {

// A request body read up to a stop: the rest, when there is one, is still
// on the wire.
BodyStatus request_read_stopped(CONNECTION_T* connection, const BodyResult& result, const ChunkedStop& stop) {
    body_finished(connection, SIDE_CLIENT, result);
    if (result.status == BODY_COMPLETE && stop.stopped) {
        connection->header->hdr_flags |= HDR_HAS_BODY;
        connection->upload_chunk_left = stop.chunk_left;
    }
    return result.status;
}

}  // namespace

BodyStatus http_request_chunked_read_upto(CONNECTION_T* connection, Filebuf* out, uint64_t cap, ChunkedStop& stop,
                                          const ChunkedHold& hold) {
    stop = ChunkedStop{};
    if (!connection || !connection->header) return BODY_INCOMPLETE;
    BodyMessage message = side_message(connection, SIDE_CLIENT);
    return request_read_stopped(connection, body_chunked_read_upto(message, out, cap, stop, hold), stop);
}

BodyStatus http_request_chunked_read_on(CONNECTION_T* connection, uint64_t cap, ChunkedStop& stop,
                                        const ChunkedHold& hold) {
    stop = ChunkedStop{};
    if (!connection || !connection->header || !connection->body || connection->upload_chunk_left == 0)
        return BODY_INCOMPLETE;
    stop.stopped = true;
    stop.chunk_left = connection->upload_chunk_left;
    connection->upload_chunk_left = 0;
    BodyMessage message = side_message(connection, SIDE_CLIENT);
    // The server side going away ends nothing here: the exchange connects
    // again once the body is held.
    message.ends.other = nullptr;
    Filebuf* body = connection->body;
    return request_read_stopped(connection, body_chunked_read_on(message, body, body->size, cap, stop, hold), stop);
}

BodyResult http_request_chunked_relay_rest(CONNECTION_T* connection, uint64_t limit) {
    if (!connection || connection->upload_chunk_left == 0) return BodyResult{0, BODY_INCOMPLETE};
    ChunkedStop stop;
    stop.stopped = true;
    stop.chunk_left = connection->upload_chunk_left;
    connection->upload_chunk_left = 0;
    BodyMessage message = side_message(connection, SIDE_CLIENT);
    BodyResult result = body_chunked_relay_rest(message, stop, false, limit);
    body_finished(connection, SIDE_CLIENT, result);
    return result;
}

void http_transfer_discard(CONNECTION_T* connection, int side) {
    if (!connection) return;
    if (side == SIDE_CLIENT && connection->upload_chunk_left > 0) {
        // Its reading stopped inside a chunk; what is left may be large and
        // is not worth reading only to drop it: it is drained at the close.
        connection->upload_chunk_left = 0;
        connection_input_left_unread(connection);
        if (connection->header) connection->header->hdr_flags &= ~HDR_HAS_BODY;
        return;
    }
    BodyMessage message = side_message(connection, side);
    message.reader = nullptr;  // the exchange reads the response it delivers, not one it drops
    body_finished(connection, side, body_discard(message));
}

int64_t next_chunksize(CONNECTION_T* connection, int side) {
    if (!connection) return -1;
    Socket* socket = side == SIDE_SERVER ? connection->server : connection->client;
    return chunk_size_next(socket, connection->ctimeout);
}
