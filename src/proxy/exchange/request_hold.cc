// Holding a request body so that it can go again: its share of the budget
// of held bodies (within its address's part), its reading at a pace that
// keeps it held, and the exchange's hold of a body the road left on the
// wire (the road could not know then where the request would go).
#include "request_hold.h"
#include "connection.h"
#include "connection_body.h"
#include "connection_continue.h"
#include "connection_transfer_ends.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "request_resend.h"
#include "upload_refusal.h"
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <string>

namespace {

void budget_short_log(const CONNECTION_T* connection, const char* body, uint64_t size) {
    const char* client = connection_client_name(connection);
    putlog(LOG_WARNING | LOG_REQUEST,
           "[IP:%s] %s%" PRIu64 " bytes not held to go again: held bodies take %" PRIu64 " of the %" PRIu64
           " bytes they may, those of this client %" PRIu64 " of the %" PRIu64 "; relayed once",
           client, body, size, hold_budget_used(), REQUEST_HOLD_BUDGET, hold_address_used(client),
           REQUEST_HOLD_ADDRESS_PART);
}

// The share counts for the client's address, within its part of the budget.
HoldShare& share_of(CONNECTION_T* connection) {
    connection->held_share.bind(connection_client_name(connection), REQUEST_HOLD_ADDRESS_PART);
    return connection->held_share;
}

using Clock = std::chrono::steady_clock;

enum class HoldRead { WHOLE, SLOW, GAVE_WAY, BROKEN };

// Reads the rest of a body with a length into the body buffer, looking up
// from the wire as its pace asks; a window that brings too little, or a
// share that gave way, ends the read, the rest left on the wire.
HoldRead held_body_read(CONNECTION_T* connection) {
    TransferEnds ends = connection_transfer_ends(connection, SIDE_CLIENT);
    ends.other = nullptr;
    ends.deadline_pause = true;
    Filebuf* body = connection->body;
    uint64_t length = connection->header->content_length;
    HoldPace pace(share_of(connection), connection_client_name(connection));
    while (body->size < length) {
        ends.deadline = pace.deadline();
        TransferResult read = transfer_read(ends, body, int64_t(length - body->size));
        if (read.complete) return HoldRead::WHOLE;
        bool paused = Clock::now() >= ends.deadline && connection->client && !connection->client->closed;
        if (!paused) return HoldRead::BROKEN;
        HoldPaceVerdict verdict = pace.look(body->size);
        if (verdict == HoldPaceVerdict::SLOW) return HoldRead::SLOW;
        if (verdict == HoldPaceVerdict::GAVE_WAY) return HoldRead::GAVE_WAY;
    }
    return HoldRead::WHOLE;
}

// A held body that lost its hold, too slow or given way to a new body
// after `came` bytes of it (of `length`, 0: not known): its share goes
// back and it goes on relayed once, after the part held.
void hold_let_go(CONNECTION_T* connection, HoldPaceVerdict why, uint64_t came, uint64_t length) {
    connection->held_share.give_back();
    connection->flags |= CONN_DIRECT_POST;
    std::string of = length > 0 ? " of " + std::to_string(length) : std::string();
    if (why == HoldPaceVerdict::GAVE_WAY)
        putlog(LOG_WARNING | LOG_REQUEST,
               "[IP:%s] request body gave way to a new one after %" PRIu64 "%s bytes came; relayed once",
               connection_client_name(connection), came, of.c_str());
    else
        putlog(LOG_WARNING | LOG_REQUEST,
               "[IP:%s] request body too slow to hold to go again: %" PRIu64 "%s bytes came, less than %" PRIu64
               " bytes a second over %d seconds; its share given back, relayed once",
               connection_client_name(connection), came, of.c_str(), REQUEST_HOLD_PACE_MIN_RATE,
               REQUEST_HOLD_PACE_WINDOW);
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
    ChunkedHoldRead hold(connection, start, cap);
    BodyStatus status = http_request_chunked_read_on(connection, start, stop, hold.hold());
    uint64_t held = connection->body->size;
    connection->request_length = held;
    if (status != BODY_COMPLETE) {
        upload_body_unusable(connection);
        return false;
    }
    if (stop.stopped) {
        // Past the user's limit: refused as the road refuses it. Past the
        // bound or the budget, too slow or given way: relayed once, after
        // the part held.
        if (held >= limit) {
            upload_refuse(connection, held, limit);
            return false;
        }
        hold.let_go();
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
    if (share_of(connection).take(length, REQUEST_HOLD_BUDGET, REQUEST_HOLD_GIVE_WAY_RATE)) return true;
    budget_short_log(connection, "request body of ", length);
    return false;
}

ChunkedHoldRead::ChunkedHoldRead(CONNECTION_T* connection, uint64_t held, uint64_t cap)
    : connection_(connection), held_(held), pace_(share_of(connection), connection_client_name(connection)) {
    hold_.growth = [this, cap](uint64_t wanted) {
        HoldShare& share = share_of(connection_);
        if (share.given_way()) return held_;
        uint64_t asked = std::min(wanted, cap);
        bool short_before = share.refused();
        uint64_t granted = std::max(held_, share.take_upto(asked, REQUEST_HOLD_BUDGET, REQUEST_HOLD_GIVE_WAY_RATE));
        if (granted < asked && !short_before) budget_short_log(connection_, "chunked request body past ", granted);
        return granted;
    };
    hold_.pace = [this](uint64_t total) {
        came_ = total > held_ ? total - held_ : 0;
        verdict_ = pace_.look(came_);
        return verdict_ == HoldPaceVerdict::ON ? pace_.deadline() : Clock::time_point::min();
    };
}

bool ChunkedHoldRead::let_go() {
    HoldPaceVerdict why = connection_->held_share.given_way() ? HoldPaceVerdict::GAVE_WAY : verdict_;
    if (why == HoldPaceVerdict::ON) return false;
    hold_let_go(connection_, why, came_, 0);
    return true;
}

bool request_hold_rest(CONNECTION_T* connection) {
    HEADER* header = connection->header;
    if (header->chunked) return chunked_rest_hold(connection);
    if (!request_hold_reserve(connection, header->content_length)) return true;
    request_hold_forced_log();
    connection->flags &= ~CONN_DIRECT_POST;
    return request_hold_take(connection, "request_body_hold", __LINE__) != HoldTake::ANSWERED;
}

HoldTake request_hold_take(CONNECTION_T* connection, const char* where, int line) {
    connection_continue_send(connection);
    delete connection->body;
    connection->body = new Filebuf();
    HEADER* header = connection->header;
    HoldRead read = held_body_read(connection);
    if (read == HoldRead::BROKEN) {
        connection_transfer_failed(connection);
        header->hdr_flags &= ~HDR_HAS_BODY;
        upload_body_unusable(connection);
        return HoldTake::ANSWERED;
    }
    if (read == HoldRead::SLOW || read == HoldRead::GAVE_WAY) {
        hold_let_go(connection, read == HoldRead::SLOW ? HoldPaceVerdict::SLOW : HoldPaceVerdict::GAVE_WAY,
                    connection->body->size, header->content_length);
        return HoldTake::RELAYED;
    }
    header->hdr_flags &= ~HDR_HAS_BODY;
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d  buffered %zu bytes of POSTDATA", where, line,
           size_t(connection->body->size));
    return HoldTake::HELD;
}
