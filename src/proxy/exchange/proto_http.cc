// The HTTP exchange: sends the request (and its body) to the server, reads
// and processes the response header, and delivers the response streamed or
// buffered; or answers from a cached object. The steps run in the order of
// protocol_http below, one function each.
#include "proto_http.h"
#include "protocol.h"
#include "fetch_failure.h"
#include "upstream_auth.h"
#include "body.h"
#include "client_departure.h"
#include "connection_body.h"
#include "connection_continue.h"
#include "compat.h"
#include "connection.h"
#include "connection_header.h"
#include "cookie_filter.h"
#include "diagnostic_page.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "header_writer.h"
#include "header_filter.h"
#include "cache_fresh.h"
#include "http_date.h"
#include "hooks.h"
#include "keepalive.h"
#include "log.h"
#include "mem.h"
#include "mime.h"
#include "prefetch.h"
#include "net_connect.h"
#include "processors.h"
#include "profiles.h"
#include "redirect.h"
#include "request_hold.h"
#include "request_resend.h"
#include "request_sending.h"
#include "response_kind.h"
#include "revalidation.h"
#include "proto_http_buffer.h"
#include "proto_http_cache.h"
#include "response_coding.h"
#include "show_filebuf.h"
#include "proxy_headers.h"
#include "socket.h"
#include "stats.h"
#include "statcount.h"
#include "templates.h"
#include "upload_refusal.h"
#include "timeutil.h"
#include "connection_transfer.h"
#include "urlcommand.h"
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <strings.h>

namespace {

const char* server_name(CONNECTION_T* connection) {
    HEADER* request = connection->header;
    return request && request->host ? request->host : "server";
}

struct TextFree {
    void operator()(char* text) const { free(text); }
};
using Text = std::unique_ptr<char, TextFree>;

// --- the state of one exchange -------------------------------------------

struct Exchange {
    CONNECTION_T* c = nullptr;
    Text text;                   // the response header text being worked on
    bool body_sent = false;      // request body bytes reached the server
    bool server_spoiled = false; // the server connection is unusable whatever the response says
    bool client_spoiled = false; // the client's body was left unread: its connection ends
    int interim = 0;             // interim answers read so far
    ExchangeCacheView cached;    // the held object as its header text was taken
    int64_t cache_body_sent = 0; // body bytes a hit sent from the cache
    bool buffer_aid = false;     // the cache object was opened only to carry a buffered download
};

void client_keepalive_decide(Exchange& ex) {
    keepalive_check_client(ex.c);
    if (ex.client_spoiled) ex.c->keepalive = 0;
}

enum class Step { GO_ON, ANSWERED, FAILED };

int destination_of(CONNECTION_T* connection) {
    return connection->forward_mode == FORWARD_HTTP ? SEND_PROXY : SEND_ORIGIN;
}

void response_free(CONNECTION_T* connection) {
    http_header_free(connection->rheader);
    connection->rheader = nullptr;
}

// The request still holds body bytes that nobody read from the client.
bool client_body_unread(CONNECTION_T* connection) {
    return connection->header && (connection->header->hdr_flags & HDR_HAS_BODY);
}

// The client's socket says it left (it may have sent ahead, which is no
// leaving).
bool client_left(const CONNECTION_T* connection) { return client_socket_left(connection->client); }

// Every early end after the response header: the server's body was not
// read, so its connection cannot be reused.
int end_early(Exchange& ex) {
    ex.c->server_keepalive = 0;
    response_free(ex.c);
    return 1;
}

int end_delivered(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    HEADER* response = c->rheader;
    LogEntry& log = c->log_entry;
    if (response) {
        log.status = response->status_code;
        if (response->content_type_base) {
            log.mime = response->content_type_base;
            statincr_mimes(c);
        }
    }
    // A hit's body never passed the server's reader: the record counts
    // what went to the client from the cache.
    log.size = int64_t(c->bytes_in) + ex.cache_body_sent;
    response_free(c);
    return 1;
}

// The header sent to the client alone; a held cache object cannot be
// completed from it.
void header_only_send(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    header_send(c->rheader, c, SIDE_CLIENT, SEND_CLIENT);
    if (c->cachemap) exchange_cache_drop(c);
}

// --- sending the request -------------------------------------------------

// A 407 from the upstream proxy would be answered with credentials: the
// request goes through an HTTP proxy, none of its 407s has been answered
// yet, and there are credentials, the client's own or the rule's.
bool upstream_credentials_offered(const CONNECTION_T* connection) {
    if (connection->forward_mode != FORWARD_HTTP || (connection->flags & CONN_UPSTREAM_AUTH)) return false;
    return connection->header->proxy_authorization != nullptr ||
           (connection->forward_user && connection->forward_password);
}

ResendInput resend_input(const CONNECTION_T* connection) {
    const HEADER* request = connection->header;
    ResendInput input;
    input.credentials_offered = upstream_credentials_offered(connection);
    input.relayed = (connection->flags & CONN_DIRECT_POST) != 0;
    input.chunked = request->chunked != 0;
    input.length = (request->hdr_flags & HDR_HAS_LENGTH) ? request->content_length : 0;
    input.held = connection->body ? connection->body->size : 0;
    input.budget_short = connection->held_share.refused();
    return input;
}

// The server connection was opened before the body was held; a server that
// closed it meanwhile (an idle timeout, say) gets the request on a new one.
// When none can be made the client has the failed-connection page: false.
bool server_after_hold(CONNECTION_T* c) {
    if (c->server && !c->server->closed && !net_peer_left(c->server->fd)) return true;
    putlog(LOG_NETWORK, "[IP:%s] %s closed the connection while the request body was held: connecting again",
           connection_client_name(c), server_name(c));
    int result = protocol_reconnect(c);
    if (result >= 0) return true;
    putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection failed host: %s", connection_client_name(c), server_name(c));
    c->variables.erase("FILTER");
    c->variables.erase("REASON");
    protocol_connect_failed(c, result);
    return false;
}

// A body the road left on the wire that may have to go again after the
// upstream proxy's 407 is held before the request goes out, as far as the
// bound and the budget allow (request_hold_rest): the road could not know
// where the request would go. One that comes short is answered as the road
// answers it, and nothing goes to the server. False when the client has
// been answered.
bool request_body_hold(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    if (request_resend_way(resend_input(c)) != ResendWay::HOLD) return true;
    if (!request_hold_rest(c)) return false;
    return server_after_hold(c);
}

void request_send(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    forward_headers_update(c);
    c->server_keepalive = 1;
    header_send(c->header, c, SIDE_SERVER, destination_of(c));
}

enum class Expect { NONE, CONTINUE, FINAL, SILENT, CLIENT_GONE };

const HTTP_HEADER* expect_line(HEADER* request) {
    for (const HTTP_HEADER& line : request->header_list)
        if (line.name == "Expect") return &line;
    return nullptr;
}

// Waits a moment for the server's answer to an Expect line (RFC 9110
// 10.1.1: a server that never sends 100, one of HTTP/1.0, must not hold the
// body for long). A final status sent instead of 100 is put back in front
// of the server's unread data, where the next header read finds it; so is
// the part of an answer that had begun to arrive when the wait ended: the
// body then goes, watched for that answer as for any other.
Expect expect_wait(CONNECTION_T* connection) {
    HEADER* request = connection->header;
    const HTTP_HEADER* line = request ? expect_line(request) : nullptr;
    if (!line || !connection->server) return Expect::NONE;
    putlog(LOG_DEBUG | LOG_HEADER, "request: %s %s checking for Continue response", line->name.c_str(),
           line->value.c_str());
    // No reconnection here: the request has gone out once already.
    HeaderReadResult read = header_get_result(connection, SIDE_SERVER, EXPECT_CONTINUE_WAIT);
    Text text(read.text);
    if (!text && client_waited_for(connection->flags) && (read.other_closed || client_left(connection))) {
        client_departure_mark(connection, "", "client gone while the server's 100 Continue was awaited");
        return Expect::CLIENT_GONE;
    }
    if (!text || read.end != HeaderEnd::COMPLETE) {
        if (text && connection->server) connection->server->PushFront(text.get(), unsigned(strlen(text.get())));
        putlog(LOG_ERROR | LOG_HEADER, "the server did not respond to the Expect: 100-continue in request headers");
        return Expect::SILENT;
    }
    std::string copy(text.get());
    HeaderPtr answer(http_header_parse_response(&copy[0]));
    // Anything but an interim answer is read again as the response, which
    // judges it: a 101 there is refused like any other.
    if (answer && response_kind(answer->status_code, answer->http_version, 0) == ResponseKind::INTERIM) {
        putlog(LOG_REQUEST, "got response to the 100 continue request");
        return Expect::CONTINUE;
    }
    connection->server->PushFront(text.get(), unsigned(strlen(text.get())));
    return Expect::FINAL;
}

// What the end of the body's sending decided for both connections
// (request_sending_outcome), kept for the decisions the answer makes
// later, which cannot undo it.
void sending_outcome_keep(Exchange& ex, const SendingOutcome& outcome) {
    if (outcome.client == ClientAfter::LINGERING_CLOSE) ex.client_spoiled = true;
    if (!outcome.server_reusable) ex.server_spoiled = true;
}

// How the sending ended, applied to the connection: the rest of the body
// waits at the client while the request still has it on the wire.
void sending_ended_at(Exchange& ex, SendingEnd end) {
    sending_outcome_keep(ex, request_sending_finished(ex.c, SendingEnded{end, client_body_unread(ex.c)}));
}

// A relay from the client: the connection's body functions have applied
// how it ended already.
void relay_ended(Exchange& ex, const BodyResult& relayed) {
    sending_outcome_keep(ex, request_sending_outcome(request_sending_ended(relayed)));
}

// A body held whole, or the part of one held, that did not all go: how its
// sending ended, applied; the rest of a body relayed after it waits at the
// client.
void held_sending_short(Exchange& ex, const TransferResult& written, uint64_t size) {
    CONNECTION_T* c = ex.c;
    SendingEnd end = request_sending_end(written);
    putlog(LOG_NETWORK, "[IP:%s] %s %s: sending of the held body stopped after %" PRIu64 " of %" PRIu64 " bytes",
           connection_client_name(c), server_name(c), request_sending_end_text(end), uint64_t(written.bytes),
           size);
    sending_ended_at(ex, end);
}

// A held body's sending that did not all go because its client left ends
// the request: the body went for it. True when it did.
bool held_send_client_gone(Exchange& ex, const TransferResult& written) {
    CONNECTION_T* c = ex.c;
    if (written.complete || !client_waited_for(c->flags) || !client_left(c)) return false;
    client_departure_mark(c, "", "client gone while its request body went to the server");
    return true;
}

// The part held of a body relayed once, ahead of its rest: written as a
// held body is (only until the server's final answer, and while its client
// is there), chunked for a chunked body. A part that did not all go leaves
// the rest unread and is not followed by it; its result says BODY_STOPPED
// only when the server answered. False when the client left meanwhile.
bool held_part_send(Exchange& ex, bool chunked, BodyResult& result) {
    CONNECTION_T* c = ex.c;
    uint64_t size = c->body->size;
    TransferResult written =
        chunked ? net_filebuf_send_chunked_to_answer(c->body, c) : net_filebuf_send_to_answer(c->body, c);
    result = BodyResult{written.bytes, BODY_COMPLETE};
    if (written.complete) return true;
    held_sending_short(ex, written, size);
    if (held_send_client_gone(ex, written)) return false;
    result.status = written.stopped ? BODY_STOPPED : BODY_INCOMPLETE;
    result.end = written.end;
    return true;
}

// A body with a length whose hold was given back: the part held goes
// first, then the rest as it arrives, each only until the server's final
// answer. False when the client left meanwhile.
bool held_part_relay(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    BodyResult sent;
    if (!held_part_send(ex, false, sent)) return false;
    if (sent.status == BODY_COMPLETE) relay_ended(ex, http_request_relay_rest(c, c->body->size));
    return true;
}

// The start of a chunked body that outgrew the upload buffer, then its rest
// as it arrives, within the user's upload limit. A body that grows past the
// limit is cut: the server connection ends, so its server cannot take the
// part it got for the whole body, and the client gets the upload page.
// False when the exchange has answered the client itself, or the client
// left while its start went.
bool request_chunked_relay(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d relaying chunked POST body from client to server after %zu bytes",
           "request_body_send", __LINE__, size_t(c->body->size));
    uint64_t start = c->body->size;
    ex.body_sent = true;
    if (start > 0) {
        BodyResult sent;
        if (!held_part_send(ex, true, sent)) return false;
        if (sent.status != BODY_COMPLETE) {
            // The rest is not attempted: the server has answered, or takes no more.
            c->request_length = sent.bytes;
            return true;
        }
    }
    uint64_t limit = request_upload_limit(c);
    BodyResult rest = http_request_chunked_relay_rest(c, limit > start ? limit - start : 0);
    c->request_length = start + rest.bytes;
    relay_ended(ex, rest);
    if (rest.status == BODY_TOO_LARGE) {
        delete c->server;
        c->server = nullptr;
        upload_refuse(c, start + rest.bytes, limit);
        return false;
    }
    return true;
}

// The request body: relayed from the client as it arrives, or the buffered
// body written whole. A final answer to an Expect line means the server does
// not want it: it is not sent, and the connection (whose peer may still wait
// for the announced bytes) is not reused. A client that waits for "100
// Continue" gets it once the server has not refused the body it holds back.
// False when the exchange has answered the client itself.
bool request_body_send(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    HEADER* request = c->header;
    bool relayed_chunked = request->chunked && (c->flags & CONN_DIRECT_POST);
    if ((!(request->hdr_flags & HDR_HAS_LENGTH) && !relayed_chunked) || !c->body) return true;
    Expect expect = expect_wait(c);
    if (expect == Expect::CLIENT_GONE) {
        sending_ended_at(ex, SendingEnd::CLIENT_GONE);
        return false;
    }
    if (expect == Expect::FINAL) {
        // Nobody will read the body; closing the connection after the
        // answer keeps its bytes from being parsed as the next request.
        sending_ended_at(ex, SendingEnd::ANSWERED);
        return true;
    }
    if (c->flags & CONN_DIRECT_POST) {
        connection_continue_send(c);
        if (relayed_chunked) return request_chunked_relay(ex);
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d starting unbuffered transfer of POST body from client to server",
               "request_body_send", __LINE__);
        // A server that refuses the body (an upstream proxy that wants
        // credentials among them) answers at once and may read no more.
        if (c->body->size > 0) {
            if (!held_part_relay(ex)) return false;
        } else {
            relay_ended(ex, http_request_relay(c));
        }
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d completed unbuffered transfer of POST body from client to server",
               "request_body_send", __LINE__);
        ex.body_sent = true;
        return true;
    }
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d sending buffered POST body from client to server", "request_body_send",
           __LINE__);
    TransferResult written = net_filebuf_send_to_answer(c->body, c);
    if (!written.complete && c->body->size > 0) held_sending_short(ex, written, c->body->size);
    if (held_send_client_gone(ex, written)) return false;
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d sent buffered POST body %d bytes from client to server", "request_body_send",
           __LINE__, int(written.bytes));
    if (c->body->size > 0) ex.body_sent = true;
    return true;
}

// --- reading the response header ----------------------------------------

// After body bytes went out the request cannot be sent again: a server that
// stays silent for the read timeout gets the client an error page.
char* response_header_read(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    if (!ex.body_sent) return header_get_reconnect(c, c->timeout);
    HeaderReadResult read = header_get_result(c, SIDE_SERVER, c->timeout);
    if (read.text) {
        putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] response headers from %s:\n%s", connection_client_name(c),
               server_name(c), read.text);
        return read.text;
    }
    putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] no response headers from %s after the request body",
           connection_client_name(c), server_name(c));
    c->server_keepalive = 0;
    int status =
        fetch_failure_status(read.end == HeaderEnd::TIMED_OUT ? FetchFailure::TIMED_OUT : FetchFailure::NO_ANSWER);
    if (template_section) template_section->send("noconnect", c, status);
    c->log_entry.set_cachecode(TCP_CONNECTION_FAILED);
    c->log_entry.status = status;
    return nullptr;
}

// Stage respheader over the raw text, which the buffer works on in place;
// the text that comes back, up to its first NUL, is used.
void response_header_stage(Exchange& ex) {
    if (strncasecmp(ex.text.get(), "HTTP/", 5) != 0) return;
    Filebuf buffer;
    buffer.data = ex.text.release();
    buffer.size = buffer.allocated = unsigned(strlen(buffer.data)) + 1;
    processors.Execute(respheader, ex.c, &buffer);
    if (buffer.data && !memchr(buffer.data, '\0', buffer.size)) buffer.Add("", 1);
    ex.text.reset(buffer.data ? buffer.data : xstrdup(""));
    buffer.data = nullptr;
    buffer.size = buffer.allocated = 0;
}

// Parses the text into the response; an answer nobody can read, also one
// that parses but cannot be given to a client (response_kind), gets the
// "badresponse" page.
Step response_parse(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    response_header_stage(ex);
    response_free(c);
    // The parser only reads the text.
    if (ex.text && ex.text.get()[0]) c->rheader = http_header_parse_response(ex.text.get());
    if (c->rheader &&
        response_kind(c->rheader->status_code, c->rheader->http_version, ex.interim) == ResponseKind::UNREADABLE) {
        putlog(LOG_ERROR | LOG_HEADER, "[IP:%s] unusable answer from %s: status %d, version %d, after %d interim",
               connection_client_name(c), server_name(c), c->rheader->status_code, c->rheader->http_version,
               ex.interim);
        response_free(c);
    }
    if (c->rheader) return Step::GO_ON;
    putlog(LOG_ERROR, "[IP:%s] Bad response from server", connection_client_name(c));
    int status = fetch_failure_status(FetchFailure::BAD_ANSWER);
    if (template_section) template_section->send("badresponse", c, status);
    c->log_entry.status = status;
    c->server_keepalive = 0;
    return Step::FAILED;
}

// A connection that answered in HTTP/0.9, or asked this client for
// credentials, stays with this client.
void response_ownership(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    HEADER* response = c->rheader;
    if (response->http_version == 0 && c->server) {
        c->server->PushFront(ex.text.get(), unsigned(strlen(ex.text.get())));
        putlog(LOG_WARNING | LOG_NETWORK, "non standard possibly HTTP/0.9 response from %s:\n%s", server_name(c),
               ex.text.get());
        c->pool_owner = c->client_id;
    }
    if (response->status_code == 401) c->pool_owner = c->client_id;
}

void response_known(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    HEADER* response = c->rheader;
    HEADER* request = c->header;
    c->log_entry.status = response->status_code;
    header_text_set(&response->host, request->host);
    header_text_set(&response->path, request->path);
    header_variables(c, "SERVER", response->header_list);
    // The only point at which response conditions can hold.
    if (profile_section && !(c->flags & CONN_PREFETCH)) profile_section->profiles_update(c);
}

// URL commands that show what the proxy knows instead of the response.
Step diagnostics_show(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    if (url_command_find(c->url_commands, "cookies")) {
        interface_cookies_show(c);
        return Step::ANSWERED;
    }
    if (url_command_find(c->url_commands, "mimeprofiles")) {
        show_profiles(c);
        return Step::ANSWERED;
    }
    if (url_command_find(c->url_commands, "variables")) {
        show_variables(c);
        return Step::ANSWERED;
    }
    return Step::GO_ON;
}

// A challenge passed to the client binds the connection to it. An
// upstream proxy that refused a body may have left it unread, whatever it
// says of keep-alive, as for our own credentials: where the request would
// have gone again on a new connection, the refused one carries nothing
// more.
void challenge_passed(CONNECTION_T* c, ResendConnection where) {
    c->pool_owner = c->client_id;
    if (where == ResendConnection::NEW) c->server_keepalive = 0;
}

// An upstream proxy's 407: answered with credentials once when there are
// any, else passed to the client (without the challenge when our answer
// failed). ANSWERED: no connection could take the credentials, and the
// client has the error page for its one answer.
enum class Auth { PASS, RESEND, ANSWERED };

Auth credentials_answer(Exchange& ex, ResendConnection where) {
    CONNECTION_T* c = ex.c;
    HEADER* response = c->rheader;
    if (!upstream_credentials_offered(c)) return Auth::PASS;
    if (c->flags & CONN_DIRECT_POST) {
        // Relayed as it came (or not wholly): the request would go again
        // announcing a body it no longer has.
        putlog(
            LOG_WARNING | LOG_REQUEST,
            "[IP:%s] upstream proxy %s asks for credentials, but the request body (%" PRIu64
            " bytes) was relayed as it came and cannot go again: its refusal goes to the client (bodies up to %" PRIu64
            " bytes are held for a second sending)",
            connection_client_name(c), c->forward_host ? c->forward_host : "-", uint64_t(c->request_length),
            REQUEST_RESEND_MAX);
        header_text_set(&response->proxy_authenticate, nullptr);
        return Auth::PASS;
    }
    if (proxy_authenticate(c, where) == 1) {
        response_free(c);
        c->flags |= CONN_UPSTREAM_AUTH;
        // What the first sending spoiled was the old connection's.
        if (where == ResendConnection::NEW) ex.server_spoiled = false;
        return Auth::RESEND;
    }
    // Only a reconnection that failed leaves it without a server here.
    if (!c->server) return Auth::ANSWERED;
    // NTLM may have put the proxy's later answer in place of the 407.
    header_text_set(&c->rheader->proxy_authenticate, nullptr);
    return Auth::PASS;
}

Auth upstream_auth(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    if (c->rheader->status_code != 407) return Auth::PASS;
    // Where the request would go again, decided once for this 407, before
    // an answer to it changes the connection.
    ResendConnection where = upstream_resend_connection(upstream_refused_connection(c));
    Auth auth = credentials_answer(ex, where);
    if (auth == Auth::PASS && c->rheader->status_code == 407) challenge_passed(c, where);
    return auth;
}

enum class Validation { NONE, VALIDATED, REFUSED };

// A held object being revalidated: the server's answer confirms it or not.
Validation revalidate(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    if (!c->cachemap || !(c->flags & CONN_REVALIDATE)) return Validation::NONE;
    HEADER* response = c->rheader;
    putlog(LOG_DEBUG | LOG_CACHE, "validating: server response: %d last modified: %s", response->status_code,
           response->last_modified ? response->last_modified : "NULL");
    bool validated = response->status_code == 304;
    if (!validated && response->last_modified) {
        time_t modified = http_date_or_zero(response->last_modified);
        bool same = modified != 0 && modified == exchange_cache_lastmod(c->cachemap);
        std::string stored_etag = same ? exchange_cache_etag(c->cachemap) : std::string();
        validated =
            revalidation_confirmed(response->status_code, same, stored_etag.empty() ? nullptr : stored_etag.c_str(),
                                   revalidation_etag_of(response));
        if (validated) {
            // Its body is not wanted; nothing else can be read from this connection.
            c->server_keepalive = 0;
            delete c->server;
            c->server = nullptr;
        }
    }
    std::string url = exchange_cache_url(c->cachemap);
    if (!validated) {
        statdecr_cachehit(c);
        statincr_cachemiss(c);
        statincr_cacherefreshmiss(c);
        c->log_entry.set_cachecode(TCP_REFRESH_MISS);
        putlog(LOG_CACHE, "failed validation: %s", url.c_str());
        exchange_cache_drop(c);
        c->flags &= ~CONN_REVALIDATE;
        return Validation::REFUSED;
    }
    c->log_entry.set_cachecode(TCP_REFRESH_HIT);
    c->flags = (c->flags & ~CONN_REVALIDATE) | CONN_VALIDATED;
    exchange_cache_validated(c->cachemap);
    response_free(c);
    putlog(LOG_CACHE, "validated: %s", url.c_str());
    statincr_cacherefreshhit(c);
    ex.text.reset(exchange_cache_headers_view(c->cachemap, &ex.cached));
    return Validation::VALIDATED;
}

// Age, and Warning when stale, on an answer from a held object.
void cached_answer_mark(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    if (!c->cachemap || (c->flags & CONN_REVALIDATE)) return;
    HEADER* response = c->rheader;
    time_t now = utc_time(nullptr);
    // Read with the header text where it was taken: one hold of the cache
    // lock less per hit.
    time_t stored = ex.cached.taken ? ex.cached.stored : exchange_cache_stored(c->cachemap);
    header_age_set(response, uint64_t(now > stored ? now - stored : 0));
    bool stale = ex.cached.taken ? ex.cached.stale : exchange_cache_stale(c->cachemap);
    if (stale && !(c->flags & CONN_VALIDATED))
        header_text_set(&response->warning, "110 stale cache");
}

// The object that answers or stores this response.
Step cache_object_choose(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    HEADER* response = c->rheader;
    if (c->cachemap) {
        bool writing = ex.cached.taken ? ex.cached.writing : exchange_cache_writing(c->cachemap);
        if (!writing) {
            response->content_length =
                ex.cached.taken ? ex.cached.body_size : exchange_cache_body_size(c->cachemap);
            response->hdr_flags |= HDR_HAS_LENGTH;
            response->chunked = 0;
            xcache_header_update(c, 0);
        }
        return Step::GO_ON;
    }
    if (exchange_cacheable(c->header) && exchange_cacheable(response)) {
        c->cachemap = exchange_cache_create(c, ex.text.get(), false);
        if (c->cachemap) c->flags |= CONN_STORING;
    }
    if ((c->flags & CONN_PREFETCH) && !c->cachemap) return Step::ANSWERED;
    xcache_header_update(c, 1);
    return Step::GO_ON;
}

// A template named after the status replaces the server's response.
Step status_template(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    int status = c->rheader->status_code;
    char name[16];
    snprintf(name, sizeof name, "%d", status);
    if (!template_section || !template_section->send(name, c, status)) return Step::GO_ON;
    if (c->cachemap) exchange_cache_drop(c);
    return Step::ANSWERED;
}

void redirect_follow(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    HEADER* response = c->rheader;
    if ((response->status_code != 301 && response->status_code != 302) || !response->location) return;
    if (redirect_section) redirect_section->redirect_do(c, 1);
    if (!c->url_commands) return;
    char* location = url_command_add(c, response->location);
    free(response->location);
    response->location = location;
}

bool body_expected(HEADER* request, HEADER* response) {
    return response_body_possible(request->method, response->status_code);
}

void body_expectation_log(CONNECTION_T* c) {
    HEADER* response = c->rheader;
    if (response->chunked || ((response->hdr_flags & HDR_HAS_LENGTH) && response->content_length > 0))
        putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d %s content body expected", "protocol_http", __LINE__,
               response->chunked ? "chunked" : "standard");
    else
        putlog(LOG_WARNING | LOG_REQUEST, "%s:%d no content body expected", "protocol_http", __LINE__);
}

// The "headers" command shows every final header, a HEAD's and a 304's
// included, in place of the object.
Step headers_show(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    if (!url_command_find(c->url_commands, "headers")) return Step::GO_ON;
    show_headers(c);
    if (c->cachemap) exchange_cache_drop(c);
    return Step::ANSWERED;
}

// The MIME filter and its diagnostic page. Neither sends anything of the
// server's response, so a held object cannot be completed from it.
Step mime_check(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    if (!mime_section) return Step::GO_ON;
    if (url_command_find(c->url_commands, "mime")) {
        mime_section->check_show(c);
        if (c->cachemap) exchange_cache_drop(c);
        return Step::ANSWERED;
    }
    if (mime_section->check_and_block(c)) return Step::GO_ON;
    LogEntry& log = c->log_entry;
    log.size = int64_t(c->bytes_in);
    if (c->rheader->content_type_base) {
        log.mime = c->rheader->content_type_base;
        statincr_mimes(c);
    }
    if (c->cachemap) exchange_cache_drop(c);
    return Step::ANSWERED;
}

void accepted(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    bool prefetch = c->flags & CONN_PREFETCH;
    putlog(prefetch ? LOG_PREFETCH : LOG_REQUEST, "%s %s", c->header->method ? c->header->method : "-",
           c->header->full_url ? c->header->full_url : "-");
    statincr_httprequests(c);
    if (prefetch_section) prefetch_section->setup_callbacks(c);
}

void buffering_decide(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    if ((c->flags & (CONN_PROCESS | CONN_PREFETCH)) && buffer_check(c)) {
        c->flags |= CONN_BUFFERED;
        if (c->cachemap) {
            exchange_cache_force(c->cachemap);
        } else if (buffer_detaches(c) && exchange_cacheable(c->header) && exchange_cacheable(c->rheader)) {
            // Short-lived: it lets a detached download finish. Without a
            // deadline no client is detached, and it would only hold a
            // second copy of the body.
            c->cachemap = exchange_cache_create(c, ex.text.get(), true);
            if (c->cachemap) c->flags |= CONN_STORING;
            ex.buffer_aid = c->cachemap != nullptr;
        }
    }
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] buffering: %s processing: %s", connection_client_name(c),
           (c->flags & CONN_BUFFERED) ? "TRUE" : "FALSE", (c->flags & CONN_PROCESS) ? "TRUE" : "FALSE");
}

bool from_server(CONNECTION_T* c) {
    return !c->cachemap || (c->flags & CONN_STORING);
}

bool body_all_buffered(const HEADER* response, unsigned buffered) {
    return response && !response->chunked && (response->hdr_flags & HDR_HAS_LENGTH) && buffered > 0 &&
           buffered >= response->content_length;
}

int deliver_streamed(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    if (from_server(c)) {
        // A whole body that came with the header leaves with it in one send;
        // otherwise the header goes at once, as the rest may be long in
        // coming and the relay may hold the first bytes back.
        bool join = c->server && body_all_buffered(c->rheader, c->server->rbuf_len);
        if (join)
            header_queue(c->rheader, c, SIDE_CLIENT, SEND_CLIENT);
        else
            header_send(c->rheader, c, SIDE_CLIENT, SEND_CLIENT);
        http_transfer(c, SIDE_SERVER);
        if (join && c->client && !c->client->closed && c->client->wbuf_len > 0) c->client->Flush();
        if (c->htmlstream) exchange_stream_end(c);
    } else {
        if (c->htmlstream) {
            exchange_cache_stream_feed(c);
            exchange_stream_end(c);
        }
        int64_t sent = exchange_cache_answer(c);  // the header, and a small body with it
        if (sent > 0) ex.cache_body_sent = sent;
    }
    return end_delivered(ex);
}

// A whole body that did not arrive whole must not go out with a length that
// presents it as complete: the allowance page when the download allowance
// cut it, else nothing (the client connection is closed). Cut by the
// server, it is recorded as the failed fetch it is, with nothing sent: not
// as the server's status and the bytes we read.
int buffered_body_cut(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] buffered response from %s incomplete after %" PRIu64 " bytes",
           connection_client_name(c), server_name(c), uint64_t(c->bytes_in));
    c->keepalive = 0;
    if (c->transfer_allowance == 0 && template_section) {
        char text[32];
        snprintf(text, sizeof text, "%" PRIu64, uint64_t(0));
        c->variables["FILTER"] = "Download Limits";
        c->variables["REASON"] = text;
        c->variables["LIMIT_TYPE"] = "Download Limit";
        c->variables["DOWNLOADLIMIT"] = text;
        template_section->send("downloadlimit", c, 200);
        c->log_entry.set_cachecode(TCP_DENIED);
        c->log_entry.status = 403;
        c->log_entry.filter_name = "limit_section";
        c->log_entry.filter_reason = text;
        c->log_entry.size = int64_t(c->bytes_in);
        return end_early(ex);
    }
    // The client got nothing of it: no delivery to record, but a server
    // whose answer could not be passed on.
    end_early(ex);
    c->log_entry.set_cachecode(TCP_CONNECTION_FAILED);
    c->log_entry.status = fetch_failure_status(FetchFailure::BAD_ANSWER);
    c->log_entry.size = 0;
    return 1;
}

// A whole body goes out with its length, in place of any chunking.
int buffered_send(Exchange& ex, Filebuf* body) {
    CONNECTION_T* c = ex.c;
    HEADER* response = c->rheader;
    client_keepalive_decide(ex);
    response->hdr_flags |= HDR_HAS_LENGTH;
    response->content_length = body->size;
    response->chunked = 0;
    header_send(response, c, SIDE_CLIENT, SEND_CLIENT);
    if (body->size > 0) http_send_body(c, body);
    if (!from_server(c)) ex.cache_body_sent = int64_t(body->size);
    return end_delivered(ex);
}

// A body no longer held whole: nobody is detached from it any more, and a
// cache object that took it past the cache's own limits for that is held to
// them again, as it would be for a body announced too long. One opened only
// to carry it goes, unless a detached client waits for it.
void buffering_stopped(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    c->flags &= ~CONN_BUFFERED;
    if (!c->cachemap) return;
    if (ex.buffer_aid && !(c->flags & CONN_CLIENT_GONE)) exchange_cache_drop(c);
    else exchange_cache_unforce(c->cachemap);
}

// A body without an announced length that went past the download buffer
// goes out as a body announced too long does, unscored: the header as the
// server sent it, the part read, then the rest relayed. A chunked body keeps
// its chunks for a client that reads them; one that ends with the
// connection ends the client's too.
int deliver_capped(Exchange& ex, Filebuf* part, const ChunkedStop& stop) {
    CONNECTION_T* c = ex.c;
    HEADER* response = c->rheader;
    putlog(LOG_WARNING | LOG_REQUEST,
           "warn: [IP:%s] %sresponse from %s%s exceeds maximum download buffer size: buffering stopped after %" PRIu64
           " bytes, rest relayed unfiltered",
           connection_client_name(c), stop.chunked() ? "chunked " : "", server_name(c),
           stop.chunked() ? "" : " without a length", uint64_t(part->size));
    buffering_stopped(ex);
    bool plain = !stop.chunked() || buffer_rest_plain(c->header->http_version);
    if (!(c->flags & CONN_CLIENT_GONE)) {
        if (ex.client_spoiled) c->keepalive = 0;
        if (plain) {
            // Without chunks the client finds the end only by the close.
            response->chunked = 0;
            response->hdr_flags &= ~HDR_HAS_LENGTH;
            c->keepalive = 0;
        }
        header_send(response, c, SIDE_CLIENT, SEND_CLIENT);
        if (part->size > 0 && !(c->flags & CONN_NO_BODY)) {
            if (plain) net_filebuf_send(part, c, SIDE_CLIENT);
            else net_filebuf_send_chunked_p(part, c, SIDE_CLIENT);
        }
    }
    http_response_relay_rest(c, stop, plain);
    return end_delivered(ex);
}

// A body that would decode past the download buffer is one too large to
// buffer: it goes out as it came, coded and unprocessed, as a body announced
// beyond that buffer is streamed.
int deliver_undecodable(Exchange& ex, Filebuf* body) {
    CONNECTION_T* c = ex.c;
    putlog(LOG_WARNING | LOG_REQUEST,
           "warn: [IP:%s] decoded response from %s exceeds maximum download buffer size: sent as received",
           connection_client_name(c), server_name(c));
    if (c->htmlstream) exchange_stream_end(c);
    return buffered_send(ex, body);
}

// A stored body that goes past the download buffer (one still being
// written among them) goes out as the object holds it, unscored: the stored
// header, the part read, then the rest, following the writer.
int deliver_capped_stored(Exchange& ex, Filebuf* part) {
    CONNECTION_T* c = ex.c;
    HEADER* response = c->rheader;
    putlog(
        LOG_WARNING | LOG_REQUEST,
        "warn: [IP:%s] cached response from %s exceeds maximum download buffer size: buffering stopped after %" PRIu64
        " bytes, rest sent unfiltered",
        connection_client_name(c), server_name(c), uint64_t(part->size));
    c->flags &= ~CONN_BUFFERED;
    if (c->htmlstream) {
        if (!response->content_encoding) exchange_stream_add(c, part->data, part->size);
        exchange_stream_end(c);
    }
    ex.cache_body_sent = exchange_cache_answer_rest(c, part);
    return end_delivered(ex);
}

int deliver_buffered(Exchange& ex) {
    CONNECTION_T* c = ex.c;
    buffertimeout_set(c);
    ChunkedStop stop;
    StoredBody stored = StoredBody::WHOLE;
    uint64_t cap = download_buffer_limit_of(c);
    std::unique_ptr<Filebuf> body(from_server(c) ? http_transfer_filebuf_upto(c, cap, stop)
                                                 : exchange_cache_read_body(c, cap, &stored));
    if (stored == StoredBody::PAST_CAP) return deliver_capped_stored(ex, body.get());
    // Nothing of a body given up goes out as if it were whole.
    if (stored == StoredBody::FAILED) return buffered_body_cut(ex);
    if (stop.stopped && !(c->flags & CONN_TRANSFER_FAILED)) return deliver_capped(ex, body.get(), stop);
    if (c->flags & CONN_CLIENT_GONE) return end_delivered(ex);  // the cache object keeps the body
    if (c->flags & CONN_TRANSFER_FAILED) return buffered_body_cut(ex);
    if (body->size == 0) return buffered_send(ex, body.get());  // nothing to process
    HEADER* response = c->rheader;
    int decoded = response->content_encoding ? response_coding_decode_bounded(c, body.get()) : FILEBUF_DECODE_FAILED;
    if (decoded == FILEBUF_DECODE_TOO_LARGE) return deliver_undecodable(ex, body.get());
    if (decoded == FILEBUF_DECODED) {
        header_text_set(&response->content_encoding, nullptr);
        if (c->htmlstream) exchange_stream_add(c, body->data, body->size);
    } else if (c->htmlstream && !from_server(c) && !response->content_encoding) {
        // A stored plain body never passed the server's reader.
        exchange_stream_add(c, body->data, body->size);
    }
    if (c->htmlstream) exchange_stream_end(c);
    if (hooks.Execute(prerespmod, c, body.get()) == 1) return end_early(ex);
    if (!process_response(c, body.get())) {
        c->log_entry.size = int64_t(c->bytes_in);
        if (c->rheader && c->rheader->content_type_base) c->log_entry.mime = c->rheader->content_type_base;
        return end_early(ex);
    }
    if (hooks.Execute(postrespmod, c, body.get()) != 0) return end_early(ex);
    if (url_command_find(c->url_commands, "raw")) {
        show_filebuf(c, body.get());
        return end_early(ex);
    }
    if (url_command_find(c->url_commands, "htmltree")) {
        show_htmltree(c, body.get());
        return end_early(ex);
    }
    // A body still carrying the server's coding is never coded twice.
    if (body->size > 0 && !c->rheader->content_encoding) response_coding_encode(c, body.get());
    return buffered_send(ex, body.get());
}

// Reads the next response header into the exchange; false when none came.
bool response_header_next(Exchange& ex) {
    ex.text.reset(response_header_read(ex));
    return ex.text != nullptr;
}

// Steps from sending the body through a parsed final response header; the
// result of protocol_http when the exchange ends on the way.
enum class Head { READY, DONE_ANSWERED, DONE_FAILED };

Head response_head(Exchange& ex, bool from_cache) {
    CONNECTION_T* c = ex.c;
    bool need_send = !from_cache;
    bool validated = false;  // the header now worked on is the stored one
    for (;;) {
        if (need_send) {
            if (!request_body_send(ex)) return Head::DONE_ANSWERED;
            if (!response_header_next(ex)) return Head::DONE_FAILED;
            need_send = false;
        }
        if (response_parse(ex) == Step::FAILED) return Head::DONE_FAILED;
        response_ownership(ex);
        response_known(ex);
        if (diagnostics_show(ex) == Step::ANSWERED) return Head::DONE_ANSWERED;
        // An interim answer has no body and decides nothing about keep-alive;
        // nor does the stored header that answers after a validation: the
        // server's own answer has decided for its connection.
        // The final answer follows an interim one on the same connection: a
        // client given only the interim one would wait for it.
        bool interim = response_kind(c->rheader->status_code, c->rheader->http_version, ex.interim) ==
                       ResponseKind::INTERIM;
        if (!interim && !validated) {
            keepalive_check_server(c);
            if (ex.server_spoiled) c->server_keepalive = 0;
        }
        if (interim) {
            ex.interim++;
            response_free(c);
            if (!response_header_next(ex)) return Head::DONE_FAILED;
            continue;
        }
        Auth auth = upstream_auth(ex);
        if (auth == Auth::ANSWERED) return Head::DONE_ANSWERED;
        if (auth == Auth::RESEND) {
            need_send = true;
            continue;
        }
        if (!c->server && !c->cachemap) return Head::DONE_ANSWERED;
        if (revalidate(ex) == Validation::VALIDATED) {
            if (!ex.text) return Head::DONE_FAILED;
            validated = true;
            continue;  // the stored header answers
        }
        return Head::READY;
    }
}

}  // namespace

int protocol_http(CONNECTION_T* connection) {
    if (!connection || !connection->header) return -1;
    Exchange ex;
    ex.c = connection;
    CONNECTION_T* c = connection;
    bool from_cache = c->cachemap && !(c->flags & CONN_REVALIDATE);
    if (from_cache) {
        ex.text.reset(exchange_cache_headers_view(c, &ex.cached));
        if (!ex.text) return -1;
    } else {
        if (!c->server) return -1;
        if (!request_body_hold(ex)) return end_early(ex);
        request_send(ex);
    }
    switch (response_head(ex, from_cache)) {
    case Head::DONE_FAILED:
        response_free(c);
        return -1;
    case Head::DONE_ANSWERED:
        return end_early(ex);
    case Head::READY:
        break;
    }
    cached_answer_mark(ex);
    if (!transfer_limit_check(c)) return end_early(ex);
    if (cache_object_choose(ex) == Step::ANSWERED) return end_early(ex);
    if (status_template(ex) == Step::ANSWERED) return end_early(ex);
    redirect_follow(ex);
    if (header_section) header_section->filter(c, 2);
    if (headers_show(ex) == Step::ANSWERED) return end_early(ex);
    if (!body_expected(c->header, c->rheader)) {
        header_only_send(ex);
        putlog(LOG_WARNING | LOG_REQUEST, "%s:%d no content body expected", "protocol_http", __LINE__);
        return end_early(ex);
    }
    body_expectation_log(c);
    if (mime_check(ex) == Step::ANSWERED) return end_early(ex);
    accepted(ex);
    buffering_decide(ex);
    return (c->flags & CONN_BUFFERED) ? deliver_buffered(ex) : deliver_streamed(ex);
}

bool handle_expect_and_continue(CONNECTION_T* connection) {
    return connection && expect_wait(connection) == Expect::CONTINUE;
}

void keepalive_check_client(CONNECTION_T* connection) {
    if (!connection) return;
    if (connection->flags & CONN_TRANSFER_FAILED) {
        connection->keepalive = 0;
        connection->server_keepalive = 0;
        return;
    }
    const HEADER* request = connection->header;
    connection->keepalive = request && keepalive_client_wanted(*request) ? 1 : 0;
}

int keepalive_check_server(CONNECTION_T* connection) {
    if (!connection) return 0;
    HEADER* response = connection->rheader;
    // A body that ends with the connection ends the client's connection
    // too, whatever else is decided: the client finds the end of the body
    // only by the close. An answer that cannot have a body has no such end
    // for the client; the server's connection is still not trusted with
    // another request.
    bool open_ended = !response || (!(response->hdr_flags & HDR_HAS_LENGTH) && !response->chunked);
    if ((connection->flags & CONN_TRANSFER_FAILED) || open_ended) {
        bool bodiless =
            response && !(connection->flags & CONN_TRANSFER_FAILED) &&
            !response_body_possible(connection->header ? connection->header->method : nullptr, response->status_code);
        // A protocol switch leaves the client speaking another protocol on
        // its connection, which we do not carry.
        if (!bodiless || response->status_code == 101) connection->keepalive = 0;
        connection->server_keepalive = 0;
        return 0;
    }
    if (!connection->server || connection->server->closed || !resp_code_check(response->status_code) ||
        response->keepalive == 0) {
        connection->server_keepalive = 0;
        return 0;
    }
    bool keep = response->keepalive == 1 || response->proxy_keepalive == 1 ||
                (response->http_version == 2 && response->proxy_keepalive != 0);
    connection->server_keepalive = keep ? 1 : 0;
    return connection->server_keepalive;
}

int resp_code_check(int status) {
    if (status == 400 || (status >= 403 && status <= 406) || (status >= 408 && status <= 416) ||
        (status >= 500 && status <= 505))
        return 0;
    return 1;
}

bool accepts_encoded_content(CONNECTION_T* connection) {
    const char* accepted = client_accept_encoding(connection);
    if (accepted && !(connection->flags & CONN_ASKED_ENCODING) &&
        (strcasestr(accepted, "gzip") || strcasestr(accepted, "deflate")))
        return true;
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] client doesn't support encoded content",
           connection && connection->client_ip ? connection->client_ip : "-");
    return false;
}
