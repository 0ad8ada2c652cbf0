// The helpers every step of the request driver shares: access-log records
// of requests that end early, request variables, template answers, the
// thread slot's request and URL-command lookup. They call nothing else of
// the driver, so the steps and the services below them can all use them.
#include "client_departure.h"
#include "connection.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "request_resend.h"
#include "request_steps.h"
#include "socket.h"
#include "templates.h"
#include "threads.h"
#include "upload_refusal.h"
#include "urlcommand.h"
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <utility>

void request_log_ended(CONNECTION_T* connection, CacheCode cache_code, int status) {
    LogEntry& log = connection->log_entry;
    log.set_cachecode(cache_code);
    log.set_peercode(1);
    log.peer = "quorvanel";
    log.status = status;
}

void request_log_unanswered(CONNECTION_T* connection, int status, const char* filter, const char* reason) {
    request_denied_record(connection->log_entry, status, 0, filter, reason);
}

void request_filter_variables(CONNECTION_T* connection, const char* filter, const char* reason) {
    connection->variables.erase("FILTER");
    connection->variables.erase("REASON");
    connection->variables["FILTER"] = filter;
    connection->variables["REASON"] = reason;
}

// The road's answers must reach the client: a name with neither an entry
// nor a built-in page still answers, with the generic page.
void request_template_send(CONNECTION_T* connection, const char* name, int code) {
    if (!template_section || template_section->send(name, connection, code)) return;
    template_section->send(TEMPLATE_FALLBACK, connection, code);
}

void request_url_variables(CONNECTION_T* connection) {
    const HEADER* header = connection->header;
    VARIABLES& v = connection->variables;
    if (header->host) variables_set(v, "HTTP_HOST", header->host);
    variables_set(v, "HTTP_FILE", header->path ? header->path : "");
    variables_set(v, "HTTP_METHOD", header->method ? header->method : "");
    variables_set(v, "HTTP_PROTO", header->scheme ? header->scheme : "");
    variables_set(v, "HTTP_PORT", std::to_string(header->port));
}

void request_pace_start(CONNECTION_T* connection) {
    connection->request_pace = TransferPace{};
    connection->request_pace.rule = request_pace_judge;
}

bool request_client_left(CONNECTION_T* connection) {
    if (!client_socket_left(connection->client)) return false;
    const HEADER* header = connection->header;
    client_departure_mark(connection, "",
                          std::string("client left before ") + (header && header->host ? header->host : "") +
                              (header && header->path ? header->path : "") + " was forwarded");
    // Nothing went to it: no access-log record (status 0) says it was
    // answered, whatever status an earlier stage set; the line above stays.
    connection->log_entry.status = 0;
    return true;
}

void request_log_request(CONNECTION_T* connection) {
    const HEADER* header = connection->header;
    LogEntry& log = connection->log_entry;
    if (header->method) log.method = header->method;
    if (header->full_url) log.url = header->full_url;
    if (header->user_agent) log.useragent = header->user_agent;
    if (header->referer) log.referer = header->referer;
}

void request_slot_update(CONNECTION_T* connection) {
    const HEADER* header = connection->header;
    char* ip = xstrdup(connection->client_ip);
    char* url = xstrdup(header->full_url);
    char* method = xstrdup(header->method);
    // The slot's own thread changes its texts under the slot's own lock;
    // the table's lock only to find a slot not found before.
    int slot = thread_own_slot();
    bool table = slot < 0;
    if (table) {
        pthread_mutex_lock(&threadlistlock);
        slot = thread_find_locked();
    }
    if (slot >= 0) {
        thread_entry_t& entry = threads[slot];
        std::lock_guard<std::mutex> texts(entry.texts_lock);
        std::swap(entry.ip, ip);
        std::swap(entry.url, url);
        std::swap(entry.method, method);
    }
    if (table) pthread_mutex_unlock(&threadlistlock);
    free(ip);
    free(url);
    free(method);
}

url_command_t* request_command(CONNECTION_T* connection, const char* name) {
    return url_command_find(connection->url_commands, name);
}
