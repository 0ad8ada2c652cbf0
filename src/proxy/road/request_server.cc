// The last stretch of the driver's road: the cache lookup, the content
// coding asked of the server, the server connection, and the dispatch to
// the handler of the request's method and scheme.
#include "cache.h"
#include "compat.h"
#include "connection.h"
#include "header.h"
#include "log.h"
#include "processors.h"
#include "proxy_headers.h"
#include "request_steps.h"
#include "stats.h"
#include "statcount.h"
#include <strings.h>

namespace {

// Replaces (or, with null, removes) the request's Accept-Encoding. The
// writer sends it from the member, so the list keeps it as the parser
// files such a line (kind 0), never as an ordinary line that would go out
// a second time.
void accept_encoding_set(HEADER* header, const char* value) {
    header_text_set(&header->accept_encoding, value);
    for (auto line = header->header_list.begin(); line != header->header_list.end();) {
        if (strcasecmp(line->name.c_str(), "Accept-Encoding") == 0) line = header->header_list.erase(line);
        else ++line;
    }
    if (value) header->header_list.push_back(HTTP_HEADER{0, "Accept-Encoding", value});
}

bool scheme_is(const HEADER* header, const char* scheme) {
    return header->scheme && strcasecmp(header->scheme, scheme) == 0;
}

}  // namespace

// A held object: answers here when it cannot serve the request, else marks
// the request conditional when the object needs revalidation. False when
// the client has been answered.
bool request_cache_hit(CONNECTION_T* connection) {
    // The flags and the request-side freshness test in one hold of the lock.
    bool offline = (connection->flags & CONN_OFFLINE) != 0;
    connection->cached_answer.taken = false;
    return request_cache_hit(connection,
                             cache_section->hit_flags(connection->cachemap, offline ? nullptr : connection->header));
}

bool request_cache_hit(CONNECTION_T* connection, unsigned flags) {
    CACHEMAP* object = connection->cachemap;
    bool offline = (connection->flags & CONN_OFFLINE) != 0;
    if (flags & CACHE_INVALID) {
        // Another request dropped the object between the lookup and this
        // look at its flags (its revalidation brought a new body): let it go
        // and fetch the object from the origin, as for any miss.
        putlog(LOG_CACHE, "invalidated while opened, fetched again: %s", object->url);
        cache_section->cache_close(object, false);
        connection->cachemap = nullptr;
        connection->cached_answer.taken = false;
        connection->log_entry.set_cachecode(TCP_MISS);
        statincr_cachemiss(connection);
        return true;
    }
    if (flags & CACHE_BUFFERWAIT) {
        cache_section->send_status(connection, object);
        return false;
    }
    putlog(LOG_CACHE, "hit: %s", object->url);
    if (!offline && (flags & CACHE_VALIDATE)) {
        connection->cached_answer.taken = false;
        connection->flags |= CONN_REVALIDATE;
        conditional_header(connection->header, object);
    }
    connection->log_entry.set_cachecode(TCP_HIT);
    statincr_cachehit(connection);
    return true;
}

Step request_cache_lookup(RequestRoad& road) {
    CONNECTION_T* connection = road.connection;
    if (request_command(connection, "fresh") || !request_cacheable(connection)) {
        connection->log_entry.set_cachecode(TCP_MISS);
    } else if (unsigned flags = 0; !request_cache_open(connection, &flags)) {
        connection->log_entry.set_cachecode(TCP_MISS);
        statincr_cachemiss(connection);
    } else if (!request_cache_hit(connection, flags)) {
        return Step::DONE;
    }
    if ((connection->flags & CONN_OFFLINE) && !connection->cachemap) {
        request_template_send(connection, "nocache", 404);
        return Step::DONE;
    }
    return Step::NEXT;
}

Step request_content_coding(RequestRoad& road) {
    CONNECTION_T* connection = road.connection;
    HEADER* header = connection->header;
    if (request_compress_in(connection)) {
        if (!request_accepts_encoded(connection)) {
            connection->flags |= CONN_ASKED_ENCODING;
            accept_encoding_set(header, "gzip, deflate");
            putlog(LOG_DEBUG | LOG_REQUEST, "asking server for encoded content");
        }
    } else {
        accept_encoding_set(header, nullptr);
    }
    return Step::NEXT;
}

Step request_server_connect(RequestRoad& road) {
    CONNECTION_T* connection = road.connection;
    if (connection->server) return Step::NEXT;
    while (!connection->cachemap || (connection->flags & CONN_REVALIDATE)) {
        // A client gone during the checks (a stalled lookup, for one) has
        // nothing fetched for it.
        if (request_client_left(connection)) return Step::DONE;
        connection->flags &= ~CONN_POOLED_SERVER;
        connection->forward_mode = FORWARD_DIRECT;
        request_forward_choose(connection);
        if (request_connect_self_refused(connection)) return Step::DONE;
        int result = request_protocol_start(connection);
        if (result >= 0) break;
        if (request_client_left(connection)) return Step::DONE;
        if (!connection->cachemap) {
            putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection failed host: %s", connection->client_ip,
                   connection->header->host ? connection->header->host : "");
            connection->variables.erase("FILTER");
            connection->variables.erase("REASON");
            int status = request_connect_failure_status(result);
            request_template_send(connection, error_to_template(result), status);
            request_log_ended(connection, TCP_CONNECTION_FAILED, status);
            return Step::DONE;
        }
        connection->flags &= ~CONN_REVALIDATE;
        putlog(LOG_WARNING | LOG_CACHE, "using unvalidated cache for failed connection");
    }
    return Step::NEXT;
}

Step request_dispatch(RequestRoad& road) {
    CONNECTION_T* connection = road.connection;
    HEADER* header = connection->header;
    if (header->request_kind == HDR_CONNECT) {
        request_protocol_connect(connection);
        return Step::DONE;
    }
    if (request_command(connection, "proxytest")) {
        request_show_proxytest(connection);
        return Step::DONE;
    }
    connection->flags |= CONN_PROCESS;
    bool from_cache = connection->cachemap && !(connection->flags & CONN_REVALIDATE);
    if (connection->forward_mode == FORWARD_HTTP || from_cache) {
        request_protocol_http(connection);
        return Step::DONE;
    }
    if (protocols.Execute(header->scheme ? header->scheme : "", connection) != -1) return Step::DONE;
    if (scheme_is(header, "http")) request_protocol_http(connection);
    else if (scheme_is(header, "ftp")) request_protocol_ftp(connection);
    else request_refuse(connection, Refusal::BAD_PROTOCOL);
    return Step::DONE;
}
