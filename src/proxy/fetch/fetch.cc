// The proxy's own HTTP client: a connection record without a client carries
// one GET to the URL's server and reads the answer whole, bounded in time
// and size, then hands the server connection to the pool when it may stay.
#include "fetch.h"
#include "connection.h"
#include "connection_body.h"
#include "connection_header.h"
#include "fatal.h"
#include "filebuf.h"
#include "global.h"
#include "mem.h"
#include "owned_connection.h"
#include "proto_http.h"
#include "protocol.h"
#include "serverpool.h"
#include "socket.h"
#include "upstream_auth.h"
#include "url.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

namespace {

const char* const FETCH_USER_AGENT = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)";

// Watches every body byte as the socket hands it out: past the bound or
// past the deadline the read is refused, so a trickling or endless peer
// cannot hold the caller.
struct FetchWatch {
    time_t deadline = 0;  // 0: none
    uint64_t body_max = HTTP_FETCH_BODY_MAX;
    uint64_t seen = 0;
};

int fetch_watch(void* context, unsigned len, const char*) {
    auto* watch = static_cast<FetchWatch*>(context);
    watch->seen += len;
    if (watch->seen > watch->body_max) return -1;
    if (watch->deadline && time(nullptr) > watch->deadline) return -1;
    return 0;
}

// Seconds one wait may take: the cap, shortened to what is left of the
// deadline (at least one, so that a wait still happens).
int fetch_wait(time_t deadline, int cap) {
    if (!deadline) return cap;
    long left = long(deadline - time(nullptr));
    return int(std::max(1L, std::min(long(cap), left)));
}

OwnedConnection fetch_connection(time_t deadline) {
    OwnedConnection connection(connection_new());
    connection->flags |= CONN_CLIENT_GONE | CONN_ICAP_RESPONSE;
    connection->client_ip = xstrdup("127.0.0.1");
    connection->interface_ip = xstrdup("127.0.0.1");
    connection->forward_mode = FORWARD_DIRECT;
    connection->ctimeout = fetch_wait(deadline, connection->ctimeout);
    connection->timeout = fetch_wait(deadline, connection->timeout);
    return connection;
}

}  // namespace

HEADER* fetch_get_request(const URL* url) {
    HEADER* request = header_new();
    request->request_kind = HDR_ABSOLUTE;
    request->http_version = 2;
    request->port = uint32_t(url->port);
    header_text_set(&request->method, "GET");
    header_text_set(&request->scheme, url->scheme);
    header_text_set(&request->host, url->host);
    header_text_set(&request->path, url->path);
    header_complete(request);
    if (url->user) header_text_set(&request->url_username, url->user);
    if (url->password) header_text_set(&request->url_password, url->password);
    return request;
}

namespace {

HEADER* fetch_request(const URL* url, const HTTP_HEADER_LIST* headers) {
    HEADER* request = fetch_get_request(url);
    if (headers) request->header_list = *headers;
    else request->header_list.push_back(HTTP_HEADER{1, "User-Agent", FETCH_USER_AGENT});
    return request;
}

// The request, once; with the URL's credentials as Basic when it has any.
void fetch_send(CONNECTION_T* connection) {
    HEADER* request = connection->header;
    if (request->url_username || request->url_password) {
        if (authenicate_basic_response(connection) == 1) return;
    }
    header_send(request, connection, SIDE_SERVER, SEND_ORIGIN);
}

// The whole body, or null when it came short, broken or over its bound.
Filebuf* fetch_body(CONNECTION_T* connection, const FetchBounds& bounds, time_t deadline) {
    const HEADER* response = connection->rheader;
    if ((response->hdr_flags & HDR_HAS_LENGTH) && response->content_length > bounds.body_max) return nullptr;
    FetchWatch watch;
    watch.deadline = deadline;
    watch.body_max = bounds.body_max;
    int id = connection->server->CallBackAdd(fetch_watch, &watch, SOCKET_EVENT_READ);
    std::unique_ptr<Filebuf> body(http_transfer_filebuf(connection, SIDE_SERVER));
    if (connection->server) connection->server->CallBackRemove(id);
    if (connection->flags & CONN_TRANSFER_FAILED) return nullptr;
    return body.release();
}

// Pooled under the request's server without credentials, or closed.
void fetch_server_release(CONNECTION_T* connection) {
    Socket* server = connection->server;
    connection->server = nullptr;
    if (!server) return;
    const HEADER* request = connection->header;
    if (connection->server_keepalive == 1 && global && global->serverpool)
        global->serverpool->Add(server, request->scheme, request->host, int(request->port), nullptr, nullptr,
                                connection->pool_owner);
    else delete server;
}

}  // namespace

HTTPRESPONSE* http_fetch(URL* url, const HTTP_HEADER_LIST* headers) {
    return http_fetch_bounded(url, headers, FetchBounds());
}

HTTPRESPONSE* http_fetch_bounded(URL* url, const HTTP_HEADER_LIST* headers, const FetchBounds& bounds) {
    // Only plain HTTP is spoken here; anything else would go out unencrypted
    // or to the wrong port.
    if (!url || !url->host || !url->scheme || strcmp(url->scheme, "http") != 0) return nullptr;
    time_t deadline = bounds.deadline > 0 ? time(nullptr) + bounds.deadline : 0;
    OwnedConnection connection = fetch_connection(deadline);
    connection->header = fetch_request(url, headers);

    if (protocol_start(connection.get()) < 0) {
        connection->server_keepalive = 0;
        return nullptr;
    }
    fetch_send(connection.get());
    std::unique_ptr<char, decltype(&free)> text(
        header_get_reconnect(connection.get(), fetch_wait(deadline, HTTP_FETCH_HEADER_WAIT)), free);
    if (text) connection->rheader = http_header_parse_response(text.get());
    std::unique_ptr<Filebuf> body;
    if (connection->rheader && connection->server) {
        connection->timeout = fetch_wait(deadline, connection->timeout);
        connection->ctimeout = fetch_wait(deadline, connection->ctimeout);
        body.reset(fetch_body(connection.get(), bounds, deadline));
        if (body) keepalive_check_server(connection.get());
    }
    if (!body) connection->server_keepalive = 0;
    fetch_server_release(connection.get());
    if (!body) return nullptr;

    auto* response = new (std::nothrow) HTTPRESPONSE;
    if (!response) FATAL_ALLOC("http_fetch", unsigned(sizeof(HTTPRESPONSE)));
    response->header = connection->rheader;
    connection->rheader = nullptr;
    response->body = body.release();
    return response;
}

void httpresponse_free(HTTPRESPONSE* response) {
    if (!response) return;
    http_header_free(response->header);
    delete response->body;
    delete response;
}
