// Moving bytes between two sockets: sending a prepared buffer (plain or
// chunked), collecting a body into a buffer, relaying a body from one socket
// to the other, and the two-way tunnel of CONNECT. Sockets and plain values
// only; what a transfer means for a connection is decided by its caller.
#ifndef QUORVANEL_TRANSFER_H
#define QUORVANEL_TRANSFER_H
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "header.h"  // SIDE_CLIENT, SIDE_SERVER

class Filebuf;
class Socket;

// Most bytes a Filebuf can hold; a body read whole never grows beyond it.
constexpr uint64_t FILEBUF_CAPACITY = 0xFFFF0000u;
// Bytes a peer may pile up unread in its socket's read buffer while we are
// busy with the other side; beyond this it is not read until we catch up.
constexpr unsigned PENDING_INPUT_MAX = 262144;

// The sockets of a one-way transfer, their names for log lines and how long
// the source may stay silent.
struct TransferEnds {
    Socket* source = nullptr;  // the socket read
    Socket* other = nullptr;   // the opposite one, watched while reading and written by a relay; may be null
    const char* client = "client";  // the client's address, tagging log lines
    const char* source_name = "";
    const char* other_name = "";
    int timeout = 0;   // seconds a body that ends with the connection may pause
    int ctimeout = 0;  // seconds a body of known length may pause
    // No wait of the transfer lasts past this (max: no such bound), so that
    // a source trickling bytes cannot stretch the whole beyond one time.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // The deadline only pauses a read that its caller goes on with: reaching
    // it is no fault, and is not logged as one.
    bool deadline_pause = false;
};

// What ended a transfer short of its end, when one of its sides did.
enum class TransferEnd {
    NONE,          // it is complete, or it stopped at what it may hold
    SOURCE_CUT,    // the source closed, failed, went silent or ran into the deadline too early
    ANSWERED,      // the destination gave its final answer (stopped)
    OTHER_CLOSED,  // the other socket (a relay's or a send's destination) closed or failed without an answer
    WRITE_FAILED,  // a write to the destination failed
    OTHER_SILENT,  // the destination took nothing for the whole wait
    WATCHED_GONE,  // the socket a send watched (the client it goes for) hung up
};

// What a one-way transfer achieved.
struct TransferResult {
    uint64_t bytes = 0;     // read from the source
    bool complete = false;  // the known count was met, or an open-ended body ended by a clean close
    // A read reached what it may hold with more to come, or a relay or a
    // send stopped at the destination's answer (or close): the rest is
    // unread (unsent).
    bool stopped = false;
    TransferEnd end = TransferEnd::NONE;  // what ended it, when it is not complete
};

// How a relay writes to its destination.
struct RelayOptions {
    // Bytes queued before a write goes out; 0 forwards every read at once.
    unsigned holdback = 0;
    // Keep the destination blocking from the start (servers always are).
    bool wait_for_destination = false;
    // The destination went away: true when the relay goes on into nothing
    // (the caller has let the destination go), false to end it.
    std::function<bool()> destination_lost;
    // End the relay, the rest of the body unread (stopped), once the
    // destination has given its final answer (peer_answer_seen) or closed:
    // a request body, which its server may never read after refusing it.
    bool stop_at_answer = false;
};

// What a peer's bytes say while a request body is still going to it
// (RFC 9112 9.6: a client watches for the answer and stops sending once the
// server does not want the rest).
enum class PeerAnswer {
    NONE,           // nothing yet, only interim answers (1xx but 101), or a line still coming
    EARLY_SUCCESS,  // a 2xx: the body goes on, and the answer is read after it
    FINAL,          // a status of 300 or more, 101, or what is no status line: the body stops
};
PeerAnswer peer_answer_seen(const char* data, size_t length);
// Reads what the peer has sent so far into the socket's read buffer, never
// waiting, and tells what it answers: peer_answer_seen over what is
// buffered; its close or a failure is FINAL. TLS records that carry no
// application data (session tickets, a key update) are nothing yet.
PeerAnswer peer_answer_read(Socket* socket);
// Bytes of interim answers a sender keeps for the reader of the response
// while the body goes; a peer that sends more without a final answer is
// taken as having given one.
constexpr unsigned PEER_ANSWER_HELD_MAX = 65536;

// Writes the whole buffer (null: nothing) and flushes it. Result: the
// buffer's size once everything is sent, -1 when the socket failed.
int64_t transfer_send(Socket* socket, Filebuf* buf);
// The same in chunked form, chunks of at most BLOCKSIZE bytes, without the
// closing zero-size chunk. Result: data bytes written.
int64_t transfer_send_chunked(Socket* socket, Filebuf* buf);
// Writes the buffer as transfer_send does, but only while the peer takes
// it and has not given its final answer: once that answer (or the peer's
// close) is there the rest stays unsent (stopped), so a peer that refuses
// early and reads no more cannot hold the writer. Interim answers and an
// early 2xx let it go on; they wait in the socket's read buffer. A peer
// that takes nothing for `timeout` seconds (0: no bound) ends it too.
// bytes: what was sent; complete: all of it.
// A `watched` socket (null: none) that hangs up ends it too: the client the
// body goes for has left.
TransferResult transfer_send_to_answer(Socket* socket, Filebuf* buf, int timeout, Socket* watched = nullptr);
// The same for size bytes at data.
TransferResult transfer_write_to_answer(Socket* socket, const char* data, uint64_t size, int timeout);
// transfer_send_chunked written as transfer_send_to_answer writes, its
// framing too, watching the same way. bytes: the data bytes sent.
TransferResult transfer_send_chunked_to_answer(Socket* socket, Filebuf* buf, int timeout, Socket* watched = nullptr);
// Reads count bytes (-1: until the source closes) into buf (null: read and
// drop); a body beyond FILEBUF_CAPACITY is incomplete.
TransferResult transfer_read(const TransferEnds& ends, Filebuf* buf, int64_t count);
// Reads until the source closes into buf, which must start empty, holding
// at most `hold` bytes of the body: one that goes on past them stops with
// one byte more read (stopped), the rest unread. A body of `hold` bytes or
// fewer is read whole.
TransferResult transfer_read_upto(const TransferEnds& ends, Filebuf* buf, uint64_t hold);
// Relays count bytes (-1: until the source closes or is silent) from the
// source to `other`, which becomes null when destination_lost lets it go.
TransferResult transfer_relay(TransferEnds& ends, int64_t count, const RelayOptions& options);
// Relays both ways until either side closes, or until count bytes in total
// (count -1: no limit). Result: bytes relayed.
int64_t transfer_tunnel(Socket* client, Socket* server, const char* client_name, const char* server_name,
                        int64_t count);
// Hold-back threshold of a relay towards the client: none for responses
// that are streamed as they come (chunked, audio and video).
unsigned transfer_holdback(const HEADER* response, bool to_client);

#endif
