// Server connection set-up: a usable pooled connection when there is one,
// else a new one with its SOCKS, CONNECT and TLS handshakes; and the read of
// the response header that replaces a pooled connection found dead.
#include "protocol.h"
#include "compat.h"
#include "connection.h"
#include "connection_header.h"
#include "filebuf.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "net_connect.h"
#include "network.h"
#include "serverpool.h"
#include "settings.h"
#include "socket.h"
#include "socks.h"
#include "templates.h"
#include "connection_transfer.h"
#include "fetch_failure.h"
#include "upstream_auth.h"
#include <poll.h>
#include <cstdlib>
#include <cstring>

namespace {

const char* request_host(const CONNECTION_T* connection) {
    return connection->header && connection->header->host ? connection->header->host : "server";
}

bool wants_tls(const CONNECTION_T* connection) {
    return (connection->flags & CONN_TLS_SERVER) != 0;
}

void server_drop(CONNECTION_T* connection) {
    delete connection->server;
    connection->server = nullptr;
}

// The access log names the peer the bytes go through: the upstream for an
// HTTP proxy, SOCKS4 (which only sees an address) and CONNECT; the origin
// for SOCKS5 (which is handed the name) and direct connections.
void peer_record(CONNECTION_T* connection) {
    LogEntry& log = connection->log_entry;
    switch (connection->forward_mode) {
    case FORWARD_HTTP:
    case FORWARD_SOCKS4:
    case FORWARD_CONNECT:
        log.peer = connection->forward_host ? connection->forward_host : "-";
        break;
    default:
        log.set_peercode(1);
        log.peer = connection->header->host ? connection->header->host : "-";
        break;
    }
}

// A pooled connection is only worth trying when it can take the request now.
bool pooled_usable(Socket* socket) {
    if (socket->closed || socket->fd < 0) return false;
    struct pollfd pfd = {socket->fd, POLLOUT, 0};
    if (poll(&pfd, 1, 0) != 1) return false;
    return (pfd.revents & POLLOUT) && !(pfd.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// Result: the pooled socket's descriptor, or -1 when none could be used.
int pool_take(CONNECTION_T* connection) {
    HEADER* header = connection->header;
    if (header->request_kind == HDR_CONNECT || (header->hdr_flags & HDR_HAS_LENGTH)) return -1;
    if (!global || !global->serverpool) return -1;
    const char* host;
    int port;
    protocol_pool_target(connection, &host, &port);
    Socket* socket = global->serverpool->Find(header->scheme, host, port, header->url_username,
                                              header->url_password, connection->pool_owner, wants_tls(connection));
    if (!socket) return -1;
    if (!pooled_usable(socket)) {
        net_linger_off(socket->fd);
        delete socket;
        putlog(LOG_WARNING | LOG_NETWORK, "server pool returned an unusable socket");
        return -1;
    }
    connection->server = socket;
    connection_write_timeouts_apply(connection);
    connection->flags |= CONN_POOLED_SERVER;
    connection->server_keepalive = 1;
    putlog(LOG_DEBUG | LOG_NETWORK, "reusing a %s socket from connection pool%s",
           connection->pool_owner == connection->client_id ? "private" : "common", socket->ssl ? " (TLS)" : "");
    return socket->fd;
}

// The handshake the forward mode asks for on a fresh connection; the
// failure codes of the SOCKS functions all mean "no connection" here.
bool handshake(CONNECTION_T* connection) {
    const char* what;
    int result;
    switch (connection->forward_mode) {
    case FORWARD_SOCKS4:
        result = proxy_socks4(connection);
        what = "[IP:%s] connection to socks4 server failed";
        break;
    case FORWARD_SOCKS5:
        result = proxy_socks5(connection);
        what = "[IP:%s] connection to socks5 server failed";
        break;
    case FORWARD_CONNECT:
        result = proxy_connect(connection);
        what = "[IP:%s] connection to proxy failed";
        break;
    default:
        return true;
    }
    if (result == 1) return true;
    putlog(LOG_ERROR | LOG_NETWORK, what, connection_client_name(connection));
    return false;
}

// Response to the client when no response header could be had: a failure
// status, never a success an automated client would take for the content.
void answer_failed(CONNECTION_T* connection, const char* page, FetchFailure failure) {
    int status = fetch_failure_status(failure);
    if (template_section) template_section->send(page, connection, status);
    connection->log_entry.set_cachecode(TCP_CONNECTION_FAILED);
    connection->log_entry.status = status;
}

// The request once more on the current server socket, with its buffered body.
void request_resend(CONNECTION_T* connection) {
    HEADER* header = connection->header;
    header_send(header, connection, SIDE_SERVER, connection->forward_mode == FORWARD_HTTP ? SEND_PROXY : SEND_ORIGIN);
    if ((header->hdr_flags & HDR_HAS_LENGTH) && connection->body && connection->body->size)
        net_filebuf_send(connection->body, connection, SIDE_SERVER);
}

char* header_received(CONNECTION_T* connection, char* text) {
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] response headers from %s:\n%s", connection_client_name(connection),
           request_host(connection), text);
    return text;
}

// A SOCKS reply may take the connection's timeout; none set means no bound.
int socks_wait(const CONNECTION_T* connection) { return connection->timeout > 0 ? connection->timeout : -1; }

// A client that went away while we waited is not answered and not retried for.
bool client_lost(const CONNECTION_T* connection) {
    if (connection->flags & CONN_CLIENT_GONE) return false;
    return !connection->client || connection->client->closed;
}

}  // namespace

void protocol_connect_failed(CONNECTION_T* connection, int result) {
    answer_failed(connection, error_to_template(result), fetch_failure_of_connect(result));
}

void protocol_pool_target(const CONNECTION_T* connection, const char** host, int* port) {
    const HEADER* header = connection->header;
    *host = header ? header->host : nullptr;
    *port = header ? int(header->port) : 0;
    if (connection->forward_mode == FORWARD_HTTP) {
        if (connection->forward_host) *host = connection->forward_host;
        *port = connection->forward_port;
    }
}

int protocol_start(CONNECTION_T* connection) {
    if (!connection || !connection->header) return NET_BAD_ARGUMENTS;
    HEADER* header = connection->header;
    // A socket left from an earlier attempt would otherwise leak.
    server_drop(connection);
    connection->flags &= ~CONN_POOLED_SERVER;
    connection->server_keepalive = 0;
    peer_record(connection);

    int fd = pool_take(connection);
    if (fd >= 0) return fd;

    bool direct = connection->forward_mode == FORWARD_DIRECT;
    const char* host = direct ? header->host : connection->forward_host;
    int port = direct ? int(header->port) : connection->forward_port;
    in_addr bind = {};
    if (network_section) bind = network_section->interface_select(connection);
    fd = net_connect(host, port, bind, connection->ctimeout, connection_watch_fd(connection));
    if (fd < 0) {
        if (connection->forward_mode == FORWARD_HTTP)
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s]connection to proxy server failed",
                   connection_client_name(connection));
        return fd;
    }
    connection->server = new Socket(fd);
    connection_write_timeouts_apply(connection);

    if (!handshake(connection)) {
        server_drop(connection);
        return NET_CONNECT_FAILED;
    }
    // The certificate must name the origin, also inside an upstream's tunnel.
    if (wants_tls(connection) && !connection->server->Encrypt(1, header->host)) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] TLS handshake with %s failed", connection_client_name(connection),
               header->host ? header->host : "-");
        server_drop(connection);
        return NET_CONNECT_FAILED;
    }
    return fd;
}

int protocol_reconnect(CONNECTION_T* connection) {
    if (!connection) return NET_BAD_ARGUMENTS;
    server_drop(connection);
    if (connection->client) connection->client->Flush();
    return protocol_start(connection);
}

namespace {

// How one read of the response header ended, as far as resending cares.
struct ServerRead {
    char* text = nullptr;
    HeaderEnd end = HeaderEnd::CLOSED;
    bool bytes_came = false;  // also a partial line the reader kept back
};

ServerRead server_read(CONNECTION_T* connection, int timeout) {
    ServerRead read;
    if (!connection->server) return read;
    HeaderReadResult result = header_get_result(connection, SIDE_SERVER, timeout);
    read.text = result.text;
    read.end = result.end;
    read.bytes_came = result.text || (connection->server && connection->server->rbuf_len > 0);
    return read;
}

FetchFailure read_failure(const ServerRead& read) {
    switch (read.end) {
    case HeaderEnd::TIMED_OUT: return FetchFailure::TIMED_OUT;
    case HeaderEnd::REFUSED: return FetchFailure::BAD_ANSWER;
    default: return read.bytes_came ? FetchFailure::BAD_ANSWER : FetchFailure::NO_ANSWER;
    }
}

ResendCase resend_case(const CONNECTION_T* connection, const ServerRead& read, bool reused) {
    ResendCase resend;
    resend.method = connection->header->method;
    resend.reused = reused;
    resend.closed = read.end == HeaderEnd::CLOSED;
    resend.bytes_came = read.bytes_came;
    resend.body_relayed = (connection->flags & CONN_DIRECT_POST) != 0;
    return resend;
}

char* header_get_or_retry(CONNECTION_T* connection, int timeout) {
    putlog(LOG_DEBUG | LOG_HEADER, "%s:%d getting headers from server %s timeout: %d", "header_get_reconnect", __LINE__,
           request_host(connection), timeout);
    // protocol_http marks every connection reusable before it writes, so
    // only the pool flag tells a fresh connection from a pooled one; a
    // connection that just carried a 407 is reused as well.
    bool reused = (connection->flags & (CONN_POOLED_SERVER | CONN_UPSTREAM_AUTH)) != 0;
    // Ends at the latest on the first fresh connection: every pooled one
    // taken here leaves the pool.
    for (int retry = 1;; retry++) {
        ServerRead read = server_read(connection, timeout);
        if (read.text) return header_received(connection, read.text);
        if (client_lost(connection)) return nullptr;
        if (!fetch_resend_allowed(resend_case(connection, read, reused))) {
            answer_failed(connection, "noconnect", read_failure(read));
            if (!reused) net_dns_purge(connection->header->host);
            if (connection->flags & CONN_DIRECT_POST) {
                putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] %s dropped connection during direct POST",
                       connection_client_name(connection), request_host(connection));
                connection->keepalive = 0;
            } else {
                putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] failed to get response headers from %s ",
                       connection_client_name(connection), request_host(connection));
            }
            return nullptr;
        }
        putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] retry:%d to get response headers from %s ",
               connection_client_name(connection), retry, request_host(connection));
        int result = protocol_reconnect(connection);
        if (result < 0) {
            protocol_connect_failed(connection, result);
            putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] retrying failed to get response headers from %s ",
                   connection_client_name(connection), request_host(connection));
            return nullptr;
        }
        request_resend(connection);
        reused = (connection->flags & CONN_POOLED_SERVER) != 0;
    }
}

}  // namespace

char* header_get_reconnect(CONNECTION_T* connection, int timeout) {
    if (!connection || !connection->header) return nullptr;
    char* text = header_get_or_retry(connection, timeout);
    // A server that did not answer in time may still answer later: its
    // connection must not carry another request, whose client would get
    // that late answer.
    if (!text) connection->server_keepalive = 0;
    return text;
}

int proxy_socks4(CONNECTION_T* connection) {
    if (!connection || !connection->server || !connection->header) return NET_BAD_ARGUMENTS;
    const HEADER* header = connection->header;
    return socks4_handshake(connection->server, header->host, header->port, username, socks_wait(connection));
}

int proxy_socks5(CONNECTION_T* connection) {
    if (!connection || !connection->server || !connection->header) return NET_CONNECT_FAILED;
    const HEADER* header = connection->header;
    return socks5_handshake(connection->server, header->host, header->port, connection->forward_user,
                            connection->forward_password, socks_wait(connection));
}

int proxy_connect(CONNECTION_T* connection) {
    if (!connection || !connection->header || !connection->server) return NET_CONNECT_FAILED;
    HEADER* own = connection->header;
    HeaderPtr tunnel(header_new());
    tunnel->request_kind = HDR_CONNECT;
    tunnel->port = own->port;
    header_text_set(&tunnel->method, "CONNECT");
    header_text_set(&tunnel->host, own->host);
    header_text_set(&tunnel->scheme, own->scheme);
    connection->header = tunnel.get();
    // A 407 can only be answered on the same connection: the CONNECT must not
    // ask the proxy to close it.
    int server_keepalive = connection->server_keepalive;
    connection->server_keepalive = 1;

    header_send(tunnel.get(), connection, SIDE_SERVER, SEND_PROXY);
    bool open = false;
    for (;;) {
        char* text = header_get(connection, SIDE_SERVER, connection->timeout);
        if (!text) break;
        http_header_free(connection->rheader);
        connection->rheader = http_header_parse_response(text);
        free(text);
        if (!connection->rheader) break;
        int status = connection->rheader->status_code;
        if (status == 200) {
            open = true;
            break;
        }
        if (status != 407 || (connection->flags & CONN_UPSTREAM_AUTH) || proxy_authenticate(connection) != 1) break;
        putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s]authentication required by proxy server for CONNECT to %s:%d",
               connection_client_name(connection), tunnel->host ? tunnel->host : "-", int(tunnel->port));
        connection->flags |= CONN_UPSTREAM_AUTH;
    }
    http_header_free(connection->rheader);
    connection->rheader = nullptr;
    connection->header = own;
    connection->server_keepalive = server_keepalive;
    return open ? 1 : NET_CONNECT_FAILED;
}
