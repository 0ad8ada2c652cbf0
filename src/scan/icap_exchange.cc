// One REQMOD or RESPMOD exchange with an ICAP service: the request header
// and the encapsulated headers, the body as a preview and its rest after
// 100 Continue, the final reply, and what a 200 brings back. A pooled
// connection that fails before any reply byte is tried once more on a
// fresh one. The rule's read timeout bounds the whole reply (under a rule
// without one, each read has a minute), and the wait is given up when the
// client that waits for it leaves.
#include "body.h"
#include "chunk_framing.h"
#include "client_departure.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header_writer.h"
#include "icap.h"
#include "log.h"
#include "scan_frame.h"
#include "settings.h"
#include "socket.h"
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct FreeText {
    void operator()(char* text) const { free(text); }
};
using Text = std::unique_ptr<char, FreeText>;
using Clock = std::chrono::steady_clock;

// Interim replies taken before a server is given up on.
constexpr int ICAP_INTERIM_MAX = 8;

// What the exchange sends, built once for every attempt.
struct IcapOutgoing {
    const char* method;
    bool respmod;
    std::string header;  // the ICAP request header
    std::string parts;   // the encapsulated headers
    Filebuf* body;
    uint64_t size;
    IcapPreviewPlan plan;
};

// The encapsulated headers as the service is to see them: the request as
// for an upstream proxy, the response as for the client. Credentials meant
// for us or an upstream proxy are not the service's business.
std::string encapsulated_text(HEADER* header, CONNECTION_T* connection, int destination) {
    if (!header) return std::string();
    HeaderWriteContext context;
    context.client_keepalive = connection->keepalive != 0;
    context.client_origin_form = connection->header && connection->header->request_kind == HDR_ORIGIN;
    return header_text_build(header, context, destination);
}

// The user the service is told of. A rule without credentials names every
// client "anonymous@<address>": that is nobody the service could act on.
const char* icap_user_of(const CONNECTION_T* connection) {
    const char* user = connection->user;
    if (!user || !*user) return nullptr;
    if (!connection->auth_user && strncmp(user, "anonymous@", 10) == 0) return nullptr;
    return user;
}

bool chunks_send(Socket* socket, const char* data, uint64_t length) {
    unsigned block = BLOCKSIZE > 0 ? unsigned(BLOCKSIZE) : 8192u;
    for (uint64_t sent = 0; sent < length;) {
        unsigned piece = unsigned(std::min<uint64_t>(block, length - sent));
        ChunkSizeLine size_line = chunk_size_line(piece);
        if (socket->Write(size_line.text, int(size_line.length)) < 0 || socket->Write(data + sent, int(piece)) < 0 ||
            socket->Write(CHUNK_DATA_END, int(CHUNK_DATA_END_LENGTH)) < 0)
            return false;
        socket->Flush();
        if (socket->closed) return false;
        sent += piece;
    }
    return true;
}

bool text_send(Socket* socket, const std::string& text) {
    if (text.empty()) return true;
    return socket->Write(text.data(), int(text.size())) >= 0;
}

// Sends the request and the preview; false when the connection failed.
bool request_send(Socket* socket, const IcapOutgoing& out) {
    if (!text_send(socket, out.header) || !text_send(socket, out.parts)) return false;
    if (out.size > 0) {
        if (!chunks_send(socket, out.body->data, out.plan.preview_bytes)) return false;
        if (!text_send(socket, out.plan.whole ? "0; ieof\r\n\r\n" : CHUNKED_BODY_END)) return false;
        putlog(LOG_DEBUG | LOG_ICAP, "%s: sent %s %d of %zu", out.method, out.plan.whole ? "full" : "preview",
               int(out.plan.preview_bytes), size_t(out.size));
    }
    socket->Flush();
    return !socket->closed;
}

bool rest_send(Socket* socket, const IcapOutgoing& out) {
    uint64_t rest = out.size - out.plan.preview_bytes;
    if (!chunks_send(socket, out.body->data + out.plan.preview_bytes, rest) || !text_send(socket, CHUNKED_BODY_END))
        return false;
    socket->Flush();
    putlog(LOG_DEBUG | LOG_ICAP, "%s: sent remaining data: %zu of %zu", out.method, size_t(rest), size_t(out.size));
    return !socket->closed;
}

// What every read of one exchange's reply shares: under a rule's read
// timeout one deadline for all of it, so that a server dripping its reply
// cannot stretch it read by read, and the client whose leaving ends the
// wait.
struct ReplyWait {
    CONNECTION_T* connection = nullptr;
    const char* method = "";
    IcapReplyTiming timing;
    // Set once the first request has been sent, when the timing bounds the
    // whole reply; a retry on a fresh connection has what is left of it.
    Clock::time_point deadline = Clock::time_point::max();
    Socket* client = nullptr;  // watched while waiting; null when the reply goes on without a client
    bool late = false;         // the deadline passed
    bool gone = false;         // the client left
};

ReplyWait reply_wait_make(CONNECTION_T* connection, const char* method) {
    ReplyWait wait;
    wait.connection = connection;
    wait.method = method;
    wait.timing = icap_reply_timing(connection->timeout);
    // A prefetch, or a download let go on purpose, has nobody to watch.
    if (client_waited_for(connection->flags)) wait.client = connection->client;
    return wait;
}

void reply_wait_begin(ReplyWait& wait) {
    if (wait.timing.whole_reply && wait.deadline == Clock::time_point::max())
        wait.deadline = Clock::now() + std::chrono::seconds(wait.timing.seconds);
}

// Whether the reply is no longer waited for: the client left (its socket is
// then marked closed, so that nothing is written to it) or the time is up.
// Each is logged once.
bool reply_given_up(ReplyWait& wait) {
    if (wait.gone || wait.late) return true;
    CONNECTION_T* connection = wait.connection;
    if (server_wait_abandoned(connection->flags, client_hung_up(connection->client))) {
        wait.gone = true;
        client_departure_mark(connection, std::string(wait.method) + ": ", "client gone, server reply abandoned");
        return true;
    }
    if (Clock::now() >= wait.deadline) {
        wait.late = true;
        putlog(LOG_ERROR | LOG_ICAP, "%s: no whole reply from the ICAP server within %d seconds", wait.method,
               wait.timing.seconds);
        return true;
    }
    return false;
}

// The seconds the next read may take: those left before the deadline,
// rounded up so that a read given them ends at or after it; without a
// deadline, each read's own.
int reply_seconds_left(const ReplyWait& wait) {
    if (!wait.timing.whole_reply) return wait.timing.seconds;
    auto left = std::chrono::ceil<std::chrono::seconds>(wait.deadline - Clock::now()).count();
    return int(std::clamp<int64_t>(left, 1, wait.timing.seconds));
}

struct ReplyRead {
    Text text;
    bool silent_close = false;  // the server closed without a byte
};

ReplyRead reply_read(Socket* socket, ReplyWait& wait) {
    ReplyRead reply;
    if (reply_given_up(wait)) return reply;
    HeaderReadResult read = header_read(socket, wait.client, SIDE_SERVER, "ICAP server", reply_seconds_left(wait));
    reply.silent_close = !read.text && read.end == HeaderEnd::CLOSED && read.wanted_closed;
    if (read.end == HeaderEnd::COMPLETE) {
        reply.text.reset(read.text);
    } else {
        free(read.text);
        reply_given_up(wait);  // logs which of the two ended the read, if either did
    }
    return reply;
}

// The reply text parsed, or null for one that is no ICAP status reply.
HeaderPtr reply_parse(char* text) {
    if (!text || !icap_reply_shaped(text)) return nullptr;
    return HeaderPtr(http_header_parse_response(text));
}

// How sending and reading ended.
struct Outcome {
    Text final_text;
    bool before_reply = false;  // the connection failed before any reply byte
};

Outcome exchange_run(Socket* socket, const IcapOutgoing& out, ReplyWait& wait) {
    Outcome outcome;
    if (!request_send(socket, out)) {
        outcome.before_reply = true;
        return outcome;
    }
    reply_wait_begin(wait);
    ReplyRead first = reply_read(socket, wait);
    const char* shown = first.text ? first.text.get() : "NULL";
    putlog(LOG_DEBUG | LOG_ICAP, "%s: header-send: response:\n%s", out.method, shown);
    HeaderPtr parsed = reply_parse(first.text.get());
    if (parsed) {
        int status = parsed->status_code;
        putlog(LOG_DEBUG | LOG_ICAP, "%s: header-send response: %d: %s", out.method, status,
               status == 100 ? "send body" : "get out");
        if (status != 100) {
            outcome.final_text = std::move(first.text);
            return outcome;
        }
    } else if (first.silent_close) {
        outcome.before_reply = true;
        return outcome;
    }
    if (reply_given_up(wait)) return outcome;
    if (out.size > out.plan.preview_bytes && !rest_send(socket, out)) return outcome;
    for (int interim = 0; interim < ICAP_INTERIM_MAX; ++interim) {
        ReplyRead next = reply_read(socket, wait);
        putlog(LOG_DEBUG | LOG_ICAP, "%s: body-send response:\n%s", out.method, next.text ? next.text.get() : "NULL");
        if (!next.text) return outcome;
        HeaderPtr reply = reply_parse(next.text.get());
        if (reply) {
            putlog(LOG_DEBUG | LOG_ICAP, "%s: body-send response: %d", out.method, reply->status_code);
            if (reply->status_code == 100) continue;
        }
        outcome.final_text = std::move(next.text);
        return outcome;
    }
    return outcome;
}

// REASON and FILTER and the log record's filter as they were, so that a 200
// whose content cannot be taken leaves no verdict behind.
struct VerdictBefore {
    bool had_reason = false, had_filter = false;
    std::string reason, filter, log_name, log_reason;
};

VerdictBefore verdict_save(CONNECTION_T* connection) {
    VerdictBefore before;
    auto reason = connection->variables.find("REASON");
    auto filter = connection->variables.find("FILTER");
    before.had_reason = reason != connection->variables.end();
    before.had_filter = filter != connection->variables.end();
    if (before.had_reason) before.reason = reason->second;
    if (before.had_filter) before.filter = filter->second;
    before.log_name = connection->log_entry.filter_name;
    before.log_reason = connection->log_entry.filter_reason;
    return before;
}

void verdict_restore(CONNECTION_T* connection, const VerdictBefore& before) {
    connection->variables.erase("REASON");
    connection->variables.erase("FILTER");
    if (before.had_reason) variables_set(connection->variables, "REASON", before.reason);
    if (before.had_filter) variables_set(connection->variables, "FILTER", before.filter);
    connection->log_entry.filter_name = before.log_name;
    connection->log_entry.filter_reason = before.log_reason;
}

void verdict_set(CONNECTION_T* connection, const HEADER* reply, const char* method) {
    const char* virus_id = icap_line_find(reply, "X-Virus-ID");
    const char* name = "X-Virus-ID";
    std::string threat;
    if (!virus_id) {
        threat = icap_infection_threat(icap_line_find(reply, "X-Infection-Found"));
        if (!threat.empty()) {
            virus_id = threat.c_str();
            name = "X-Infection-Found";
        }
    }
    std::string reason = icap_reason(virus_id);
    connection->variables.erase("REASON");
    variables_set(connection->variables, "REASON", reason);
    connection->log_entry.filter_reason = reason;
    if (virus_id) putlog(LOG_DEBUG | LOG_ICAP, "%s: %s", name, reason.c_str());
    const char* istag = icap_line_find(reply, "ISTag");
    std::string filter = icap_filter(istag, method);
    connection->variables.erase("FILTER");
    variables_set(connection->variables, "FILTER", filter);
    connection->log_entry.filter_name = filter;
    if (istag) putlog(LOG_DEBUG | LOG_ICAP, "%s: %s", "ISTag", filter.c_str());
}

// The encapsulated message of a reply: its request and response headers
// (either may be missing) and its body.
struct Encapsulated {
    HeaderPtr request;
    HeaderPtr response;
    std::unique_ptr<Filebuf> body;
};

// Bytes taken from the socket so far, buffered ones not counted.
int64_t bytes_taken(const Socket* socket) {
    return int64_t(socket->bytes_in) - int64_t(socket->rbuf_len);
}

// Reads one encapsulated header block; false when none came, it does not
// parse, or a bare LF makes it read otherwise elsewhere.
bool header_take(Socket* socket, ReplyWait& wait, bool as_request, HeaderPtr& out) {
    const char* method = wait.method;
    ReplyRead read = reply_read(socket, wait);
    if (!read.text) return false;
    putlog(LOG_DEBUG | LOG_ICAP, "%s: server response:\n%s", method, read.text.get());
    if (icap_head_bare_lf(read.text.get())) {
        putlog(LOG_ERROR | LOG_ICAP, "%s: encapsulated header with a bare line feed", method);
        return false;
    }
    // A response block without a status line would pass as an HTTP/0.9
    // answer; from a service it is a broken reply.
    if (!as_request && !icap_reply_shaped(read.text.get())) return false;
    out.reset(as_request ? http_header_parse_request(read.text.get()) : http_header_parse_response(read.text.get()));
    return out != nullptr;
}

// Reads what the offsets announce, the body up to `bound` bytes; false when
// a part failed to arrive whole, does not parse, or does not stand where
// the offsets say.
bool encapsulated_read(Socket* socket, ReplyWait& wait, const encapsulated_t& parts, uint64_t bound,
                       Encapsulated& got) {
    const char* method = wait.method;
    // Headers stand in the order of their offsets: a request header at 0,
    // then a response header after it when both are sent.
    int64_t start = bytes_taken(socket);
    IcapPartsRead seen;
    if (parts.req_hdr == 0) {
        seen.request_header = 0;
        if (!header_take(socket, wait, true, got.request)) return false;
    }
    bool response_follows = parts.res_hdr == 0 || (parts.req_hdr == 0 && parts.res_hdr > 0);
    if (response_follows) {
        seen.response_header = bytes_taken(socket) - start;
        if (!header_take(socket, wait, false, got.response)) return false;
    }
    seen.body = bytes_taken(socket) - start;
    if (!icap_offsets_fit(parts, seen)) {
        putlog(LOG_ERROR | LOG_ICAP, "%s: encapsulated offsets do not match the %zu header bytes received", method,
               size_t(seen.body));
        return false;
    }
    if (parts.res_body == -1 && parts.req_body == -1) return true;
    got.body.reset(new Filebuf());
    BodyMessage message;
    message.ends.source = socket;
    message.ends.other = wait.client;
    message.ends.client = wait.connection->client_ip ? wait.connection->client_ip : "-";
    message.ends.source_name = "ICAP server";
    message.ends.other_name = "client";
    message.ends.timeout = reply_seconds_left(wait);
    message.ends.ctimeout = message.ends.timeout;
    message.ends.deadline = wait.deadline;
    message.response = true;
    BodyResult read = body_chunked_read(message, got.body.get(), bound);
    const HEADER* shown = got.response ? got.response.get() : got.request.get();
    putlog(LOG_DEBUG | LOG_ICAP, "%s: server response: %d body: %s size: %zu", method, shown ? shown->status_code : 0,
           got.body->size ? "YES" : "NULL", size_t(got.body->size));
    if (read.status == BODY_TOO_LARGE)
        putlog(LOG_ERROR | LOG_ICAP, "%s: body from ICAP server beyond the buffer of %zu bytes", method,
               size_t(bound));
    else if (read.status != BODY_COMPLETE)
        reply_given_up(wait);  // logs why, when the client or the deadline ended it
    return read.status == BODY_COMPLETE;
}

void body_take(Filebuf* buffer, Filebuf* returned) {
    if (!buffer) return;
    if (returned) buffer->Swap(returned);
    else buffer->Resize(0);
}

void encapsulated_apply(CONNECTION_T* connection, Filebuf* buffer, bool respmod, const char* method,
                        const encapsulated_t& parts, Encapsulated& got) {
    if (got.response) {
        http_header_free(connection->rheader);
        connection->rheader = got.response.release();
        connection->flags |= CONN_ICAP_RESPONSE;
        // A null body replaces the body as surely as a returned one: a block
        // page's header must not go out over the content it blocks.
        if (!respmod || got.body || parts.null_body != -1) body_take(buffer, got.body.get());
        putlog(LOG_ICAP, "%s: %s modified", method, respmod ? "response" : "request");
    } else if (got.request) {
        if (respmod) {
            putlog(LOG_ICAP, "%s: got request modification when expecting response modification", method);
            return;
        }
        scan_request_replace(connection, got.request.release());
        body_take(buffer, got.body.get());
        putlog(LOG_ICAP, "%s: request ok but uselessly modified", method);
    }
}

// The most body a reply may bring back: the rule's download buffer, and
// never less than the body the service was sent, which is held already.
uint64_t reply_body_bound(CONNECTION_T* connection, const IcapOutgoing& out) {
    return icap_reply_body_bound(download_buffer_of(connection), out.size);
}

// Acts on the final reply; the connection is parked or closed here.
int reply_evaluate(CONNECTION_T* connection, Filebuf* buffer, const IcapOutgoing& out, std::unique_ptr<Socket> socket,
                   char* final_text, ReplyWait& wait, const char* host, unsigned port) {
    const char* method = out.method;
    HeaderPtr reply = reply_parse(final_text);
    if (!reply) {
        putlog(LOG_ERROR | LOG_ICAP, "%s: parsing header from ICAP server", method);
        return 0;
    }
    int status = reply->status_code;
    if (status == 204) {
        putlog(LOG_ICAP, "%s: %d no modification needed", method, status);
        return 0;
    }
    if (status >= 400 && status <= 499) {
        putlog(LOG_ERROR | LOG_ICAP, "%s: %d: ICAP response indicates client error", method, status);
        return 0;
    }
    if (status >= 500 && status <= 599) {
        putlog(LOG_ERROR | LOG_ICAP, "%s: %d: ICAP response indicates server error", method, status);
        return 0;
    }
    if (!reply->encapsulated) {
        putlog(LOG_ICAP, "%s: ICAP response:%d without encapsulated header", method, status);
        return 0;
    }
    putlog(LOG_DEBUG | LOG_ICAP, "%s:%d encapsulated response: %s", method, status, reply->encapsulated);
    encapsulated_t parts = encapsulation_parse(reply->encapsulated);
    if (parts.res_body != -1 && parts.req_body != -1) {
        putlog(LOG_ERROR | LOG_ICAP, "%s: unable to handle response with both bodies", method);
        return 0;
    }
    VerdictBefore before = verdict_save(connection);
    int answer = 0;
    if (status == 200) {
        answer = 1;
        verdict_set(connection, reply.get(), method);
    }
    Encapsulated got;
    if (!encapsulated_read(socket.get(), wait, parts, reply_body_bound(connection, out), got)) {
        // Nothing of a reply that did not arrive whole is taken, the verdict
        // included: the content goes on unchanged and the next service may
        // still be asked.
        putlog(LOG_ERROR | LOG_ICAP, "%s: parsing header from ICAP server", method);
        verdict_restore(connection, before);
        return 0;
    }
    encapsulated_apply(connection, buffer, out.respmod, method, parts, got);
    if (reply->keepalive != 0) icap_socket_park(socket.release(), host, port);
    return answer;
}

}  // namespace

int ICAPSection::protocol_icap(CONNECTION_T* connection, Filebuf* buffer, int methods, const char* host,
                               const char* service, unsigned port, unsigned preview) {
    IcapOutgoing out;
    out.respmod = (methods & ICAP_RESPMOD) != 0;
    out.method = icap_method_label(methods);
    out.body = buffer;
    out.size = buffer ? buffer->size : 0;
    out.plan = icap_preview_plan(out.size, preview);
    std::string request = encapsulated_text(connection->header, connection, SEND_PROXY);
    std::string response = out.respmod ? encapsulated_text(connection->rheader, connection, SEND_CLIENT) : "";
    out.parts = request + response;

    IcapRequestSpec spec;
    spec.respmod = out.respmod;
    spec.host = host;
    spec.port = port;
    spec.service = service;
    spec.client_ip = connection->client_ip ? connection->client_ip : "";
    spec.user = icap_user_of(connection);
    spec.body_size = out.size;
    spec.preview = preview;
    spec.encapsulated = icap_encapsulated_value(out.respmod, request.size(), response.size(), out.size == 0);
    HeaderPtr header = icap_request_header(spec);
    HeaderWriteContext context;
    context.server_keepalive = connection->server_keepalive != 0;
    out.header = header_text_build(header.get(), context, SEND_ORIGIN);

    ReplyWait wait = reply_wait_make(connection, out.method);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // No service is asked for a client that has left.
        if (reply_given_up(wait)) return 0;
        bool pooled = false;
        std::unique_ptr<Socket> socket(get_icap_socket(host, port, attempt > 0, &pooled));
        if (!socket) return 0;
        Outcome outcome = exchange_run(socket.get(), out, wait);
        if (outcome.before_reply && pooled) {
            putlog(LOG_ICAP, "%s: parked connection failed, retrying on a new one", out.method);
            continue;
        }
        if (!outcome.final_text) {
            putlog(LOG_ERROR | LOG_ICAP, "%s: parsing header from ICAP server", out.method);
            return 0;
        }
        return reply_evaluate(connection, buffer, out, std::move(socket), outcome.final_text.get(), wait, host, port);
    }
    return 0;
}
