// The policy part of the driver's road: authentication and request
// modification, the access rule's permissions for the request's form, the
// URL commands that answer at once, the request-check stage, and the
// refusals the driver answers itself.
#include "connection.h"
#include "header.h"
#include "log.h"
#include "net_connect.h"
#include "own_endpoint.h"
#include "processors.h"
#include "request_steps.h"
#include "upload_refusal.h"
#include "urlcommand.h"
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Texts made from a number hold at most this many characters.
constexpr size_t REFUSAL_TEXT_MAX = 254;

std::string number_text(const char* format, long long number) {
    char text[REFUSAL_TEXT_MAX + 1];
    snprintf(text, sizeof text, format, number);
    return text;
}

// One refusal: what it logs, shows and records.
struct RefusalRow {
    const char* filter;     // variable FILTER
    const char* template_name;
    int code;               // given to the template
    int status;             // access log
    const char* log_filter; // access log
    bool close;             // keep-alive off afterwards
};

RefusalRow refusal_row(Refusal refusal) {
    switch (refusal) {
    case Refusal::CONNECT_METHOD: return {"Security", "noaccess", 200, 403, "security", true};
    case Refusal::CONNECT_PORT: return {"security-restrictions", "noaccess", 404, 403, "security-restrictions", true};
    // The page and logged status of a request looping back, but never a 2xx
    // on the wire: to a CONNECT that says the tunnel is open. The tunnel not
    // opened leaves nothing to keep the connection for.
    case Refusal::CONNECT_SELF: return {"security-restrictions", "nofile", 405, 405, "security-restrictions", true};
    case Refusal::FORM: return {"Security", "noaccess", 200, 403, "security", true};
    case Refusal::MALFORMED: return {"Security", "nofile", 404, 403, "security", true};
    case Refusal::LOOP: return {"security-restrictions", "nofile", 200, 405, "security-restrictions", false};
    case Refusal::BAD_PROTOCOL: return {"Security", "badprotocol", 200, 403, "security", true};
    // We speak HTTP/1.x alone: nothing of another major version is forwarded
    // (RFC 9110 15.6.6).
    case Refusal::VERSION: return {"Security", "badprotocol", 505, 505, "security", true};
    }
    return {"Security", "noaccess", 200, 403, "security", true};
}

const char* text_or_empty(const char* text) { return text ? text : ""; }

// Logs the refusal and gives the variable REASON and the logged reason.
void refusal_explain(CONNECTION_T* connection, Refusal refusal, std::string& reason, std::string& logged) {
    const HEADER* header = connection->header;
    const char* ip = connection->client_ip;
    switch (refusal) {
    case Refusal::CONNECT_METHOD:
        putlog(LOG_SECURITY, "Blocked Security Breach: %s attempted a CONNECT request", ip);
        reason = logged = "CONNECT Method";
        break;
    case Refusal::CONNECT_PORT:
        putlog(LOG_SECURITY, "[IP:%s] Breach: general section: denied: method: CONNECT:%d", ip, int(header->port));
        reason = logged = number_text("CONNECT:%lld", header->port);
        break;
    case Refusal::CONNECT_SELF:
        putlog(LOG_SECURITY, "[IP:%s] Breach: denied: CONNECT to the proxy itself: %s:%d", ip,
               text_or_empty(header->host), int(header->port));
        reason = logged = number_text("request to %lld", header->port);
        break;
    case Refusal::FORM:
        putlog(LOG_SECURITY, "Blocked: Security Breach: %s attempted an unacceptable protocol", ip);
        reason = logged = header->request_kind == HDR_ORIGIN ? "Transparent" : "Proxy";
        break;
    case Refusal::MALFORMED:
        putlog(LOG_SECURITY, "[IP:%s] Breach: malformatted request header", ip);
        putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", ip, text_or_empty(header->host), text_or_empty(header->path));
        reason = logged = "malformatted request";
        break;
    case Refusal::LOOP:
        putlog(LOG_SECURITY, "[IP:%s] Breach: denied: transparent:%d", ip, int(header->port));
        reason = logged = number_text("request to %lld", header->port);
        break;
    case Refusal::BAD_PROTOCOL:
        putlog(LOG_SECURITY, "[IP:%s] Breach: protocol: %s", ip, text_or_empty(header->scheme));
        putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", ip, text_or_empty(header->host), text_or_empty(header->path));
        reason = "URL Filtering Policy";
        logged = "bad protocol";
        break;
    case Refusal::VERSION:
        putlog(LOG_SECURITY, "[IP:%s] Breach: HTTP version not supported: %s %s", ip, text_or_empty(header->method),
               text_or_empty(header->full_url ? header->full_url : header->path));
        reason = logged = "HTTP version";
        break;
    }
}

bool kind_is(const CONNECTION_T* connection, uint32_t kind) { return connection->header->request_kind == kind; }
bool permitted(const CONNECTION_T* connection, uint32_t permission) {
    return (connection->permissions & permission) != 0;
}

// An origin-form request names its server in the Host header, when the
// access rule allows that. "host:port" or just "host".
bool host_from_host_header(CONNECTION_T* connection) {
    HEADER* header = connection->header;
    if (!permitted(connection, PERM_HOST_HEADER) || !header->host_header || !header->host_header[0]) return false;
    std::string text = header->host_header;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        // A port that is no port at all (0 among them) makes the request
        // malformed, as it does in a URL.
        if (!header_port_parse(std::string_view(text).substr(colon + 1), &header->port)) return false;
        text.erase(colon);
    }
    if (text.empty()) return false;
    header_text_set(&header->host, text.c_str());
    return true;
}

// Transparent request: take the server from the Host header; true to go on.
bool origin_form_complete(CONNECTION_T* connection) {
    HEADER* header = connection->header;
    if (!header->host) {
        if (!host_from_host_header(connection)) {
            request_refuse(connection, Refusal::MALFORMED);
            return false;
        }
        request_profiles_update(connection);
        if (request_redirected(connection)) return false;
    }
    if ((int)header->port == connection->listen_port) {
        request_refuse(connection, Refusal::LOOP);
        return false;
    }
    // A URL cut to fit no longer names what was asked for.
    if (!header_complete(header)) {
        request_refuse(connection, Refusal::MALFORMED);
        return false;
    }
    header->request_kind = HDR_ABSOLUTE;
    return true;
}

const char* command_template(CONNECTION_T* connection) {
    url_command_t* command = request_command(connection, "template");
    return command && command->options ? command->options : "unknown";
}

}  // namespace

void request_refuse(CONNECTION_T* connection, Refusal refusal) {
    RefusalRow row = refusal_row(refusal);
    std::string reason, logged;
    refusal_explain(connection, refusal, reason, logged);
    request_filter_variables(connection, row.filter, reason.c_str());
    // The answer says the connection closes; a body still on the wire is
    // then never read, whatever its size, only drained at the close.
    if (row.close) {
        connection->keepalive = 0;
        if (connection->header->hdr_flags & HDR_HAS_BODY) connection_input_left_unread(connection);
        connection->header->hdr_flags &= ~HDR_HAS_BODY;
    }
    request_template_send(connection, row.template_name, row.code);
    request_log_ended(connection, TCP_DENIED, row.status);
    LogEntry& log = connection->log_entry;
    if (refusal == Refusal::CONNECT_PORT || refusal == Refusal::CONNECT_SELF || refusal == Refusal::LOOP) log.size = 0;
    log.filter_name = row.log_filter;
    log.filter_reason = logged;
}

bool request_connect_self_refused(CONNECTION_T* connection) {
    HEADER* header = connection->header;
    // Through a peer the address is the peer's to resolve, not ours.
    if (header->request_kind != HDR_CONNECT || connection->forward_mode != FORWARD_DIRECT || !header->host)
        return false;
    std::vector<ListenEndpoint> listeners = own_listen_endpoints();
    int port = (int)header->port;
    // Only a listener's port needs the name resolved and the interfaces read.
    if (std::none_of(listeners.begin(), listeners.end(), [port](const ListenEndpoint& l) { return l.port == port; }))
        return false;
    // The lookup the connection itself will use (it is cached), so both
    // see the same address.
    std::unique_ptr<HOSTENT, decltype(&hostent_free)> resolved(net_dns(header->host, connection_watch_fd(connection)),
                                                               hostent_free);
    if (!resolved || !resolved->address) return false;
    char ip[INET_ADDRSTRLEN] = "";
    if (!inet_ntop(AF_INET, resolved->address, ip, sizeof ip)) return false;
    if (!endpoint_is_own(ip, port, local_addresses(), listeners)) return false;
    request_refuse(connection, Refusal::CONNECT_SELF);
    return true;
}

void request_refuse_upload(CONNECTION_T* connection, uint64_t size, uint64_t limit) {
    upload_refuse(connection, size, limit);
}

// ---- the steps ----

Step request_process(RequestRoad& road) {
    CONNECTION_T* connection = road.connection;
    return process_request(connection, connection->body) == 0 ? Step::DONE : Step::NEXT;
}

Step request_policy_again(RequestRoad& road) {
    CONNECTION_T* connection = road.connection;
    request_profiles_update(connection);
    if (request_limits_refused(connection)) return Step::DONE;
    bypass_check(connection);
    // From here on only a permitted client's commands act.
    if (!permitted(connection, PERM_URL_COMMANDS)) {
        url_command_free(connection->url_commands);
        connection->url_commands = nullptr;
    }
    return Step::NEXT;
}

Step request_redirect_check(RequestRoad& road) {
    CONNECTION_T* connection = road.connection;
    if (request_command(connection, "limits")) {
        request_show_limits(connection);
        return Step::DONE;
    }
    if (request_redirected(connection)) return Step::DONE;
    HEADER* header = connection->header;
    if (request_command(connection, "https")) {
        if (header->hdr_flags & HDR_DEFAULT_PORT) header->port = 443;
        connection->flags |= CONN_HTTPS | CONN_TLS_SERVER;
    }
    request_slot_update(connection);
    request_headers_filter(connection);
    return Step::NEXT;
}

Step request_permissions(RequestRoad& road) {
    CONNECTION_T* connection = road.connection;
    HEADER* header = connection->header;
    if (kind_is(connection, HDR_CONNECT)) {
        if (!permitted(connection, PERM_CONNECT)) {
            request_refuse(connection, Refusal::CONNECT_METHOD);
            return Step::DONE;
        }
        if (!request_connect_port_allowed(connection, (int)header->port)) {
            request_refuse(connection, Refusal::CONNECT_PORT);
            return Step::DONE;
        }
    } else {
        if (request_for_interface(connection)) {
            putlog(LOG_REQUEST, "request for web interface from %s", connection->client_ip);
            request_interface_serve(connection);
            return Step::DONE;
        }
        bool absolute = kind_is(connection, HDR_ABSOLUTE);
        bool origin = kind_is(connection, HDR_ORIGIN);
        if ((absolute && !permitted(connection, PERM_PROXY)) || (origin && !permitted(connection, PERM_TRANSPARENT)) ||
            (!absolute && !origin)) {
            request_refuse(connection, Refusal::FORM);
            return Step::DONE;
        }
        if (origin && !origin_form_complete(connection)) return Step::DONE;
    }
    request_url_variables(connection);
    if (header->full_url) variables_set(connection->variables, "URL", header->full_url);
    request_log_request(connection);
    request_count_host(connection);
    return Step::NEXT;
}

Step request_command_answers(RequestRoad& road) {
    CONNECTION_T* connection = road.connection;
    if (!connection->url_commands) return Step::NEXT;
    if (request_command(connection, "prefetch")) {
        if (!request_prefetch_queue(connection)) return Step::DONE;
        bool named = request_command(connection, "template") != nullptr;
        request_template_send(connection, named ? command_template(connection) : "unknown", named ? 200 : 404);
        return Step::DONE;
    }
    if (request_command(connection, "template")) {
        request_template_send(connection, command_template(connection), 200);
        return Step::DONE;
    }
    if (request_command(connection, "profiles")) {
        request_show_profiles(connection);
        return Step::DONE;
    }
    if (request_command(connection, "offline")) connection->flags |= CONN_OFFLINE;
    if (request_command(connection, "cache")) {
        request_show_cache(connection);
        return Step::DONE;
    }
    if (request_command(connection, "filter")) {
        request_show_filter(connection);
        return Step::DONE;
    }
    return Step::NEXT;
}

Step request_reqcheck_stage(RequestRoad& road) {
    CONNECTION_T* connection = road.connection;
    if (processors.Execute(reqcheck, connection, nullptr) != 1) return Step::NEXT;
    connection->log_entry.set_cachecode(TCP_DENIED);
    return Step::DONE;
}
