// How the sending of a request body to its server ended, and what that
// means for the two connections: one decision over plain values for every
// way a body goes (relayed as it comes, held and sent whole, the part held
// then the rest, a chunked start then the rest), and its application.
#ifndef QUORVANEL_REQUEST_SENDING_H
#define QUORVANEL_REQUEST_SENDING_H
#include "body.h"

struct CONNECTION_T;

// How a request body's sending (or its reading from the client) ended.
enum class SendingEnd {
    COMPLETE,       // the whole body went
    ANSWERED,       // the server gave its final answer first: a refusal, a parent's 407 among them
    SERVER_CLOSED,  // the server closed or reset its connection without an answer
    WRITE_FAILED,   // a write to the server failed
    TIMED_OUT,      // the server took nothing for the timeout
    CLIENT_GONE,    // the client's body was cut: it closed, failed, went silent, left or broke the chunk framing
    TOO_LARGE,      // the body went past the bound it was read or relayed within
};

struct SendingEnded {
    SendingEnd end = SendingEnd::COMPLETE;
    // Part of the body still waits unread at the client (it was relayed as
    // it came), rather than all of it having been held.
    bool rest_at_client = false;
};

// What becomes of the client's connection.
enum class ClientAfter {
    GOES_ON,          // as the answer decides
    LINGERING_CLOSE,  // it ends after the answer, the rest of its input read and dropped first
};

struct SendingOutcome {
    ClientAfter client = ClientAfter::GOES_ON;
    bool server_reusable = true;  // false: the server's connection carries no other request
    bool request_failed = false;  // the request's own message came short: CONN_TRANSFER_FAILED
};

// The decision: input left unread at the client always ends its
// connection with the lingering close, so that the answer is read rather
// than lost to the reset a close on unread bytes brings; a server that did
// not get the whole body is never asked again; and a body that did not all
// come from the client is a failed transfer, unless the server's answer
// stopped it.
SendingOutcome request_sending_outcome(const SendingEnded& ended);

// The end a body move or a transfer reports.
SendingEnd request_sending_end(BodyStatus status, TransferEnd end);
SendingEnd request_sending_end(const TransferResult& result);
// How the end reads in a log line: "answered", "closed the connection"...
const char* request_sending_end_text(SendingEnd end);
// A read or relay of the request body from the client: what did not
// complete left its rest at the client.
SendingEnded request_sending_ended(const BodyResult& result);

// Applies the decision to the connection (idempotent) and returns it.
SendingOutcome request_sending_finished(CONNECTION_T* connection, const SendingEnded& ended);

#endif
