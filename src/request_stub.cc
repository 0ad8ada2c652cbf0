// PLACEHOLDER until the request driver exists: reads one request header,
// answers "404 Not Found" with an empty body and keeps the connection alive
// as the request asked. Enough to exercise keep-alive, pipelining and the
// client pool; delete this file when the driver lands.
#include "request.h"
#include "connection.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "settings.h"
#include "socket.h"
#include "threads.h"
#include <cstdlib>
#include <cstring>

namespace {

// Serves one request per call: handle_request marks the worker's slot in the shared thread table
// busy, reads and parses the header, settles connection->keepalive and then writes the reply.
// Every exit returns 0, so the outcome is carried by connection->keepalive and
// connection->log_entry instead. The log entry is reset before the read, and each path fills it
// again.
void slot_mark_serving(const CONNECTION_T* connection) {
    int slot = thread_find();
    char* ip = xstrdup(connection->client_ip);
    pthread_mutex_lock(&threadlistlock);
    thread_entry_t& entry = threads[slot];
    entry.state = THREAD_BUSY;
    entry.requests = connection->requests;
    // The slot owns its ip string. The new copy is made before locking, so only the swap happens
    // under threadlistlock.
    free(entry.ip);
    entry.ip = ip;
    entry.started = time(nullptr);
    pthread_mutex_unlock(&threadlistlock);
}

// Fills the log entry for both early exits, 408 and 400, where handle_request writes no reply
// itself.
void log_refusal(CONNECTION_T* connection, int status) {
    LogEntry& entry = connection->log_entry;
    entry.set_cachecode(9);
    entry.set_peercode(1);
    entry.peer = "quorvanel";
    entry.size = 0;
    entry.status = status;
}

}  // namespace

int handle_request(CONNECTION_T* connection) {
    slot_mark_serving(connection);
    Socket* client = connection->client;
    client->Set_timeout(CLIENT_POOL_TIMEOUT);
    connection->log_entry.Reset();
    connection->log_entry.client_id = connection->client_id;

    char* text = header_get(connection, SIDE_CLIENT, connection->timeout);
    if (!text) {
        if (connection->requests == 0) connection->keepalive = 0;
        putlog(LOG_WARNING | LOG_REQUEST, "timeout waiting for request #%d header from %s", connection->requests,
               connection->client_ip);
        log_refusal(connection, 408);
        return 0;
    }
    connection->header = http_header_parse_request(text);
    // The header outlives this buffer, so it must not point into it.
    free(text);
    HEADER* header = connection->header;
    if (!header) {
        if (connection->requests == 0) connection->keepalive = 0;
        log_refusal(connection, 400);
        return 0;
    }
    // -1 means the header gave no preference. With proxy_keepalive -1 and keepalive 0 the result
    // is 0; with both -1, http_version decides.
    int keep = header->proxy_keepalive != -1 ? header->proxy_keepalive : header->keepalive;
    connection->keepalive = keep != -1 ? keep : (header->http_version == 2 ? 1 : 0);
    // Must precede the reply, whose Connection value is taken from keepalive.
    if (client->closed) connection->keepalive = 0;

    client->PutSock("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: %s\r\n\r\n",
                    connection->keepalive == 1 ? "keep-alive" : "close");
    LogEntry& entry = connection->log_entry;
    entry.set_cachecode(2);
    entry.set_peercode(1);
    entry.peer = "quorvanel";
    entry.status = 404;
    if (header->method) entry.method = header->method;
    entry.url = header->full_url ? header->full_url : (header->path ? header->path : "-");
    return 0;
}
