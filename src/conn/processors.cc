// The processor and protocol registries, and process_request: the
// authentication and request-modification stages of a request, and the
// sending of an answer that one of their processors prepared.
#include "processors.h"
#include "connection_body.h"
#include "header_writer.h"
#include "connection.h"
#include "connection_continue.h"
#include "connection_header.h"
#include "filebuf.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include <algorithm>

Processors processors;
Protocols protocols;

namespace {

// Stages whose run ends at the first processor that has answered.
bool stage_stops_at_one(int stage) {
    return stage == reqcheck || stage == reqmod || stage == respcheck || stage == buffcheck || stage == auth;
}

// The authenticated user is counted in the statistics, logged and offered
// to templates.
void user_record(CONNECTION_T* connection) {
    const char* user = connection->user;
    if (global) global->stats.AddAndIncrement("users", user, STAT_COUNT);
    connection->log_entry.username = user;
    variables_set(connection->variables, "USERNAME", user ? user : "");
}

// With no answer prepared, the request goes on carrying its body as the
// stages left it. A body relayed unbuffered later arrives here as an empty
// buffer and keeps the Content-Length it came with, as does one whose start
// the buffer holds (too slow to hold whole); a chunked one, whose start the
// buffer holds and whose rest is still on the wire, stays chunked.
void request_body_settle(HEADER* request, const Filebuf* body) {
    if (!request) return;
    if (request->chunked && (request->hdr_flags & HDR_HAS_BODY) && !(request->hdr_flags & HDR_HAS_LENGTH)) return;
    // Nor does one with a length of which only a part is held, the rest
    // still on the wire.
    if (!request->chunked && (request->hdr_flags & HDR_HAS_BODY) && (request->hdr_flags & HDR_HAS_LENGTH)) return;
    request->chunked = 0;
    if (body && body->size > 0) {
        request->hdr_flags |= HDR_HAS_LENGTH;
        request->content_length = body->size;
    }
}

// Sends the answer in rheader and the connection's body, then releases the
// answer's header.
void prepared_answer_send(CONNECTION_T* connection) {
    HEADER* request = connection->header;
    // A client still waiting for "100 Continue" sends no body to drop.
    bool body_waiting = request && (request->hdr_flags & HDR_HAS_BODY) &&
                        (request->chunked || ((request->hdr_flags & HDR_HAS_LENGTH) && request->content_length != 0));
    if (body_waiting && !connection_continue_withheld(connection)) {
        putlog(LOG_WARNING | LOG_REQUEST, "%s:%d must recieve the POSTDATA and discard it", "process_request", __LINE__);
        http_transfer_discard(connection, SIDE_CLIENT);
    }

    HEADER* answer = connection->rheader;
    Filebuf* body = connection->body;
    answer->hdr_flags |= HDR_HAS_LENGTH;
    answer->content_length = body ? body->size : 0;
    answer->chunked = 0;
    header_send(answer, connection, SIDE_CLIENT, SEND_CLIENT);
    if (body && body->size > 0) http_send_body(connection, body);

    http_header_free(answer);
    connection->rheader = nullptr;
}

}  // namespace

int Processors::Add(processor_fn function, int stage) {
    if (!function) return 0;  // a null entry would crash every later run
    for (const Processor& processor : list)
        if (processor.function == function) return 0;
    list.push_back(Processor{stage, function});
    return 1;
}

int Processors::Remove(processor_fn function) {
    auto found = std::find_if(list.begin(), list.end(),
                              [function](const Processor& processor) { return processor.function == function; });
    if (found == list.end()) return 0;
    list.erase(found);
    return 1;
}

int Processors::Execute(int stage, CONNECTION_T* connection, Filebuf* buffer) {
    const bool stops = stage_stops_at_one(stage);
    int result = 0;
    for (const Processor& processor : list) {
        if (processor.stage != stage) continue;
        result = processor.function(connection, buffer);
        if (stops && result == 1) break;
    }
    return result;
}

int Protocols::Add(protocol_fn function, std::string scheme) {
    if (!function) return 0;
    for (const Protocol& protocol : list)
        if (protocol.function == function) return 0;
    list.push_back(Protocol{std::move(scheme), function});
    return 1;
}

int Protocols::Remove(protocol_fn function) {
    auto found = std::find_if(list.begin(), list.end(),
                              [function](const Protocol& protocol) { return protocol.function == function; });
    if (found == list.end()) return 0;
    list.erase(found);
    return 1;
}

int Protocols::Execute(std::string scheme, CONNECTION_T* connection) {
    for (const Protocol& protocol : list)
        if (protocol.scheme == scheme) return protocol.function(connection);
    return -1;
}

int process_request(CONNECTION_T* connection, Filebuf* body) {
    Filebuf* held = connection->body;
    processors.Execute(auth, connection, body);
    // An authentication exchange ends on a later request of the connection,
    // whose body replaced the one this request came with.
    if (body == held) body = connection->body;
    // A stage that answered the client itself dropped the request: nothing
    // is left to send or to carry on.
    if (!connection->header) {
        http_header_free(connection->rheader);
        connection->rheader = nullptr;
        return 0;
    }
    if (connection->user) user_record(connection);

    if (!connection->rheader) {
        processors.Execute(reqmod, connection, body);
        if (!connection->rheader) {
            request_body_settle(connection->header, body);
            return 1;
        }
    }
    prepared_answer_send(connection);
    return 0;
}
