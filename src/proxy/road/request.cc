// The request driver: the road of one request, from its first header byte
// to the handler that answers it, as one list of steps. This file holds the
// road itself and the steps that read and parse the request header; the
// helpers every step shares are in request_shared.cc.
#include "request.h"
#include "connection.h"
#include "connection_header.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "processors.h"
#include "proxy_headers.h"
#include "request_steps.h"
#include "settings.h"
#include "socket.h"
#include "thread_slot.h"
#include "threads.h"
#include "urlcommand.h"
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

namespace {

using StepFunction = Step (*)(RequestRoad&);

// The road of a request, in order. Every step either passes the request on
// or finishes it; the worker loop does everything that follows.
const StepFunction REQUEST_ROAD[] = {
    request_start,            // thread slot, request variables, log record
    request_header_read,      // header block from the client within the timeout
    request_header_parse,     // first parse; keep-alive
    request_commands_first,   // URL commands out of the host; category scores; profiles
    request_reqheader_stage,  // processors of stage reqheader on the raw header
    request_header_reparse,   // parse again what the stage left
    request_commands_second,  // URL commands again; header variables; limits
    request_body_read,        // request body by the upload rules
    request_process,          // stages auth and reqmod
    request_policy_again,     // profiles, limits, bypass, command permission
    request_redirect_check,   // "limits" page, redirect rules, "https", header filter
    request_permissions,      // CONNECT, proxy, transparent and web-interface requests
    request_command_answers,  // "prefetch", "template", "profiles", "offline", "cache", "filter"
    request_reqcheck_stage,   // processors of stage reqcheck
    request_cache_lookup,     // cached object, revalidation
    request_content_coding,   // Accept-Encoding towards the server
    request_server_connect,   // upstream choice and server connection
    request_dispatch,         // CONNECT tunnel, HTTP or FTP handler
};

void start_variables(CONNECTION_T* connection) {
    VARIABLES& v = connection->variables;
    variables_set(v, "IP", connection->client_ip ? connection->client_ip : "");
    variables_set(v, "PORT", std::to_string(connection->listen_port));
    variables_set(v, "TIME", std::to_string((unsigned long)time(nullptr)));
    variables_set(v, "INTERFACE", connection->interface_ip ? connection->interface_ip : "");
    variables_set(v, "VERSION", header_version_label());
    variables_set(v, "CLIENTID", std::to_string(connection->client_id));
}

// X-Forwarded-For names the client behind a peer proxy.
void log_forwarded_client(CONNECTION_T* connection) {
    const HEADER* header = connection->header;
    if (header && header->x_forwarded_for) connection->log_entry.client = header->x_forwarded_for;
}

// A header that did not parse (or that a stage dropped) leaves bytes on the
// wire that are no request of their own: the connection cannot go on.
// A header that cannot be parsed is answered, never left hanging: the
// client gets the "badrequest" page with "Connection: close", then the
// connection ends, so nothing after the refused header is read as a request.
Step header_refused(CONNECTION_T* connection, const char* message) {
    if (connection->requests == 0) putlog(LOG_WARNING | LOG_REQUEST, message, connection->client_ip);
    connection_input_left_unread(connection);
    http_header_free(connection->header);
    connection->header = nullptr;
    request_template_send(connection, "badrequest", 400);
    int64_t sent = connection->log_entry.size;
    request_log_unanswered(connection, 400, "security-restrictions", "invalid headers");
    connection->log_entry.size = sent;
    return Step::DONE;
}

// The rest of a cut block cannot be told from a next request: the client
// gets 408 and the connection ends.
Step header_cut(CONNECTION_T* connection) {
    connection->keepalive = 0;
    request_template_send(connection, "badrequest", 408);
    int64_t sent = connection->log_entry.size;
    request_log_unanswered(connection, 408, "security-restrictions", "header timeout");
    connection->log_entry.size = sent;
    return Step::DONE;
}

// The Referer carried commands and a redirect repeating the request with
// them has gone out; the record says 400, not the 302 that was sent.
Step commands_redirected(CONNECTION_T* connection) {
    http_header_free(connection->header);
    connection->header = nullptr;
    request_log_unanswered(connection, 400, "security-restrictions", "invalid url command");
    return Step::DONE;
}

// Stage reqheader works on the raw text inside a buffer, without copying.
// The size counts the terminating NUL. The text taken back out is always
// NUL-terminated, whatever a processor left.
char* reqheader_run(CONNECTION_T* connection, char* text) {
    Filebuf raw;
    raw.data = text;
    raw.size = raw.allocated = (uint32_t)strlen(text) + 1;
    processors.Execute(reqheader, connection, &raw);
    if (raw.data && (raw.size == 0 || raw.data[raw.size - 1] != '\0')) raw.Add("", 1);
    char* result = raw.data;
    raw.data = nullptr;
    raw.size = raw.allocated = 0;
    return result;
}

}  // namespace

// ---- the steps ----

Step request_start(RequestRoad& road) {
    CONNECTION_T* connection = road.connection;
    slot_mark_own_busy(connection, time(nullptr));
    if (connection->requests == 0 && connection->client)
        putlog(LOG_NETWORK, "fd: %d allowed connect from %s on port %d ", connection->client->fd,
               connection->client_ip, connection->listen_port);
    // A new connection's first header is awaited under the general rule's
    // timeouts, as every later one is, not under the built-in default.
    if (connection->requests == 0) request_profiles_update(connection);
    start_variables(connection);
    LogEntry& log = connection->log_entry;
    log.interface_ip = connection->variables["INTERFACE"];
    log.interface_port = connection->variables["PORT"];
    log.client_id = connection->client_id;
    request_pace_start(connection);
    return Step::NEXT;
}

HeaderVerdict request_header_verdict(HeaderEnd end, bool has_text) {
    switch (end) {
    case HeaderEnd::COMPLETE: return HeaderVerdict::PARSE;
    case HeaderEnd::REFUSED: return HeaderVerdict::REFUSE;
    // A client that stopped short is still there, but what it sent is not
    // its request: the lines still to come (an If-Match, a Range) could
    // change what the request does. It is told so, never carried out.
    case HeaderEnd::TIMED_OUT: return has_text ? HeaderVerdict::TIMED_OUT_CUT : HeaderVerdict::UNANSWERED;
    case HeaderEnd::CLOSED: return HeaderVerdict::UNANSWERED;
    }
    return HeaderVerdict::UNANSWERED;
}

Step request_header_read(RequestRoad& road) {
    CONNECTION_T* connection = road.connection;
    if (!connection->client) return Step::DONE;
    connection->client->Set_timeout(CLIENT_POOL_TIMEOUT);
    HeaderReadResult read = header_get_result(connection, SIDE_CLIENT, connection->timeout);
    road.text.reset(read.text);

    // Fields a previous request of this connection left must not reach
    // this request's record.
    LogEntry& log = connection->log_entry;
    log.Reset();
    log.client = connection->client_ip ? connection->client_ip : "-";
    log.useragent = log.referer = "-";

    HeaderVerdict verdict = request_header_verdict(read.end, road.text != nullptr);
    if (verdict == HeaderVerdict::PARSE) return Step::NEXT;
    road.text.reset();
    if (verdict == HeaderVerdict::REFUSE) return header_refused(connection, "unacceptable header block from %s");
    if (connection->requests == 0) connection->keepalive = 0;
    putlog(LOG_WARNING | LOG_REQUEST, "timeout waiting for request #%d header from %s", connection->requests,
           connection->client_ip);
    if (verdict == HeaderVerdict::TIMED_OUT_CUT) return header_cut(connection);
    request_log_unanswered(connection, 408, "security-restrictions",
                           connection->requests == 0 ? "keepalive timeout" : "header timeout");
    return Step::DONE;
}

Step request_header_parse(RequestRoad& road) {
    CONNECTION_T* connection = road.connection;
    // The masked copy is made only for a line that is written.
    if (!debug_line_dropped(LOG_DEBUG | LOG_HEADER))
        putlog(LOG_DEBUG | LOG_HEADER, "[IP:%s] client [request:%d] headers:\n%s", connection->client_ip,
               connection->requests, header_mask_credentials(road.text.get()).c_str());
    http_header_free(connection->header);
    connection->header = http_header_parse_request(road.text.get());
    if (!connection->header) return header_refused(connection, "invalid header recieved from %s");
    log_forwarded_client(connection);
    request_keepalive_decide(connection);
    int major = connection->header->http_major;
    if (major != -1 && major != 1) {
        request_log_request(connection);
        request_refuse(connection, Refusal::VERSION);
        return Step::DONE;
    }
    return Step::NEXT;
}

Step request_commands_first(RequestRoad& road) {
    CONNECTION_T* connection = road.connection;
    if (url_command_extract(connection) == 0) return commands_redirected(connection);
    request_category_scores(connection);
    request_profiles_update(connection);
    return Step::NEXT;
}

Step request_reqheader_stage(RequestRoad& road) {
    CONNECTION_T* connection = road.connection;
    http_header_free(connection->header);
    connection->header = nullptr;
    road.text.reset(reqheader_run(connection, road.text.release()));
    if (!road.text) return header_refused(connection, "[IP:%s] processors: headers: invalid results");
    return Step::NEXT;
}

Step request_header_reparse(RequestRoad& road) {
    CONNECTION_T* connection = road.connection;
    connection->header = http_header_parse_request(road.text.get());
    road.text.reset();
    if (!connection->header) return header_refused(connection, "invalid header received from %s");
    return Step::NEXT;
}

Step request_commands_second(RequestRoad& road) {
    CONNECTION_T* connection = road.connection;
    log_forwarded_client(connection);
    request_profiles_update(connection);
    request_log_request(connection);
    if (url_command_extract(connection) == 0) return commands_redirected(connection);
    url_command_log(connection->url_commands);
    header_variables(connection, "CLIENT", connection->header->header_list);
    if (connection->header->method && strcasecmp(connection->header->method, "HEAD") == 0)
        connection->flags |= CONN_NO_BODY;
    request_profiles_update(connection);
    return request_limits_refused(connection) ? Step::DONE : Step::NEXT;
}

int request_steps_again(CONNECTION_T* connection) {
    if (!connection || !connection->header || !connection->header->raw_header) return 1;
    RequestRoad road{connection, RequestText(strdup(connection->header->raw_header))};
    if (!road.text) return 1;
    // What the request it replaced left of its body belongs to that request.
    connection->flags &= ~(CONN_DIRECT_POST | CONN_NO_BODY | CONN_CONTINUE_SENT | CONN_TRANSFER_FAILED);
    connection->request_length = 0;
    connection->upload_chunk_left = 0;
    connection->held_share.release();
    request_pace_start(connection);
    request_keepalive_decide(connection);
    const StepFunction again[] = {request_reqheader_stage, request_header_reparse, request_commands_second,
                                  request_body_read};
    for (StepFunction step : again)
        if (step(road) == Step::DONE) return 1;
    return 0;
}

int handle_request(CONNECTION_T* connection) {
    if (!connection) return 0;
    RequestRoad road{connection, nullptr};
    for (StepFunction step : REQUEST_ROAD)
        if (step(road) == Step::DONE) break;
    return 0;
}
