// The end of a request body's sending, decided once for every way it goes.
#include "request_sending.h"
#include "connection.h"
#include "connection_transfer_ends.h"
#include "header.h"

// A complete sending returns the outcome's defaults untouched; each later step only takes
// something away from them.
SendingOutcome request_sending_outcome(const SendingEnded& ended) {
    SendingOutcome outcome;
    if (ended.end == SendingEnd::COMPLETE) return outcome;
    // The server has only a part: it may still wait for the rest.
    outcome.server_reusable = false;
    // With nothing left unread at the client, only the server connection is given up.
    if (!ended.rest_at_client) return outcome;
    outcome.client = ClientAfter::LINGERING_CLOSE;
    // An early answer is a valid end of the request, so ANSWERED closes the client connection
    // without marking a failure.
    outcome.request_failed = ended.end != SendingEnd::ANSWERED;
    return outcome;
}

// The status decides alone when the body was complete, too large or malformed; only an incomplete
// or stopped one needs the transfer's end to tell why.
SendingEnd request_sending_end(BodyStatus status, TransferEnd end) {
    switch (status) {
    case BODY_COMPLETE: return SendingEnd::COMPLETE;
    case BODY_TOO_LARGE: return SendingEnd::TOO_LARGE;
    case BODY_MALFORMED: return SendingEnd::CLIENT_GONE;
    case BODY_INCOMPLETE:
    case BODY_STOPPED: break;
    }
    switch (end) {
    case TransferEnd::ANSWERED: return SendingEnd::ANSWERED;
    case TransferEnd::OTHER_CLOSED: return SendingEnd::SERVER_CLOSED;
    case TransferEnd::WRITE_FAILED: return SendingEnd::WRITE_FAILED;
    case TransferEnd::OTHER_SILENT: return SendingEnd::TIMED_OUT;
    case TransferEnd::SOURCE_CUT:
    case TransferEnd::WATCHED_GONE: return SendingEnd::CLIENT_GONE;
    case TransferEnd::NONE: break;
    }
    // Reached when the transfer recorded no end: a deliberate stop then counts as an answer,
    // anything else as a lost client.
    return status == BODY_STOPPED ? SendingEnd::ANSWERED : SendingEnd::CLIENT_GONE;
}

// Reduces the two flags to a status, complete taking precedence: stopped with end NONE becomes
// BODY_STOPPED and so ANSWERED.
SendingEnd request_sending_end(const TransferResult& result) {
    if (result.complete) return SendingEnd::COMPLETE;
    return request_sending_end(result.stopped ? BODY_STOPPED : BODY_INCOMPLETE, result.end);
}

// Each phrase has the server as its unspoken subject, even "lost the client".
const char* request_sending_end_text(SendingEnd end) {
    switch (end) {
    case SendingEnd::COMPLETE: return "took all of it";
    case SendingEnd::ANSWERED: return "answered before the body was through";
    case SendingEnd::SERVER_CLOSED: return "closed the connection";
    case SendingEnd::WRITE_FAILED: return "failed a write";
    case SendingEnd::TIMED_OUT: return "took no more for the timeout";
    case SendingEnd::CLIENT_GONE: return "lost the client";
    case SendingEnd::TOO_LARGE: return "was sent too much";
    }
    return "-";
}

// Every status but BODY_COMPLETE counts as leaving a rest at the client. BODY_TOO_LARGE thus leads
// request_sending_outcome to a lingering close, a failed request and a server connection that is
// not reused.
SendingEnded request_sending_ended(const BodyResult& result) {
    return SendingEnded{request_sending_end(result.status, result.end), result.status != BODY_COMPLETE};
}

// Applies to the connection what request_sending_outcome decided, and returns the decision for the
// caller to act on.
SendingOutcome request_sending_finished(CONNECTION_T* connection, const SendingEnded& ended) {
    SendingOutcome outcome = request_sending_outcome(ended);
    if (outcome.request_failed) connection_transfer_failed(connection);
    if (!outcome.server_reusable) connection->server_keepalive = 0;
    if (outcome.client == ClientAfter::LINGERING_CLOSE) {
        connection_input_left_unread(connection);
        // The rest is never read, not even to be dropped before a page.
        if (connection->header) connection->header->hdr_flags &= ~HDR_HAS_BODY;
        connection->upload_chunk_left = 0;
    }
    return outcome;
}
