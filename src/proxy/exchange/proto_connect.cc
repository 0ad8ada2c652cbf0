// CONNECT tunnels: the upstream proxy is asked for the tunnel when we go
// through one, the client is told it stands, and bytes are relayed both ways
// until a side closes. Also the connect-back test of an upstream proxy.
#include "proto_connect.h"
#include "connection.h"
#include "connection_header.h"
#include "fetch_failure.h"
#include "header.h"
#include "log.h"
#include "net_connect.h"
#include "socket.h"
#include "stats.h"
#include "statcount.h"
#include "templates.h"
#include "connection_transfer.h"
#include "upstream_auth.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

namespace {

const char* host_name(const HEADER* header) {
    return header->host ? header->host : "-";
}

// Asks the upstream HTTP proxy for the tunnel, answering one 407. False
// with the failure the client is told of.
bool upstream_tunnel(CONNECTION_T* connection, FetchFailure* failure) {
    HEADER* header = connection->header;
    // A 407 can only be answered on the same connection: the CONNECT must not
    // ask the proxy to close it. The tunnel is never reused afterwards anyway.
    connection->server_keepalive = 1;
    header_send(header, connection, SIDE_SERVER, SEND_PROXY);
    for (;;) {
        HeaderReadResult read = header_get_result(connection, SIDE_SERVER, connection->timeout);
        http_header_free(connection->rheader);
        connection->rheader = read.text ? http_header_parse_response(read.text) : nullptr;
        free(read.text);
        int status = connection->rheader ? connection->rheader->status_code : 0;
        if (status == 200) return true;
        if (status != 407 || (connection->flags & CONN_UPSTREAM_AUTH) || proxy_authenticate(connection) != 1) {
            putlog(LOG_ERROR | LOG_REQUEST, "[IP:%s] failed CONNECT to %s:%d", connection_client_name(connection),
                   host_name(header), int(header->port));
            // An upstream that refused the tunnel answered, but not with
            // anything the client can use.
            *failure =
                !read.text && read.end == HeaderEnd::TIMED_OUT ? FetchFailure::TIMED_OUT : FetchFailure::BAD_ANSWER;
            return false;
        }
        http_header_free(connection->rheader);
        connection->rheader = nullptr;
        putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] authentication required by server for CONNECT to %s:%d",
               connection_client_name(connection), host_name(header), int(header->port));
        connection->flags |= CONN_UPSTREAM_AUTH;
    }
}

void tunnel_relay(CONNECTION_T* connection) {
    Socket* client = connection->client;
    HEADER* header = connection->header;
    // The tunnel's small writes go out at once (see transfer_tunnel).
    client->NoDelay(true);
    client->Blocking(true);
    client->Clear(1);
    client->PutSock("HTTP/1.1 200 Connection Established\r\nConnection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n\r\n");
    // The client must have the answer before any server byte follows it.
    client->Flush();
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] established CONNECT to %s:%d", connection_client_name(connection),
           host_name(header), int(header->port));
    // An established tunnel is logged like any answered request.
    if (connection->log_entry.status == 0) connection->log_entry.status = 200;
    int64_t relayed = net_proxy(connection, -1);
    if (relayed > 0) connection->log_entry.size = relayed;
}

// A TCP listener on the given address with an ephemeral port; -1 on failure.
int listener_open(struct sockaddr_in address) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    address.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

constexpr int UPSTREAM_ANSWERED = -2;

// The one connection the upstream proxy makes to the listener, -1 when none
// came in time, or UPSTREAM_ANSWERED when the proxy answered instead.
int listener_accept(int listener, int timeout, int upstream) {
    struct pollfd pfd[2] = {{listener, POLLIN, 0}, {upstream, POLLIN, 0}};
    int ready;
    do {
        ready = poll(pfd, 2, timeout > 0 ? timeout * 1000 : 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 1) return -1;
    if (pfd[0].revents & POLLIN) return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return UPSTREAM_ANSWERED;
}

// An upstream proxy that asks for credentials before it connects back gets
// the forward rule's once, as any request through it would.
bool upstream_challenge_answered(CONNECTION_T* connection) {
    char* text = header_get(connection, SIDE_SERVER, connection->timeout);
    http_header_free(connection->rheader);
    connection->rheader = text ? http_header_parse_response(text) : nullptr;
    free(text);
    bool answered = connection->rheader && connection->rheader->status_code == 407 &&
                    !(connection->flags & CONN_UPSTREAM_AUTH) && proxy_authenticate(connection) == 1;
    http_header_free(connection->rheader);
    connection->rheader = nullptr;
    if (answered) connection->flags |= CONN_UPSTREAM_AUTH;
    return answered;
}

}  // namespace

int protocol_connect(CONNECTION_T* connection) {
    if (!connection || !connection->header) return 0;
    HEADER* header = connection->header;
    putlog(LOG_REQUEST, "CONNECT [IP:%s] %s:%d", connection_client_name(connection), host_name(header),
           int(header->port));
    statincr_connectrequests(connection);

    bool ready = connection->server && connection->client && !connection->client->closed;
    FetchFailure failure = FetchFailure::UNREACHABLE;
    if (ready && connection->forward_mode == FORWARD_HTTP) ready = upstream_tunnel(connection, &failure);
    if (ready) {
        tunnel_relay(connection);
    } else {
        int status = fetch_failure_status(failure);
        if (template_section) template_section->send("noconnect", connection, status);
        connection->log_entry.set_cachecode(TCP_CONNECTION_FAILED);
        connection->log_entry.status = status;
    }
    connection->keepalive = 0;
    connection->server_keepalive = 0;
    http_header_free(connection->rheader);
    connection->rheader = nullptr;
    return 0;
}

void proxy_test(CONNECTION_T* connection) {
    if (!connection || !connection->header || !connection->server) return;
    HEADER* header = connection->header;
    http_header_free(connection->rheader);
    connection->rheader = nullptr;
    connection->server_keepalive = 0;

    struct sockaddr_in local = {};
    socklen_t length = sizeof local;
    if (getsockname(connection->server->fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET)
        return;
    int listener = listener_open(local);
    if (listener < 0) return;
    length = sizeof local;
    getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);
    char address[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local.sin_addr, address, sizeof address);
    header_text_set(&header->host, address);
    header_text_set(&header->path, "/");
    header->port = ntohs(local.sin_port);
    header_complete(header);
    // A 407 can only be answered on the same connection.
    connection->server_keepalive = 1;
    header_send(header, connection, SIDE_SERVER, SEND_PROXY);

    int accepted;
    do {
        accepted = listener_accept(listener, connection->ctimeout, connection->server->fd);
    } while (accepted == UPSTREAM_ANSWERED && upstream_challenge_answered(connection));
    close(listener);
    if (accepted < 0) return;
    Socket* upstream = connection->server;
    connection->server = new Socket(accepted);
    char* text = header_get(connection, SIDE_SERVER, connection->timeout);
    if (text) connection->rheader = http_header_parse_request(text);
    free(text);
    delete connection->server;
    connection->server = upstream;
    connection->server_keepalive = 0;
}
