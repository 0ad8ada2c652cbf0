// Section "icap": the service entries, their OPTIONS query, ICAP
// connections through the server pool, the choice of entries for a request
// and the processors. The exchange itself is in icap_exchange.cc.
#include "icap.h"
#include "client_departure.h"
#include "connection.h"
#include "field.h"
#include "filebuf.h"
#include "global.h"
#include "header_writer.h"
#include "interface_test.h"
#include "log.h"
#include "misc.h"
#include "net_connect.h"
#include "processors.h"
#include "profile_find.h"
#include "scan_frame.h"
#include "serverpool.h"
#include "settings.h"
#include "socket.h"
#include "subsection.h"
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <shared_mutex>
#include <strings.h>

// Passes requests and responses through ICAP services and learns from each service how large a
// preview it takes. update builds the entries, and copying one into the list sends the OPTIONS
// query through get_max_preview. At request time a processor calls process, which hands the buffer
// to protocol_icap for each matching entry in turn. Connections come from get_icap_socket, from
// the shared pool where possible, and go back through icap_socket_park once their reply has been
// read in full. The entries are read under the shared section lock, which stays held during the
// exchanges.
ICAPSection* icap_section = nullptr;

namespace {

constexpr FieldSpec global_fields[] = {
    {ICAPSection::ENABLED, "enabled", FIELD_BOOL},
};

// ICAP's constructor finds each value by the enum position given first in the row, so rows, enum
// and constructor must change together.
constexpr FieldSpec entry_fields[] = {
    {ICAPSection::ENTRY_ENABLED, "enabled", FIELD_BOOL},
    {ICAPSection::ENTRY_COMMENT, "comment", FIELD_STRING},
    {ICAPSection::ENTRY_PROFILES, "profiles", FIELD_STRING_LIST},
    {ICAPSection::ENTRY_HOST, "host", FIELD_STRING},
    {ICAPSection::ENTRY_SERVICE, "service", FIELD_STRING},
    {ICAPSection::ENTRY_PORT, "port", FIELD_INT, FIELD_PORT},
    {ICAPSection::ENTRY_METHODS, "methods", FIELD_STRING_SELECT_MANY},
};

// Part of the pool's key. Find and Add must use the same scheme, host and port, or parked
// connections would not be found again.
constexpr const char* kScheme = "icap";

// The header text read from the server is released with free, not delete, so the smart pointer
// needs its own deleter.
struct FreeText {
    void operator()(char* text) const { free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// An idle ICAP connection has nothing to say until asked: anything readable
// is the server's close (or stray bytes that would pass for the next
// reply), and one that is not writable is of no use either.
bool icap_socket_sound(Socket* socket) {
    // Bytes already in the read buffer have left the kernel, so poll would not report them; they
    // need this separate test.
    if (socket->closed || socket->input_broken || socket->fd < 0 || socket->rbuf_len > 0) return false;
    struct pollfd watch = {socket->fd, POLLOUT | POLLIN, 0};
    // A timeout of 0 makes this a look, not a wait. A sound idle socket is writable and gives 1; 0
    // (nothing ready) and -1 (error) both reject it.
    if (poll(&watch, 1, 0) != 1) return false;
    // A sound socket shows POLLOUT alone. After the server has closed, POLLIN is set as well, and
    // the socket is turned down although it still looks writable.
    return (watch.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0 && (watch.revents & POLLOUT);
}

Socket* icap_socket_pooled(const char* host, unsigned port) {
    if (!global || !global->serverpool) return nullptr;
    // Find hands the socket over, and a rejected one is deleted and not put back, so the loop ends
    // with a sound socket or with the pool out of matches.
    while (Socket* socket = global->serverpool->Find(kScheme, host, int(port), nullptr, nullptr, SERVERPOOL_SHARED)) {
        if (icap_socket_sound(socket)) return socket;
        net_linger_off(socket->fd);
        delete socket;
        putlog(LOG_WARNING | LOG_NETWORK, "icap: server pool returned an unusable ICAP socket");
    }
    return nullptr;
}

// Reads the reply to OPTIONS; null when none came.
Text options_reply(Socket* socket, const std::string& query) {
    socket->Write(query.data(), int(query.size()));
    socket->Flush();
    // A send that failed shows up as a closed socket, which saves waiting ICAP_OPTIONS_WAIT for a
    // reply that cannot come.
    if (socket->closed) return nullptr;
    HeaderReadResult read = header_read(socket, nullptr, SIDE_SERVER, "ICAP server", ICAP_OPTIONS_WAIT);
    if (read.end != HeaderEnd::COMPLETE) {
        // The text is owned here even when the header is incomplete, so it has to be freed before
        // null is returned.
        free(read.text);
        return nullptr;
    }
    return Text(read.text);
}

int preview_logged(const char* host, unsigned port, const char* service, int answer) {
    // An answer of -1 is logged as 4294967295, because it passes through unsigned before it is
    // widened. The value returned stays -1.
    putlog(LOG_ICAP, "%s:%d/%s preview size set to: %zu", host, int(port), service, size_t(unsigned(answer)));
    return answer;
}

// Whether an OPTIONS reply carries a body, which would be read as the next
// exchange's reply if the connection were parked with it unread.
bool options_has_body(const HEADER* reply) {
    // "Encapsulated: opt-body=0" announces a body and "null-body=0" does not; a reply without the
    // header counts as having none.
    return reply->encapsulated && s_strcasestr(reply->encapsulated, "opt-body") != nullptr;
}

}  // namespace

Socket* get_icap_socket(const char* host, unsigned port, bool fresh, bool* pooled) {
    // fresh passes over the pool. Through pooled the caller learns whether a failure may be due to
    // an old connection and is worth a second try. The socket returned belongs to the caller.
    Socket* socket = fresh ? nullptr : icap_socket_pooled(host, port);
    if (pooled) *pooled = socket != nullptr;
    if (socket) return socket;
    int fd = net_connect(host, int(port), CLIENT_POOL_TIMEOUT);
    if (fd < 1) {
        putlog(LOG_ERROR | LOG_ICAP, "%s: connection to %s:%d", "failed", host, int(port));
        return nullptr;
    }
    putlog(LOG_DEBUG | LOG_ICAP, "%s: connection to %s:%d", "successful", host, int(port));
    // Every send and receive is bounded, so a server that stops reading
    // cannot hold the worker beyond the reply wait.
    scan_io_bound(fd, ICAP_REPLY_WAIT);
    return new Socket(fd);
}

// Takes the socket over in every case: without a pool it is deleted, so the caller must not touch
// it afterwards. The last reply must have been read to its end, since the next user expects a
// silent connection.
void icap_socket_park(Socket* socket, const char* host, unsigned port) {
    if (!socket) return;
    if (!global || !global->serverpool) {
        delete socket;
        return;
    }
    global->serverpool->Add(socket, kScheme, host, int(port), nullptr, nullptr, SERVERPOOL_SHARED);
}

int get_max_preview(int methods, const char* host, const char* service, unsigned port) {
    const char* label = icap_method_label(methods);
    std::string query = icap_options_request(host, port, service, header_version_label());
    Text reply;
    std::unique_ptr<Socket> socket;
    // A parked connection the server has just closed fails at once; one
    // fresh connection tells that apart from a server that does not answer.
    for (int attempt = 0; attempt < 2 && !reply; ++attempt) {
        bool pooled = false;
        socket.reset(get_icap_socket(host, port, attempt > 0, &pooled));
        if (!socket) return preview_logged(host, port, service, -1);
        reply = options_reply(socket.get(), query);
        // Only a failure on a pooled connection leads to a second round, which asks for a fresh
        // one. If the first was already new, the server itself did not answer and the loop ends.
        if (!pooled) break;
    }
    if (!reply) {
        putlog(LOG_ERROR | LOG_ICAP, "no response for OPTIONS query");
        putlog(LOG_DEBUG | LOG_ICAP, "%s: options-query: response:\n%s", label, "NULL");
        return preview_logged(host, port, service, -1);
    }
    putlog(LOG_DEBUG | LOG_ICAP, "%s: options-query: response:\n%s", label, reply.get());
    if (!icap_reply_shaped(reply.get())) return preview_logged(host, port, service, -1);
    HeaderPtr parsed(http_header_parse_response(reply.get()));
    if (!parsed) return preview_logged(host, port, service, -1);
    int status = parsed->status_code;
    putlog(LOG_DEBUG | LOG_ICAP, "%s: options-query response: %d: %s", label, status,
           status == 100 ? "send body" : "get out");
    if (status != 200) {
        putlog(LOG_ERROR | LOG_ICAP, "failed to get response for options query");
        return preview_logged(host, port, service, -1);
    }
    // -1 stands for "no preview size known" and differs from a server's "Preview: 0". "Preview:
    // 1024" gives 1024, a value without leading digits gives 0, and the first such line counts.
    int answer = -1;
    for (const HTTP_HEADER& line : parsed->header_list) {
        if (strcasecmp(line.name.c_str(), "Preview") != 0) continue;
        answer = int(strtoul(line.value.c_str(), nullptr, 10));
        putlog(LOG_DEBUG | LOG_ICAP, "%s: %s", line.name.c_str(), line.value.c_str());
        break;
    }
    // Parked only if the server keeps the connection open and nothing is left unread. On the other
    // paths the unique_ptr closes the matter by destroying the socket.
    if (parsed->keepalive != 0 && !options_has_body(parsed.get())) icap_socket_park(socket.release(), host, port);
    return preview_logged(host, port, service, answer);
}

ICAP::ICAP(const Item& item)
    : enabled(item.fields.at(ICAPSection::ENTRY_ENABLED).int_value),
      comment(item.fields.at(ICAPSection::ENTRY_COMMENT).text),
      profiles(item.fields.at(ICAPSection::ENTRY_PROFILES).string_list),
      host(item.fields.at(ICAPSection::ENTRY_HOST).text),
      service(item.fields.at(ICAPSection::ENTRY_SERVICE).text),
      port(item.fields.at(ICAPSection::ENTRY_PORT).int_value),
      methods(item.fields.at(ICAPSection::ENTRY_METHODS).int_value) {}

// Copying is not cheap here: max_preview is not taken over from the other entry but asked from the
// service again, which can block on the network.
ICAP::ICAP(const ICAP& other)
    : enabled(other.enabled),
      comment(other.comment),
      profiles(other.profiles),
      host(other.host),
      service(other.service),
      port(other.port),
      methods(other.methods) {
    // In a slave, or for an entry that is disabled or lacks a host or service, no query is sent
    // and the size stays -1.
    bool ask = !slave && enabled == 1 && !host.empty() && !service.empty();
    max_preview = ask ? get_max_preview(methods, host.c_str(), service.c_str(), unsigned(port)) : -1;
}

bool ICAP::applies(CONNECTION_T* connection, int method_bits) const {
    // One shared method bit is enough. Host and service are tested too, so an entry half filled in
    // is passed over and not tried.
    return enabled && profile_find(connection->profiles, profiles) && (methods & method_bits) && !host.empty() &&
           !service.empty();
}

ICAPSection::ICAPSection() : Section("icap", 0) {
    layout_check(global_fields);
    layout_check("icap", entry_fields);
    enabled = &fields[ENABLED].int_value;
    processors.Add(icap_reqmod, reqmod);
    processors.Add(icap_respmod, respmod);
    processors.Add(icap_buffcheck, buffcheck);
}

ICAPSection::~ICAPSection() = default;

void ICAPSection::update() {
    // Cleared before the early return, so removing the subsection also removes its entries.
    entries.clear();
    Subsection* list = subsection_get("icap");
    if (!list) return;
    // Room for all first: a copy asks its service, so no entry may be copied
    // again by the vector growing.
    entries.reserve(list->items.size());
    for (const Item& item : list->items) {
        ICAP built(item);
        // The copy made here is what sends the OPTIONS query; building the entry in place from the
        // item would leave the preview size unasked.
        entries.push_back(built);
    }
}

int ICAPSection::check_match(CONNECTION_T* connection, int methods) {
    std::shared_lock<Section> guard(*this);
    if ((connection->bypass & BYPASS_ICAP) || !*enabled) return 0;
    for (const ICAP& entry : entries)
        if (entry.applies(connection, methods)) return 1;
    return 0;
}

int ICAPSection::process(CONNECTION_T* connection, Filebuf* buffer, int methods) {
    std::shared_lock<Section> guard(*this);
    if ((connection->bypass & BYPASS_ICAP) || !*enabled) return 0;
    for (const ICAP& entry : entries) {
        // Evaluated just before each exchange, so the connection's profiles count as they stand
        // after the earlier services.
        if (!entry.applies(connection, methods)) continue;
        std::string host = entry.host;
        std::string service = entry.service;
        putlog(LOG_DEBUG | LOG_ICAP, "%s%s processing %s", host.c_str(), service.c_str(),
               methods == ICAP_REQMOD ? "requests" : "response");
        // A result of 1 ends the chain, and the remaining services are not asked. With any other
        // result the next matching entry goes on with the same buffer. An unknown preview size of
        // -1 is passed as 4294967295.
        if (protocol_icap(connection, buffer, methods, host.c_str(), service.c_str(), unsigned(entry.port),
                          unsigned(entry.max_preview)) == 1)
            return 1;
        // The exchange found the client gone and marked its socket closed,
        // so that nothing reaches it unfiltered: no further service is asked.
        bool closed = !connection->client || connection->client->closed;
        if (server_wait_abandoned(connection->flags, closed)) return 0;
    }
    return 0;
}

int icap_buffcheck(CONNECTION_T* connection, Filebuf*) {
    if (!icap_section || !connection || connection_for_interface(connection)) return 0;
    return icap_section->check_match(connection, ICAP_RESPMOD);
}

int icap_reqmod(CONNECTION_T* connection, Filebuf* buffer) {
    if (!icap_section || !connection || connection_for_interface(connection)) return 0;
    icap_section->process(connection, buffer, ICAP_REQMOD);
    // The result of process is not used: what matters to the caller is whether a response header
    // now stands on the connection.
    return connection->rheader ? 1 : 0;
}

int icap_respmod(CONNECTION_T* connection, Filebuf* buffer) {
    if (!icap_section || !connection || connection_for_interface(connection)) return 0;
    // Set before the exchange, so the header agrees with the body as it is buffered now and not
    // with the length first declared for it.
    if (connection->rheader && buffer) connection->rheader->content_length = buffer->size;
    icap_section->process(connection, buffer, ICAP_RESPMOD);
    // Returned whether or not a service took part; 0 is kept for connections the section does not
    // handle.
    return 1;
}
