// A body's pace over local socket pairs: every wait for the source, the
// framing lines of a chunked body among them, ends where the rule says the
// source fell below its pace, long before the source's silence would; and
// the time a relay spends on a destination that does not read is no wait
// for the source.
#include "transfer_pace.h"
#include "body.h"
#include "filebuf.h"
#include "header.h"
#include "socket_link.h"
#include "transfer.h"
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds ALLOWED(300);

// A rule for the tests: the source may be waited for ALLOWED in all.
TransferPace::Clock::duration allowed_waiting(TransferPace& pace) {
    return pace.waited < ALLOWED ? ALLOWED - pace.waited : TransferPace::Clock::duration::zero();
}

// A rule that never finds the source slow.
TransferPace::Clock::duration never_slow(TransferPace&) { return std::chrono::hours(1); }

enum class Kind { READ, RELAY, CHUNKED_READ };

TEST(TransferPace, EveryWaitForTheSourceEndsWhereThePaceSays) {
    const struct {
        const char* name;
        Kind kind;
        const char* sent;  // what the source sends before it stops
    } cases[] = {
        {"read with a length", Kind::READ, "abc"},
        {"relay with a length", Kind::RELAY, "abc"},
        {"chunked, in a size line", Kind::CHUNKED_READ, "5"},
        {"chunked, before a chunk's end", Kind::CHUNKED_READ, "5\r\nhello"},
        {"chunked, in the trailers", Kind::CHUNKED_READ, "5\r\nhello\r\n0\r\nX-Trailer: 1\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketLink source, destination;
        source.peer_sends(c.sent);
        TransferPace pace;
        pace.rule = allowed_waiting;
        TransferEnds ends;
        ends.source = source.socket;
        ends.other = destination.socket;
        ends.timeout = ends.ctimeout = 10;  // far beyond the pace
        ends.pace = &pace;
        Filebuf out;
        bool complete = true;
        Clock::time_point started = Clock::now();
        if (c.kind == Kind::READ) {
            complete = transfer_read(ends, &out, 100).complete;
        } else if (c.kind == Kind::RELAY) {
            complete = transfer_relay(ends, 100, RelayOptions{}).complete;
        } else {
            HEADER header;
            header.chunked = 1;
            BodyMessage message;
            message.ends = ends;
            message.header = &header;
            complete = body_chunked_read(message, &out, 1024).status == BODY_COMPLETE;
        }
        EXPECT_FALSE(complete);
        EXPECT_TRUE(pace.slow);
        EXPECT_GE(pace.waited, ALLOWED);
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
    }
}

TEST(TransferPace, WaitsForTheDestinationAreNotTheSources) {
    const size_t body_size = 2u << 20;  // far more than a socket pair holds
    const milliseconds stall(1500);
    const struct {
        const char* name;
        bool stop_at_answer;  // a request body's relay
    } cases[] = {{"sending to the answer", true}, {"blocking writes", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketLink source, destination;
        std::thread client([&] { source.peer_sends(std::string(body_size, 'b')); });
        std::string received;
        std::thread server([&] {
            std::this_thread::sleep_for(stall);
            received = destination.peer_receives(body_size);
        });
        TransferPace pace;
        pace.rule = never_slow;
        TransferEnds ends;
        ends.source = source.socket;
        ends.other = destination.socket;
        ends.timeout = ends.ctimeout = 10;
        ends.pace = &pace;
        RelayOptions options;
        options.wait_for_destination = true;
        options.stop_at_answer = c.stop_at_answer;
        Clock::time_point started = Clock::now();
        TransferResult result = transfer_relay(ends, int64_t(body_size), options);
        EXPECT_GE(Clock::now() - started, stall);
        client.join();
        server.join();
        EXPECT_TRUE(result.complete);
        EXPECT_EQ(received.size(), body_size);
        EXPECT_LT(pace.waited, stall / 3);
    }
}

}  // namespace
