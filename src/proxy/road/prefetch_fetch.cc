// One prefetch fetch: a connection record without a client, built for the
// client that queued the URL, passes that client's access and request
// checks, goes to the server through the normal handlers and leaves the
// response in the cache.
#include "prefetch_fetch.h"
#include "cache.h"
#include "connection.h"
#include "fatal.h"
#include "fetch.h"
#include "forward.h"
#include "hstream.h"
#include "interface_request.h"
#include "log.h"
#include "mem.h"
#include "own_endpoint.h"
#include "owned_connection.h"
#include "prefetch.h"
#include "prefetch_links.h"
#include "processors.h"
#include "proto_ftp.h"
#include "proto_http.h"
#include "protocol.h"
#include "socket.h"
#include "threads.h"
#include "url.h"
#include "worker.h"
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace {

const char* const PREFETCH_USER_AGENT = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)";

char* text_copy(const char* text) {
    char* copy = xstrdup(text ? text : "");
    if (!copy) FATAL_ALLOC("protocol_prefetch", unsigned(strlen(text ? text : "") + 1));
    return copy;
}

// The worker's slot while it fetches, and back to waiting afterwards. The
// texts are made before the lock is taken: nothing allocates or logs under it.
void slot_show(const char* url_text) {
    int slot = thread_find();
    if (slot < 0) return;
    char* ip = text_copy("0.0.0.0");
    char* url = text_copy(url_text);
    char* method = text_copy("PREFETCH");
    pthread_mutex_lock(&threadlistlock);
    thread_entry_t& entry = threads[slot];
    entry.state = THREAD_PREFETCH;
    {
        std::lock_guard<std::mutex> texts(entry.texts_lock);
        std::swap(entry.ip, ip);
        std::swap(entry.url, url);
        std::swap(entry.method, method);
        entry.requests++;
        entry.started = time(nullptr);
    }
    pthread_mutex_unlock(&threadlistlock);
    free(ip);
    free(url);
    free(method);
}

void slot_reset() {
    int slot = thread_find();
    if (slot < 0) return;
    char* url = nullptr;
    char* method = nullptr;
    pthread_mutex_lock(&threadlistlock);
    thread_entry_t& entry = threads[slot];
    entry.state = THREAD_STARTING;
    {
        std::lock_guard<std::mutex> texts(entry.texts_lock);
        std::swap(entry.url, url);
        std::swap(entry.method, method);
    }
    entry.connection = nullptr;
    pthread_mutex_unlock(&threadlistlock);
    free(url);
    free(method);
}

// The record the fetch runs on: no client, the requester's addresses.
OwnedConnection prefetch_connection(const PREFETCH_QUEUE* node) {
    OwnedConnection c(connection_new());
    const PrefetchRequester& requester = node->requester;
    c->flags = CONN_CLIENT_GONE | CONN_PREFETCH;
    c->client_id = node->client_id;
    c->prefetch_depth = node->depth;
    c->client_ip = text_copy(requester.client_ip.empty() ? "127.0.0.1" : requester.client_ip.c_str());
    c->interface_ip = text_copy(requester.interface_ip.empty() ? "127.0.0.1" : requester.interface_ip.c_str());
    c->listen_port = requester.listen_port;
    c->ldap_profiles = requester.ldap_profiles;
    c->transfer_allowance = node->cap;
    return c;
}

HEADER* prefetch_request(const PREFETCH_QUEUE* node) {
    HEADER* request = fetch_get_request(node->url);
    header_text_set(&request->referer, request->full_url);
    header_text_set(&request->accept_encoding, "gzip, deflate");
    if (node->headers) {
        request->header_list = *node->headers;
        // The list keeps the client's User-Agent among the lines the writer
        // takes from their members.
        for (const HTTP_HEADER& line : request->header_list)
            if (strcasecmp(line.name.c_str(), "User-Agent") == 0)
                header_text_set(&request->user_agent, line.value.c_str());
    } else {
        header_text_set(&request->user_agent, PREFETCH_USER_AGENT);
    }
    if (!node->requester.forwarded_for.empty())
        header_text_set(&request->x_forwarded_for, node->requester.forwarded_for.c_str());
    return request;
}

void refusal_log(const CONNECTION_T* c, const char* why) {
    putlog(LOG_PREFETCH | LOG_SECURITY, "[IP:%s] prefetch of %s refused: %s", c->client_ip,
           c->header && c->header->full_url ? c->header->full_url : "-", why);
}

// The requester's checks, as the road runs them for a request of its own:
// the access rule (with its permission to use the proxy), the web interface,
// and the request-check stage with the profiles the requester held. True
// when the fetch may go on.
bool prefetch_admitted(CONNECTION_T* c, const PrefetchRequester& requester) {
    if (processors.Execute(auth, c, c->body) == 1) {
        refusal_log(c, "access rules");
        return false;
    }
    // A client served transparently has its requests fetched as well, only
    // in the other form.
    if (!(c->permissions & (PERM_PROXY | PERM_TRANSPARENT))) {
        refusal_log(c, "no proxy permission");
        return false;
    }
    if (interface_request_addressed(c)) {
        refusal_log(c, "the proxy's own interface");
        return false;
    }
    c->profiles = requester.profiles;
    if (processors.Execute(reqcheck, c, nullptr) == 1) {
        refusal_log(c, "request checks");
        return false;
    }
    // Told to the access rule only: the server is not told of the client.
    header_text_set(&c->header->x_forwarded_for, nullptr);
    return true;
}

std::string address_text(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
    return text;
}

int address_port(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

// Whether the server connection leads back into this proxy, whatever name
// the link gave it.
bool server_is_self(const CONNECTION_T* c) {
    if (!c->server || c->server->fd < 0) return false;
    sockaddr_storage peer{}, local{};
    socklen_t peer_length = sizeof peer, local_length = sizeof local;
    if (getpeername(c->server->fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) return false;
    if (getsockname(c->server->fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return false;
    // The address the connection left from equals its destination when
    // that is one of this machine's own.
    return endpoint_is_own(address_text(peer), address_port(peer), {address_text(local)}, own_listen_endpoints());
}

void prefetch_log_entry(CONNECTION_T* c) {
    LogEntry& log = c->log_entry;
    log.client = "prefetch";
    log.method = c->header->method;
    if (c->header->full_url) log.url = c->header->full_url;
    log.set_cachecode(TCP_MISS);
}

void prefetch_run(CONNECTION_T* c) {
    if (protocol_start(c) < 0) {
        c->server_keepalive = 0;
        return;
    }
    if (c->forward_mode == FORWARD_DIRECT && server_is_self(c)) {
        refusal_log(c, "the proxy itself");
        c->server_keepalive = 0;
        return;
    }
    const char* scheme = c->header->scheme;
    if (scheme && strcasecmp(scheme, "http") == 0) protocol_http(c);
    else if (scheme && strcasecmp(scheme, "ftp") == 0) protocol_ftp(c);
}

}  // namespace

int protocol_prefetch(PREFETCH_QUEUE* node) {
    if (!node || !node->url) return 0;
    std::unique_ptr<char, decltype(&free)> url_text(url_create(node->url), free);
    slot_show(url_text.get());
    if (cache_section && url_text && cache_section->exists(url_text.get())) {
        slot_reset();
        return 0;
    }
    OwnedConnection c = prefetch_connection(node);
    c->header = prefetch_request(node);
    if (prefetch_admitted(c.get(), node->requester)) {
        if (forward_section) forward_section->forward_do(c.get());
        prefetch_log_entry(c.get());
        // No access-log line: the entry only serves the handlers.
        prefetch_run(c.get());
    }
    worker_cache_release(c.get());
    delete c->htmlstream;
    c->htmlstream = nullptr;
    worker_server_release(c.get());
    c.reset();
    slot_reset();
    return 1;
}
