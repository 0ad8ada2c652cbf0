// How a request body's sending ended, and what that makes of the client's
// connection and the server's: the decision from a table, the ends body
// moves and transfers report, and the decision applied to a connection.
#include "request_sending.h"
#include "connection.h"
#include "header.h"
#include <gtest/gtest.h>
#include <memory>

namespace {

constexpr ClientAfter ON = ClientAfter::GOES_ON;
constexpr ClientAfter LINGER = ClientAfter::LINGERING_CLOSE;

TEST(RequestSending, OutcomeOfEveryEnd) {
    const struct {
        SendingEnd end;
        bool rest_at_client;
        ClientAfter client;
        bool server_reusable;
        bool request_failed;
    } cases[] = {
        // relayed as it came: whatever stopped it, the client's rest is
        // drained before the close, and only a body the client cut fails
        {SendingEnd::COMPLETE, false, ON, true, false},
        {SendingEnd::ANSWERED, true, LINGER, false, false},
        {SendingEnd::SERVER_CLOSED, true, LINGER, false, true},
        {SendingEnd::WRITE_FAILED, true, LINGER, false, true},
        {SendingEnd::TIMED_OUT, true, LINGER, false, true},
        {SendingEnd::CLIENT_GONE, true, LINGER, false, true},
        {SendingEnd::TOO_LARGE, true, LINGER, false, true},
        // held whole: nothing waits at the client, only the server is spoiled
        {SendingEnd::ANSWERED, false, ON, false, false},
        {SendingEnd::SERVER_CLOSED, false, ON, false, false},
        {SendingEnd::WRITE_FAILED, false, ON, false, false},
        {SendingEnd::TIMED_OUT, false, ON, false, false},
        {SendingEnd::CLIENT_GONE, false, ON, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(request_sending_end_text(c.end)) + (c.rest_at_client ? ", rest at the client" : ""));
        SendingOutcome outcome = request_sending_outcome(SendingEnded{c.end, c.rest_at_client});
        EXPECT_EQ(outcome.client, c.client);
        EXPECT_EQ(outcome.server_reusable, c.server_reusable);
        EXPECT_EQ(outcome.request_failed, c.request_failed);
    }
}

TEST(RequestSending, EndOfABodyMove) {
    const struct {
        BodyStatus status;
        TransferEnd end;
        SendingEnd sending;
    } cases[] = {
        {BODY_COMPLETE, TransferEnd::NONE, SendingEnd::COMPLETE},
        {BODY_STOPPED, TransferEnd::ANSWERED, SendingEnd::ANSWERED},
        // a stop at the server's close, or the close seen while the client was awaited
        {BODY_STOPPED, TransferEnd::OTHER_CLOSED, SendingEnd::SERVER_CLOSED},
        {BODY_INCOMPLETE, TransferEnd::OTHER_CLOSED, SendingEnd::SERVER_CLOSED},
        {BODY_INCOMPLETE, TransferEnd::WRITE_FAILED, SendingEnd::WRITE_FAILED},
        {BODY_INCOMPLETE, TransferEnd::OTHER_SILENT, SendingEnd::TIMED_OUT},
        {BODY_INCOMPLETE, TransferEnd::SOURCE_CUT, SendingEnd::CLIENT_GONE},
        {BODY_INCOMPLETE, TransferEnd::WATCHED_GONE, SendingEnd::CLIENT_GONE},
        {BODY_MALFORMED, TransferEnd::SOURCE_CUT, SendingEnd::CLIENT_GONE},
        {BODY_TOO_LARGE, TransferEnd::NONE, SendingEnd::TOO_LARGE},
        // without a word on what ended it: a stop is the answer, a short body the client's
        {BODY_STOPPED, TransferEnd::NONE, SendingEnd::ANSWERED},
        {BODY_INCOMPLETE, TransferEnd::NONE, SendingEnd::CLIENT_GONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << c.status << ", end " << int(c.end));
        EXPECT_EQ(request_sending_end(c.status, c.end), c.sending);
        SendingEnded ended = request_sending_ended(BodyResult{0, c.status, c.end});
        EXPECT_EQ(ended.end, c.sending);
        EXPECT_EQ(ended.rest_at_client, c.status != BODY_COMPLETE);
    }
    TransferResult sent;
    sent.complete = true;
    EXPECT_EQ(request_sending_end(sent), SendingEnd::COMPLETE);
    sent.complete = false;
    sent.end = TransferEnd::OTHER_SILENT;
    EXPECT_EQ(request_sending_end(sent), SendingEnd::TIMED_OUT);
    sent.stopped = true;
    sent.end = TransferEnd::ANSWERED;
    EXPECT_EQ(request_sending_end(sent), SendingEnd::ANSWERED);
}

struct ConnectionFree {
    void operator()(CONNECTION_T* connection) const {
        http_header_free(connection->header);
        connection->header = nullptr;
        connection_free(connection);
    }
};

// The decision as the connection keeps it: a lingering close is input left
// unread (which net_close drains), never read again; a failure is the
// failed-transfer flag.
TEST(RequestSending, AppliedToTheConnection) {
    const struct {
        SendingEnd end;
        bool rest_at_client;
    } cases[] = {
        {SendingEnd::COMPLETE, false},     {SendingEnd::ANSWERED, true},   {SendingEnd::SERVER_CLOSED, true},
        {SendingEnd::TIMED_OUT, true},     {SendingEnd::CLIENT_GONE, true}, {SendingEnd::ANSWERED, false},
        {SendingEnd::WRITE_FAILED, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(request_sending_end_text(c.end)) + (c.rest_at_client ? ", rest at the client" : ""));
        std::unique_ptr<CONNECTION_T, ConnectionFree> connection(connection_new());
        connection->header = header_new();
        connection->header->hdr_flags |= HDR_HAS_BODY | HDR_HAS_LENGTH;
        connection->keepalive = 1;
        connection->server_keepalive = 1;
        connection->upload_chunk_left = 10;
        SendingEnded ended{c.end, c.rest_at_client};
        SendingOutcome outcome = request_sending_finished(connection.get(), ended);
        SendingOutcome decided = request_sending_outcome(ended);
        EXPECT_EQ(outcome.client, decided.client);
        bool lingers = decided.client == ClientAfter::LINGERING_CLOSE;
        EXPECT_EQ(connection->input_unread, lingers);
        EXPECT_EQ(connection->keepalive, lingers || decided.request_failed ? 0 : 1);
        EXPECT_EQ(connection->server_keepalive, decided.server_reusable ? 1 : 0);
        EXPECT_EQ((connection->flags & CONN_TRANSFER_FAILED) != 0, decided.request_failed);
        EXPECT_EQ((connection->header->hdr_flags & HDR_HAS_BODY) != 0, !lingers);
        EXPECT_EQ(connection->upload_chunk_left, lingers ? 0u : 10u);
        // Applied twice, it stays as it was.
        request_sending_finished(connection.get(), ended);
        EXPECT_EQ(connection->input_unread, lingers);
    }
}

}  // namespace
