// Holding a request body so that it can go again: its share of the budget
// of held bodies, and the exchange's hold of a body the road left on the
// wire (the road could not know then where the request would go).
#include "request_hold.h"
#include "connection.h"
#include "connection_body.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "request_resend.h"
#include "upload_refusal.h"
#include <algorithm>
#include <cinttypes>

namespace {

void budget_short_log(const CONNECTION_T* connection, const char* body, uint64_t size) {
    putlog(LOG_WARNING | LOG_REQUEST,
           "[IP:%s] %s%" PRIu64 " bytes not held to go again: held bodies take %" PRIu64 " of the %" PRIu64
           " bytes they may; relayed once",
           connection_client_name(connection), body, size, hold_budget_used(), REQUEST_HOLD_BUDGET);
}

// The rest of a chunked body, joined to the part the road read. Held whole,
// it goes on with a Content-Length as a body the road held does.
bool chunked_rest_hold(CONNECTION_T* connection) {
    HEADER* header = connection->header;
    uint64_t limit = request_upload_limit(connection);
    uint64_t cap = std::min(REQUEST_RESEND_MAX, limit);
    request_hold_forced_log();
    ChunkedStop stop;
    uint64_t start = connection->body->size;
    BodyStatus status =
        http_request_chunked_read_on(connection, start, stop, request_hold_growth(connection, start, cap));
    uint64_t held = connection->body->size;
    connection->request_length = held;
    if (status != BODY_COMPLETE) {
        upload_body_unusable(connection);
        return false;
    }
    if (stop.stopped) {
        // Past the user's limit: refused as the road refuses it. Past the
        // bound or the budget: relayed once, after the part held.
        if (held >= limit) {
            upload_refuse(connection, held, limit);
            return false;
        }
        return true;
    }
    connection->flags &= ~CONN_DIRECT_POST;
    header->chunked = 0;
    header->hdr_flags |= HDR_HAS_LENGTH;
    header->content_length = held;
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d  buffered %zu bytes of chunked POSTDATA", "request_body_hold", __LINE__,
           size_t(held));
    return true;
}

}  // namespace

uint64_t request_upload_limit(const CONNECTION_T* connection) {
    return connection->upload_limit < 0 ? UINT64_MAX : uint64_t(connection->upload_limit);
}

void request_hold_forced_log() {
    putlog(LOG_REQUEST, "forced buffering of POST request for proxy that requries authentication");
}

bool request_hold_reserve(CONNECTION_T* connection, uint64_t length) {
    if (connection->held_share.take(length, REQUEST_HOLD_BUDGET)) return true;
    budget_short_log(connection, "request body of ", length);
    return false;
}

ChunkedGrowth request_hold_growth(CONNECTION_T* connection, uint64_t held, uint64_t cap) {
    return [connection, held, cap](uint64_t wanted) {
        HoldShare& share = connection->held_share;
        uint64_t asked = std::min(wanted, cap);
        bool short_before = share.refused();
        uint64_t granted = std::max(held, share.take_upto(asked, REQUEST_HOLD_BUDGET));
        if (granted < asked && !short_before) budget_short_log(connection, "chunked request body past ", granted);
        return granted;
    };
}

bool request_hold_rest(CONNECTION_T* connection) {
    HEADER* header = connection->header;
    if (header->chunked) return chunked_rest_hold(connection);
    if (!request_hold_reserve(connection, header->content_length)) return true;
    request_hold_forced_log();
    connection->flags &= ~CONN_DIRECT_POST;
    return upload_body_take(connection, "request_body_hold", __LINE__);
}
