// The answers to an upload that cannot go on, shared by the road and the
// exchange: the upload-limit refusal and the body that came short; and the
// reading of a body whole, which answers one that comes short.
#include "upload_refusal.h"
#include "connection.h"
#include "connection_body.h"
#include "connection_continue.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "socket.h"
#include "templates.h"
#include <cstdio>

void upload_refuse(CONNECTION_T* connection, uint64_t size, uint64_t limit) {
    char limit_text[32];
    snprintf(limit_text, sizeof limit_text, "%llu", (unsigned long long)limit);
    // The connection ends with this answer, so the refused body is never
    // read: whatever follows on the wire is not taken for a request.
    connection->keepalive = 0;
    if (connection->header) connection->header->hdr_flags &= ~HDR_HAS_BODY;
    VARIABLES& v = connection->variables;
    for (const char* name : {"FILTER", "REASON", "LIMIT_TYPE", "UPLOADLIMIT"}) v.erase(name);
    v["FILTER"] = "Upload Limits";
    v["REASON"] = limit_text;
    v["LIMIT_TYPE"] = "Upload Limit";
    v["UPLOADLIMIT"] = limit_text;
    // The answer must reach the client: without an entry or a built-in page
    // for the name, the generic page answers.
    if (template_section && !template_section->send("uploadlimit", connection, 200))
        template_section->send(TEMPLATE_FALLBACK, connection, 200);
    putlog(LOG_WARNING | LOG_LIMITS, "blocked: upload size: %zu limit: %zu", size_t(size), size_t(limit));
    LogEntry& log = connection->log_entry;
    log.set_cachecode(TCP_DENIED);
    log.set_peercode(1);
    log.peer = "quorvanel";
    log.status = 403;
    log.size = (int64_t)size;
    log.filter_name = "limit_section";
    log.filter_reason = limit_text;
}

void upload_body_unusable(CONNECTION_T* connection) {
    connection->keepalive = 0;
    if (connection->header) connection->header->hdr_flags &= ~HDR_HAS_BODY;
    bool client_gone = !connection->client || connection->client->closed || (connection->flags & CONN_CLIENT_GONE);
    LogEntry& log = connection->log_entry;
    int64_t sent = 0;
    if (!client_gone && template_section) {
        if (!template_section->send("badrequest", connection, 400))
            template_section->send(TEMPLATE_FALLBACK, connection, 400);
        sent = log.size;
    }
    log.set_cachecode(TCP_DENIED);
    log.set_peercode(1);
    log.peer = "quorvanel";
    log.status = 400;
    log.size = sent;
    log.filter_name = "security-restrictions";
    log.filter_reason = "invalid request body";
}

bool upload_body_take(CONNECTION_T* connection, const char* where) {
    connection_continue_send(connection);
    delete connection->body;
    connection->body = http_transfer_filebuf(connection, SIDE_CLIENT);
    if (connection->flags & CONN_TRANSFER_FAILED) {
        upload_body_unusable(connection);
        return false;
    }
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d  buffered %zu bytes of POSTDATA", where, __LINE__,
           size_t(connection->body->size));
    return true;
}
