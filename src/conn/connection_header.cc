// Header blocks over a connection: the sockets, peer names and keep-alive
// state come from the connection; reading and building the text are the
// header reader's and writer's.
#include "connection_header.h"
#include "connection.h"
#include "filebuf.h"
#include "log.h"
#include "socket.h"
#include "transfer.h"

namespace {

const char* server_name(CONNECTION_T* connection) {
    return connection->header && connection->header->host ? connection->header->host : "server";
}

ConnectionCookieFilter cookie_filter = nullptr;  // set once at start-up

// Puts a Cookie or Set-Cookie line to the cookie filter: false drops it.
// The filter only passes or removes lines, so a passed line goes out
// exactly as received, its Secure and HttpOnly flags included.
bool connection_cookie_check(void* owner, HEADER* header, const HTTP_HEADER& line, std::string& value) {
    value = line.value;
    if (!cookie_filter) return true;
    int direction = header->request_kind == HDR_RESPONSE ? 0 : 1;
    return cookie_filter(direction, static_cast<CONNECTION_T*>(owner), line.value);
}

// What the writer is to know of the connection: its keep-alive decisions,
// the credentials for an upstream proxy (ours, else the client's own) and
// the form of the client's request.
HeaderWriteContext header_write_context(CONNECTION_T* connection) {
    HeaderWriteContext context;
    context.proxy_authorization = connection->proxy_authorization;
    if (!context.proxy_authorization && connection->header)
        context.proxy_authorization = connection->header->proxy_authorization;
    context.server_keepalive = connection->server_keepalive != 0;
    context.client_keepalive = connection->keepalive != 0;
    context.client_origin_form = connection->header && connection->header->request_kind == HDR_ORIGIN;
    context.cookie_check = connection_cookie_check;
    context.cookie_owner = connection;
    return context;
}

}  // namespace

HeaderReadResult header_get_result(CONNECTION_T* connection, int side, int timeout) {
    bool from_client = side == SIDE_CLIENT;
    Socket* wanted = from_client ? connection->client : connection->server;
    Socket* other = from_client ? connection->server : connection->client;
    const char* peer = from_client ? (connection->client_ip ? connection->client_ip : "client")
                                   : server_name(connection);
    HeaderReadResult read = header_read(wanted, other, side, peer, timeout);
    if (from_client) {
        if (read.wanted_closed) connection->keepalive = 0;
        if (read.other_closed) {
            delete connection->server;
            connection->server = nullptr;
        }
    } else if (read.other_closed) {
        connection->keepalive = 0;
        connection->server_keepalive = 0;
    }
    return read;
}

char* header_get(CONNECTION_T* connection, int side, int timeout) {
    return header_get_result(connection, side, timeout).text;
}

void connection_cookie_filter_set(ConnectionCookieFilter filter) { cookie_filter = filter; }

void header_send_filebuf(Filebuf* out, HEADER* header, CONNECTION_T* connection, int destination) {
    if (!out || !header || !connection) return;
    std::string text = header_text_build(header, header_write_context(connection), destination);
    out->Add(text.data(), unsigned(text.size()));
}

bool header_send_text(HEADER* header, CONNECTION_T* connection, int side, int destination, std::string& text) {
    if (!header || !connection) return false;
    if (side == SIDE_CLIENT && (connection->flags & CONN_CLIENT_GONE)) return false;
    text = header_text_build(header, header_write_context(connection), destination);
    // The masked copy is made only for a line that is written.
    if (!debug_line_dropped(LOG_DEBUG | LOG_HEADER)) {
        const char* peer = side == SIDE_SERVER ? server_name(connection)
                                               : (connection->client_ip ? connection->client_ip : "");
        std::string shown = header_mask_credentials(text);
        putlog(LOG_DEBUG | LOG_HEADER, "to %s:\n%s", peer, shown.c_str());
    }
    return true;
}

void header_send(HEADER* header, CONNECTION_T* connection, int side, int destination) {
    std::string text;
    if (!header_send_text(header, connection, side, destination, text)) return;
    // The text is lent to the buffer rather than copied into it, and taken
    // back before the buffer goes.
    Filebuf out;
    out.data = &text[0];
    out.size = out.allocated = unsigned(text.size());
    net_filebuf_send(&out, connection, side);
    out.data = nullptr;
    out.size = out.allocated = 0;
}

void header_queue(HEADER* header, CONNECTION_T* connection, int side, int destination) {
    std::string text;
    if (!header_send_text(header, connection, side, destination, text)) return;
    net_text_queue(text, connection, side);
}
