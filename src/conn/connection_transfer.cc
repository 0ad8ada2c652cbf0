// Transfers over a connection's sockets: which socket is which, how they are
// named in the log, and the connection-level consequences of a cut body.
#include "connection_transfer.h"
#include "connection_transfer_ends.h"
#include "client_departure.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "socket.h"

namespace {

// Registered once at start-up, before any worker runs; read only after.
ResponseHooks response_hooks;

const char* client_name(CONNECTION_T* connection) {
    return connection->client_ip ? connection->client_ip : "client";
}

const char* server_name(CONNECTION_T* connection) {
    HEADER* request = connection->header;
    return request && request->host ? request->host : "server";
}

// Any side but SIDE_SERVER means the client, here and in side_socket, so an unexpected value never
// picks the server.
const char* side_name(CONNECTION_T* connection, int side) {
    return side == SIDE_SERVER ? server_name(connection) : client_name(connection);
}

Socket* side_socket(CONNECTION_T* connection, int side) {
    return side == SIDE_SERVER ? connection->server : connection->client;
}

// The flag, not a null socket, tells a client dropped on purpose, whose output counts as sent,
// from one that is simply not there, which net_text_queue reports as -1.
bool client_detached(CONNECTION_T* connection, int side) {
    return side != SIDE_SERVER && (connection->flags & CONN_CLIENT_GONE);
}

// The client left during a response that is being stored for another reader
// too: drop it and keep filling the cache. False when the relay must end.
bool detach_client_for_cache(CONNECTION_T* connection) {
    // Storing alone is not enough: the registered hook must also agree, and with none registered
    // the relay ends with the client.
    if (!(connection->flags & CONN_STORING) || !response_hooks.keeps_storing ||
        !response_hooks.keeps_storing(connection))
        return false;
    putlog(LOG_NETWORK, "[IP:%s] allowing transfer with no client to continue", client_name(connection));
    connection->client->closed = true;
    delete connection->client;
    connection->client = nullptr;
    // The client pointer is null from here on. This flag makes later sends to that side report
    // full success instead of a failed socket, so the response can go on.
    connection->flags |= CONN_CLIENT_GONE;
    return true;
}

}  // namespace

void connection_response_hooks_set(const ResponseHooks& hooks) {
    response_hooks = hooks;
}

const ResponseHooks& connection_response_hooks() {
    return response_hooks;
}

// The names are borrowed pointers, to the connection's client_ip, the request's host or a fixed
// word, so the result must not be used after those are released.
TransferEnds connection_transfer_ends(CONNECTION_T* connection, int side) {
    int other = side == SIDE_SERVER ? SIDE_CLIENT : SIDE_SERVER;
    TransferEnds ends;
    ends.source = side_socket(connection, side);
    ends.other = side_socket(connection, other);
    ends.client = client_name(connection);
    ends.source_name = side_name(connection, side);
    ends.other_name = side_name(connection, other);
    ends.timeout = connection->timeout;
    ends.ctimeout = connection->ctimeout;
    return ends;
}

RelayOptions connection_relay_options(CONNECTION_T* connection, int side) {
    bool to_client = side == SIDE_SERVER;
    RelayOptions options;
    options.holdback = transfer_holdback(connection->rheader, to_client);
    options.wait_for_destination = !to_client;  // writes to servers always wait
    // Only a relay towards the client gets this callback. It captures the bare connection pointer,
    // so the options must not be used once the connection is gone.
    if (to_client) options.destination_lost = [connection] { return detach_client_for_cache(connection); };
    return options;
}

void connection_transfer_failed(CONNECTION_T* connection) {
    connection->flags |= CONN_TRANSFER_FAILED;
    connection->keepalive = 0;
    connection->server_keepalive = 0;
}

int64_t net_filebuf_send(Filebuf* buf, CONNECTION_T* connection, int side) {
    if (!connection) return -1;
    // Decided before the socket is looked up, since a detached client has none; a null buffer then
    // counts as 0 bytes.
    if (client_detached(connection, side)) return buf ? int64_t(buf->size) : 0;
    return transfer_send(side_socket(connection, side), buf);
}

int64_t net_text_queue(const std::string& text, CONNECTION_T* connection, int side) {
    if (!connection) return -1;
    if (client_detached(connection, side)) return int64_t(text.size());
    Socket* socket = side_socket(connection, side);
    if (!socket || socket->closed) return -1;
    socket->Freeze(true);
    socket->Write(text.data(), int(text.size()));
    socket->Freeze(false);
    // The socket is looked at again because it may have closed during the write, after the check
    // above had passed.
    return socket->closed ? -1 : int64_t(text.size());
}

int64_t net_filebuf_send_chunked_p(Filebuf* buf, CONNECTION_T* connection, int side) {
    if (!connection) return -1;
    if (client_detached(connection, side)) return buf ? int64_t(buf->size) : 0;
    return transfer_send_chunked(side_socket(connection, side), buf);
}

namespace {

// A client that leaves ends the sending of its body: the body went for it.
Socket* sending_watches(CONNECTION_T* connection) {
    return client_waited_for(connection->flags) ? connection->client : nullptr;
}

}  // namespace

TransferResult net_filebuf_send_chunked_to_answer(Filebuf* buf, CONNECTION_T* connection) {
    if (!connection) return TransferResult{};
    return transfer_send_chunked_to_answer(connection->server, buf, connection->timeout, sending_watches(connection));
}

TransferResult net_filebuf_send_to_answer(Filebuf* buf, CONNECTION_T* connection) {
    if (!connection) return TransferResult{};
    return transfer_send_to_answer(connection->server, buf, connection->timeout, sending_watches(connection));
}

int64_t net_filebuf_read(Filebuf* buf, CONNECTION_T* connection, int side, int64_t count) {
    if (!connection) return 0;
    TransferEnds ends = connection_transfer_ends(connection, side);
    TransferResult result = transfer_read(ends, buf, count);
    // With a count of 500 and only 300 bytes received, the caller gets 300 and both keep-alive
    // fields go to 0; otherwise late body bytes could be taken for the start of the next message.
    if (!result.complete) connection_transfer_failed(connection);
    return int64_t(result.bytes);
}

int64_t net_filebuf_read_upto(Filebuf* buf, CONNECTION_T* connection, int side, uint64_t hold, bool* stopped) {
    *stopped = false;
    if (!connection) return 0;
    TransferEnds ends = connection_transfer_ends(connection, side);
    TransferResult result = transfer_read_upto(ends, buf, hold);
    *stopped = result.stopped;
    // A stop at the hold limit is deliberate and leaves the flags alone. The rest of the body is
    // still to come on that socket, so the caller must deal with it before the connection is
    // reused.
    if (!result.complete && !result.stopped) connection_transfer_failed(connection);
    return int64_t(result.bytes);
}

int64_t net_transfer(CONNECTION_T* connection, int direction, int64_t count) {
    if (!connection) return 0;
    // The direction names the way the bytes go, the side their source: 1 reads from the server and
    // writes to the client, and any other value goes the opposite way.
    int side = direction == 1 ? SIDE_SERVER : SIDE_CLIENT;
    TransferEnds ends = connection_transfer_ends(connection, side);
    TransferResult result = transfer_relay(ends, count, connection_relay_options(connection, side));
    if (!result.complete) connection_transfer_failed(connection);
    return int64_t(result.bytes);
}

int64_t net_proxy(CONNECTION_T* connection, int64_t count) {
    if (!connection) return 0;
    // The total goes straight back to the caller: however the tunnel ends, this function changes
    // neither CONN_TRANSFER_FAILED nor the keep-alive fields.
    return transfer_tunnel(connection->client, connection->server, client_name(connection), server_name(connection),
                           count);
}
