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
#include "request_resend.h"
#include "socket.h"
#include "templates.h"
#include <cinttypes>
#include <cstdio>

namespace {

// The connection ends with the answer, so the rest of the body is never
// read: whatever follows on the wire is not taken for a request, and is
// drained at the close so that the client gets to read the answer.
void upload_end(CONNECTION_T* connection) {
    connection_input_left_unread(connection);
    if (connection->header) connection->header->hdr_flags &= ~HDR_HAS_BODY;
}

bool client_gone(const CONNECTION_T* connection) {
    return !connection->client || connection->client->closed || (connection->flags & CONN_CLIENT_GONE);
}

// The answer must reach the client: without an entry or a built-in page for
// the name, the generic page answers. True when a page went.
bool upload_page_send(CONNECTION_T* connection, const char* page, int code) {
    if (!template_section) return false;
    if (!template_section->send(page, connection, code)) template_section->send(TEMPLATE_FALLBACK, connection, code);
    return true;
}

}  // namespace

void request_denied_record(LogEntry& log, int status, int64_t size, const char* filter, const char* reason) {
    log.set_cachecode(TCP_DENIED);
    log.set_peercode(1);
    log.peer = "quorvanel";
    log.status = status;
    log.size = size;
    log.filter_name = filter;
    log.filter_reason = reason;
}

void upload_refuse(CONNECTION_T* connection, uint64_t size, uint64_t limit) {
    char limit_text[32];
    snprintf(limit_text, sizeof limit_text, "%llu", (unsigned long long)limit);
    upload_end(connection);
    VARIABLES& v = connection->variables;
    for (const char* name : {"FILTER", "REASON", "LIMIT_TYPE", "UPLOADLIMIT"}) v.erase(name);
    v["FILTER"] = "Upload Limits";
    v["REASON"] = limit_text;
    v["LIMIT_TYPE"] = "Upload Limit";
    v["UPLOADLIMIT"] = limit_text;
    upload_page_send(connection, "uploadlimit", 200);
    putlog(LOG_WARNING | LOG_LIMITS, "blocked: upload size: %zu limit: %zu", size_t(size), size_t(limit));
    request_denied_record(connection->log_entry, 403, (int64_t)size, "limit_section", limit_text);
}

void upload_body_unusable(CONNECTION_T* connection) {
    if (connection->request_pace.slow) {
        upload_body_too_slow(connection);
        return;
    }
    upload_end(connection);
    LogEntry& log = connection->log_entry;
    int64_t sent = 0;
    if (!client_gone(connection) && upload_page_send(connection, "badrequest", 400)) sent = log.size;
    request_denied_record(log, 400, sent, "security-restrictions", "invalid request body");
}

void upload_body_too_slow(CONNECTION_T* connection) {
    putlog(LOG_WARNING | LOG_REQUEST,
           "[IP:%s] request body too slow: less than %" PRIu64
           " bytes a second over %d seconds of waiting for it "
           "after the first %d; request ended",
           connection_client_name(connection), REQUEST_HOLD_PACE_MIN_RATE, REQUEST_HOLD_PACE_WINDOW,
           REQUEST_HOLD_PACE_GRACE);
    upload_end(connection);
    LogEntry& log = connection->log_entry;
    int64_t sent = 0;
    if (!client_gone(connection) && upload_page_send(connection, "badrequest", 408)) sent = log.size;
    request_denied_record(log, 408, sent, "security-restrictions", "request body timeout");
}

bool upload_body_take(CONNECTION_T* connection, const char* where, int line) {
    connection_continue_send(connection);
    delete connection->body;
    connection->body = http_transfer_filebuf(connection, SIDE_CLIENT);
    if (connection->flags & CONN_TRANSFER_FAILED) {
        upload_body_unusable(connection);
        return false;
    }
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d  buffered %zu bytes of POSTDATA", where, line,
           size_t(connection->body->size));
    return true;
}
