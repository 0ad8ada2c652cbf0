// Response buffering and its limits: the decision to read a body whole, the
// processor stages over a whole body, the buffer deadline of a waiting
// client, and the download allowance checked against an announced length.
#include "proto_http_buffer.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "interface_request.h"
#include "log.h"
#include "processors.h"
#include "proto_http.h"
#include "proto_http_cache.h"
#include "socket.h"
#include "templates.h"
#include "urlcommand.h"
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <sys/socket.h>

namespace {

// Compression towards the client: wanted by the rule, possible for the
// client, and for a MIME type the rule names.
bool compression_wanted(CONNECTION_T* connection) {
    HEADER* response = connection->rheader;
    if (!general_section || general_section->compressout_get(connection) != 1) return false;
    if (!client_accept_encoding(connection) || !response->content_type || response->content_encoding) return false;
    if (!accepts_encoded_content(connection)) return false;
    return general_section->encodemime_check(connection, response->content_type) == 1;
}

}  // namespace

bool buffer_check(CONNECTION_T* connection) {
    if (!connection || !connection->header || !connection->rheader) return false;
    HEADER* request = connection->header;
    HEADER* response = connection->rheader;
    url_command_t** commands = connection->url_commands;

    // "process" raises the limit to its own bound, and no further.
    if ((response->hdr_flags & HDR_HAS_LENGTH) && response->content_length > download_buffer_limit_of(connection)) {
        putlog(LOG_DEBUG | LOG_REQUEST, "warn: [IP:%s] response exceeds maximum download buffer size",
               connection_client_name(connection));
        return false;
    }
    // A prefetch buffers only to decode a body for its link extraction.
    if (connection->flags & CONN_PREFETCH) return connection->htmlstream && response->content_encoding;
    if (response->content_encoding && !accepts_encoded_content(connection)) return true;
    if (response->chunked && request->http_version == 1) return true;
    if (processors.Execute(buffcheck, connection, nullptr) == 1) return true;
    connection->flags &= ~CONN_PROCESS;
    if (url_command_find(commands, "raw") || url_command_find(commands, "htmltree")) return true;
    if (response->content_encoding && connection->htmlstream) return true;
    return compression_wanted(connection);
}

bool buffer_rest_plain(int client_http_version) {
    return client_http_version < 2;
}

bool process_response(CONNECTION_T* connection, Filebuf* body) {
    if (processors.Execute(respcheck, connection, body) == 1) {
        connection->log_entry.set_cachecode(TCP_DENIED);
        connection->log_entry.status = 403;
        return false;
    }
    processors.Execute(respmod, connection, body);
    // Only a body a scanner has vouched for is clean: one that passed because
    // a scan failed, was bypassed or had no scanner must be scanned again.
    bool vouched = (connection->flags & CONN_SCANNED) && !(connection->flags & CONN_SCAN_FAILED);
    if (connection->cachemap && vouched) exchange_cache_mark_clean(connection->cachemap);
    return true;
}

bool buffer_detaches(CONNECTION_T* connection) {
    return buffer_wait_of(connection) > 0;
}

time_t buffertimeout_set(CONNECTION_T* connection) {
    int wait = buffer_wait_of(connection);
    if (wait < 0) wait = 0;
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] buffer timeout: %u", connection_client_name(connection), unsigned(wait));
    connection->buffer_deadline = wait ? time(nullptr) + wait : 0;
    return time_t(wait);
}

void buffertimeout_check(CONNECTION_T* connection) {
    if (!connection || (connection->flags & CONN_CLIENT_GONE)) return;
    if (!(connection->flags & CONN_BUFFERED) || !(connection->flags & CONN_STORING)) return;
    if (!connection->cachemap || connection->buffer_deadline == 0 || connection->buffer_deadline > time(nullptr))
        return;
    exchange_cache_hold_for_client(connection->cachemap);
    exchange_cache_send_status(connection);
    connection->keepalive = 0;
    // This runs inside a read whose caller still holds the client socket:
    // the connection is ended here, the object is freed with the connection.
    Socket* client = connection->client;
    if (client) {
        client->Flush();
        if (client->fd >= 0) shutdown(client->fd, SHUT_RDWR);
        client->closed = true;
    }
    connection->flags |= CONN_CLIENT_GONE;
}

bool transfer_limit_check(CONNECTION_T* connection) {
    HEADER* response = connection ? connection->rheader : nullptr;
    if (!response || isthis_interface_request(connection)) return true;
    if (!(response->hdr_flags & HDR_HAS_LENGTH)) return true;
    if (connection->cachemap && !(connection->flags & CONN_LIMIT_CACHED)) return true;
    // Unsigned, so that "no limit" (-1) never refuses.
    uint64_t allowance = uint64_t(connection->transfer_allowance);
    if (response->content_length <= allowance) return true;

    putlog(LOG_WARNING | LOG_LIMITS, "[IP:%s] transfer would exceed transfer limit",
           connection_client_name(connection));
    char text[32];
    snprintf(text, sizeof text, "%" PRIu64, allowance);
    VARIABLES& variables = connection->variables;
    variables.erase("FILTER");
    variables.erase("REASON");
    variables.erase("LIMIT_TYPE");
    variables["FILTER"] = "Download Limits";
    variables["REASON"] = text;
    variables["LIMIT_TYPE"] = "Download Limit";
    variables["DOWNLOADLIMIT"] = text;
    connection->keepalive = 0;
    uint64_t length = response->content_length;
    if (template_section) template_section->send("downloadlimit", connection, 200);
    LogEntry& log = connection->log_entry;
    log.set_cachecode(TCP_DENIED);
    log.set_peercode(1);
    log.peer = "quorvanel";
    log.status = 403;
    log.size = int64_t(length);
    log.filter_name = "limit_section";
    log.filter_reason = text;
    return false;
}
