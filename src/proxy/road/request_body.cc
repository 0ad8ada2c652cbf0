// The request body on the driver's road: read whole into the connection's
// body buffer when it fits the upload buffer limit (or, to go again, the
// bound and the budget of such bodies), else left on the wire for the HTTP
// exchange to relay. A chunked body that fits is de-chunked
// here and goes on with a Content-Length, so that none of its bytes can be
// taken for the client's next request; a larger one keeps its chunking and
// the exchange relays the rest after the part read here. A client waiting
// for "100 Continue" gets it just before its body is read.
#include "connection.h"
#include "connection_body.h"
#include "connection_continue.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "request_hold.h"
#include "request_resend.h"
#include "request_steps.h"
#include "socket.h"
#include "upload_plan.h"
#include "upload_refusal.h"
#include <algorithm>

namespace {

// A body that is cut short or broken goes nowhere (upload_body_unusable).
Step body_unusable(CONNECTION_T* connection) {
    upload_body_unusable(connection);
    return Step::DONE;
}

Step body_buffer(CONNECTION_T* connection) {
    return upload_body_take(connection, "handle_request", __LINE__) ? Step::NEXT : Step::DONE;
}

// A body held to go again; one too slow to keep goes on relayed once, after
// the part that came (request_hold_take).
Step body_hold(CONNECTION_T* connection) {
    return request_hold_take(connection, "handle_request", __LINE__) == HoldTake::ANSWERED ? Step::DONE : Step::NEXT;
}

void body_empty(CONNECTION_T* connection) {
    delete connection->body;
    connection->body = new Filebuf();
}

UploadInput upload_input(CONNECTION_T* connection) {
    const HEADER* header = connection->header;
    UploadInput input;
    input.chunked = header->chunked != 0;
    input.content_length = (header->hdr_flags & HDR_HAS_LENGTH) ? header->content_length : 0;
    input.user_limit = request_upload_limit(connection);
    input.buffer_limit = request_upload_buffer_limit(connection);
    input.credentials = (header->hdr_flags & HDR_CREDENTIALS) || connection->forward_user;
    input.resend_limit = REQUEST_RESEND_MAX;
    return input;
}

// A body with a Content-Length. Held in memory up to the upload buffer
// limit, and up to the bound of a body that may have to go again when
// credentials or an authenticating upstream proxy would like it kept for a
// second try, if the budget of such bodies takes it: any other is relayed
// as it arrives. One the user's limit refuses gets its final answer without
// a 100.
Step body_with_length(CONNECTION_T* connection, const UploadInput& input, const UploadPlan& plan) {
    if (plan.way == UploadWay::REFUSE) {
        request_refuse_upload(connection, input.content_length, input.user_limit);
        return Step::DONE;
    }
    connection->request_length = input.content_length;
    bool held = plan.way == UploadWay::BUFFER &&
                (!plan.budgeted || request_hold_reserve(connection, input.content_length));
    if (held && plan.budgeted && connection->forward_user && !(connection->header->hdr_flags & HDR_CREDENTIALS))
        request_hold_forced_log();
    if (held) return plan.budgeted ? body_hold(connection) : body_buffer(connection);
    body_empty(connection);
    connection->flags |= CONN_DIRECT_POST;
    putlog(LOG_DEBUG | LOG_REQUEST, "content (%zu) exceeds maximum upload buffer size (%d)",
           size_t(input.content_length), int(std::min<uint64_t>(input.buffer_limit, INT32_MAX)));
    return Step::NEXT;
}

// The part of a chunked body that did not fit the buffer goes later,
// re-chunked, after the part read; the exchange keeps the user's limit.
Step body_chunked_relayed(CONNECTION_T* connection, const UploadInput& input) {
    connection->flags |= CONN_DIRECT_POST;
    connection->request_length = connection->body->size;
    putlog(LOG_DEBUG | LOG_REQUEST, "chunked content exceeds maximum upload buffer size (%d): relayed",
           int(std::min<uint64_t>(input.buffer_limit, INT32_MAX)));
    return Step::NEXT;
}

// A stop at the cap that the user's limit sets is a body past that limit.
bool past_user_limit(const CONNECTION_T* connection, const UploadPlan& plan, const ChunkedStop& stop) {
    return stop.stopped && !plan.overflow_relayed && connection->body->size >= plan.buffer_cap;
}

// Reads a chunked body up to the plan's cap: past the upload buffer, so
// that it can go again, only as far as the budget of such bodies takes it
// and while it keeps the pace of a held body. The read stops there when
// the rest is to be relayed (or the budget ran short, the pace was lost or
// its share gave way); otherwise a body that passes the cap is refused
// before its chunk.
BodyStatus chunked_read(CONNECTION_T* connection, const UploadInput& input, const UploadPlan& plan,
                        ChunkedStop& stop) {
    if (plan.budgeted) {
        ChunkedHoldRead hold(connection, input.buffer_limit, plan.buffer_cap);
        BodyStatus status = http_request_chunked_read_upto(connection, connection->body, input.buffer_limit, stop,
                                                           hold.hold());
        // One past the user's limit is refused whatever its pace.
        if (status == BODY_COMPLETE && stop.stopped && !past_user_limit(connection, plan, stop)) hold.let_go();
        return status;
    }
    if (plan.overflow_relayed)
        return http_request_chunked_read_upto(connection, connection->body, plan.buffer_cap, stop);
    return http_chunked_read(connection, SIDE_CLIENT, connection->body, plan.buffer_cap);
}

// A chunked body: read and de-chunked whole within the plan's cap, then
// carried with a Content-Length; beyond the cap either relayed or refused.
Step body_chunked(CONNECTION_T* connection, const UploadInput& input, const UploadPlan& plan) {
    HEADER* header = connection->header;
    body_empty(connection);
    header->hdr_flags |= HDR_HAS_BODY;  // on the wire until read
    connection_continue_send(connection);
    ChunkedStop stop;
    BodyStatus status = chunked_read(connection, input, plan, stop);
    if (status == BODY_TOO_LARGE || (status == BODY_COMPLETE && past_user_limit(connection, plan, stop))) {
        // The rest of the body is still on the wire: answer and close.
        request_refuse_upload(connection, connection->body->size, plan.buffer_cap);
        return Step::DONE;
    }
    if (status != BODY_COMPLETE) return body_unusable(connection);
    if (stop.stopped) return body_chunked_relayed(connection, input);
    header->chunked = 0;
    header->hdr_flags |= HDR_HAS_LENGTH;
    header->content_length = connection->body->size;
    connection->request_length = connection->body->size;
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d  buffered %zu bytes of chunked POSTDATA", "handle_request", __LINE__,
           size_t(connection->body->size));
    return Step::NEXT;
}

}  // namespace

Step request_body_read(RequestRoad& road) {
    CONNECTION_T* connection = road.connection;
    UploadInput input = upload_input(connection);
    UploadPlan plan = upload_plan(input);
    Step next = Step::NEXT;
    if (input.chunked) next = body_chunked(connection, input, plan);
    else if (plan.way != UploadWay::NONE) next = body_with_length(connection, input, plan);
    else body_empty(connection);
    if (next == Step::NEXT) request_url_variables(connection);
    return next;
}
