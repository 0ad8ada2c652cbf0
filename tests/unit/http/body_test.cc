// Chunk-size lines: the parse of hostile and broken sizes, and reading one
// from a socket; a chunked body, and one that ends with the connection, read
// up to a cap and its rest relayed; a chunked read held to its deadline.
#include "body.h"
#include "filebuf.h"
#include "header.h"
#include "socket_link.h"
#include <gtest/gtest.h>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

struct SizeCase {
    const char* line;
    int64_t size;
};

class ChunkSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ChunkSize, Parse) {
    EXPECT_EQ(chunk_size_parse(GetParam().line), GetParam().size) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Body, ChunkSize,
    ::testing::Values(SizeCase{"1a\r\n", 26}, SizeCase{"1A\n", 26}, SizeCase{"0\r\n", 0}, SizeCase{"000\r\n", 0},
                      SizeCase{"5;name=value\r\n", 5}, SizeCase{"5 ; ext\r\n", 5}, SizeCase{"a \t\r\n", 10},
                      SizeCase{"100000064\r\n", (int64_t(1) << 32) + 100},
                      SizeCase{"7fffffffffffffff\r\n", INT64_MAX},
                      // hostile or broken
                      SizeCase{"8000000000000000\r\n", -1}, SizeCase{"ffffffffffffffffffff\r\n", -1},
                      SizeCase{"-5\r\n", -1}, SizeCase{"+5\r\n", -1}, SizeCase{" 5\r\n", -1},
                      SizeCase{"0x10\r\n", -1}, SizeCase{"1x\r\n", -1}, SizeCase{"\r\n", -1}, SizeCase{"", -1},
                      SizeCase{"5", -1}, SizeCase{"5\r", -1}, SizeCase{"5\r\r\n", -1}, SizeCase{"5\rX\n", -1},
                      // a line cut at 63 characters while its digits still ran
                      SizeCase{"000000000000000000000000000000000000000000000000000000000000001", -1}));

TEST(Body, WhichResponsesCanHaveABody) {
    struct Case {
        const char* method;
        int status;
        bool possible;
    };
    const Case cases[] = {
        {"GET", 200, true},  {"GET", 404, true},   {"POST", 201, true},   {"GET", 100, false},  {"GET", 101, false},
        {"GET", 199, false}, {"GET", 204, false},  {"GET", 304, false},   {"HEAD", 200, false}, {"head", 404, false},
        {"GET", 205, true},  {nullptr, 200, true}, {nullptr, 304, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(response_body_possible(c.method, c.status), c.possible)
            << (c.method ? c.method : "(none)") << " " << c.status;
}

TEST(Body, NextChunksize) {
    SocketLink server;
    server.peer_sends("1F;x\r\nnope\r\n");
    EXPECT_EQ(chunk_size_next(server.socket, 5), 31);
    EXPECT_EQ(chunk_size_next(server.socket, 5), -1);
}

std::string body_data(size_t n) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; i++) text[i] = char(i % 251);  // NUL bytes too
    return text;
}

std::string chunk_of(const std::string& data) {
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// The data cut into chunks of the given sizes, as a server sends it.
std::string chunked_text(const std::string& data, const std::vector<size_t>& sizes, const std::string& ending) {
    std::string text;
    size_t at = 0;
    for (size_t size : sizes) {
        text += chunk_of(data.substr(at, size));
        at += size;
    }
    return text + ending;
}

// A response body read from the server's end of a link and relayed to the
// client's.
BodyMessage response_between(SocketLink& server, SocketLink& client, HEADER& header) {
    BodyMessage message;
    message.ends.source = server.socket;
    message.ends.other = client.socket;
    message.ends.timeout = message.ends.ctimeout = 5;
    message.header = &header;
    message.response = true;
    return message;
}

// A cap stops the read inside or at the end of a chunk; the rest then goes
// to the client whole, re-chunked from where the read stopped or plain, so
// the client gets every byte once.
TEST(Body, ChunkedReadUpToCapThenRelayRest) {
    const struct {
        const char* name;
        std::vector<size_t> sizes;
        uint64_t cap;
        bool plain;
        bool stopped;
    } cases[] = {
        {"under the cap", {10, 20}, 100, false, false},
        {"exactly the cap", {50, 50}, 100, false, false},
        {"cap inside a chunk", {30, 100, 40}, 64, false, true},
        {"cap at a chunk's end", {64, 10}, 64, false, true},
        {"cap inside a chunk, plain", {30, 100, 40}, 64, true, true},
        {"no buffer at all", {5, 7}, 0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t length = 0;
        for (size_t size : c.sizes) length += size;
        std::string data = body_data(length);
        SocketLink server, client;
        server.peer_sends(chunked_text(data, c.sizes, "0\r\nTrailer: x\r\n\r\n"));
        HEADER header;
        header.chunked = 1;
        BodyMessage message = response_between(server, client, header);

        Filebuf part;
        ChunkedStop stop;
        BodyResult read = body_chunked_read_upto(message, &part, c.cap, stop);
        ASSERT_EQ(read.status, BODY_COMPLETE);
        ASSERT_EQ(stop.stopped, c.stopped);
        size_t kept = c.stopped ? size_t(c.cap) : length;
        ASSERT_EQ(part.size, kept);
        EXPECT_EQ(std::string(part.data ? part.data : "", part.size), data.substr(0, kept));
        if (!c.stopped) continue;

        BodyResult rest = body_chunked_relay_rest(message, stop, c.plain);
        EXPECT_EQ(rest.status, BODY_COMPLETE);
        EXPECT_EQ(rest.bytes, length - kept);
        std::string expected = data.substr(kept);
        if (!c.plain) {
            // The chunk it stopped in, then the server's later chunks as they were.
            std::string tail = chunk_of(data.substr(kept, size_t(stop.chunk_left)));
            size_t at = 0;
            for (size_t size : c.sizes) {
                if (at >= kept + stop.chunk_left) tail += chunk_of(data.substr(at, size));
                at += size;
            }
            expected = tail + "0\r\n\r\n";
        }
        EXPECT_EQ(client.peer_receives(expected.size(), 2000), expected);
        EXPECT_FALSE(client.peer_has_input());
    }
}

// A read stopped at a cap reads on later from where it stopped, joining the
// rest to what it holds, up to a new cap (or what the growth gives past
// it) and no further; the last of the body still reaches the client whole
// when the read stops again. The growth is asked before each chunk's data
// with what the read would hold after it.
TEST(Body, ChunkedReadOnAfterAStopThenRelayRest) {
    const struct {
        const char* name;
        std::vector<size_t> sizes;
        uint64_t first;   // the first read's cap
        uint64_t cap;     // the read on's cap
        uint64_t grown;   // what the growth gives (0: none asked for)
        bool stopped;     // the read on stopped too
        size_t held;      // in all, after the read on
        std::vector<uint64_t> asked;
    } cases[] = {
        {"rest within the cap", {30, 100, 40}, 64, 1000, 0, false, 170, {}},
        {"rest exactly the cap", {30, 100, 40}, 64, 170, 0, false, 170, {}},
        {"stops again inside a later chunk", {30, 100, 40}, 20, 150, 0, true, 150, {}},
        {"stops again in the chunk it stopped in", {30, 100, 40}, 40, 60, 0, true, 60, {}},
        {"cap no higher than held: stops at once", {30, 100, 40}, 64, 10, 0, true, 64, {}},
        {"growth gives all", {30, 100, 40}, 10, 10, 1000, false, 170, {30, 130, 170}},
        {"growth gives part", {30, 100, 40}, 10, 10, 90, true, 90, {30, 130}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t length = 0;
        for (size_t size : c.sizes) length += size;
        std::string data = body_data(length);
        SocketLink server, client;
        server.peer_sends(chunked_text(data, c.sizes, "0\r\n\r\n"));
        HEADER header;
        header.chunked = 1;
        BodyMessage message = response_between(server, client, header);

        Filebuf part;
        ChunkedStop stop;
        ASSERT_EQ(body_chunked_read_upto(message, &part, c.first, stop).status, BODY_COMPLETE);
        ASSERT_TRUE(stop.stopped);
        std::vector<uint64_t> asked;
        ChunkedHold hold;
        if (c.grown) hold.growth = [&](uint64_t wanted) {
            asked.push_back(wanted);
            return std::min(wanted, c.grown);
        };
        uint64_t before = part.size;
        BodyResult more = body_chunked_read_on(message, &part, part.size, c.cap, stop, hold);
        ASSERT_EQ(more.status, BODY_COMPLETE);
        EXPECT_EQ(stop.stopped, c.stopped);
        EXPECT_EQ(asked, c.asked);
        ASSERT_EQ(part.size, c.held);
        EXPECT_EQ(more.bytes, c.held - before);
        EXPECT_EQ(std::string(part.data, part.size), data.substr(0, c.held));
        if (!c.stopped) {
            EXPECT_FALSE(server.socket->rbuf_len > 0);
            continue;
        }
        BodyResult rest = body_chunked_relay_rest(message, stop, true);
        EXPECT_EQ(rest.status, BODY_COMPLETE);
        std::string expected = data.substr(c.held);
        EXPECT_EQ(client.peer_receives(expected.size(), 2000), expected);
    }
}

// A growing bound is asked a step at a time as a chunk's data comes, with
// what the read would hold after the step, never for the size a chunk-size
// line announces before any of it came; a growth that gives less than
// asked ends the read where it gives out, inside the chunk.
TEST(Body, AGrowingBoundFollowsTheDataThatCame) {
    const uint64_t STEP = CHUNKED_GROWTH_STEP;
    const struct {
        const char* name;
        uint64_t announced;     // one chunk of this size
        size_t sent;            // of its data, before the source closes (all: the body ends)
        uint64_t gives;         // the most the growth gives
        BodyStatus status;
        std::vector<uint64_t> asked;
        uint64_t left;          // of the chunk, where the read stopped (0: not stopped)
    } cases[] = {
        {"a large chunk of which 2 KiB came", 4 << 20, 2048, UINT64_MAX, BODY_INCOMPLETE, {STEP}, 0},
        {"a chunk of three steps and a bit", 3 * STEP + 10, 3 * STEP + 10, UINT64_MAX, BODY_COMPLETE,
         {STEP, 2 * STEP, 3 * STEP, 3 * STEP + 10}, 0},
        {"a chunk within a step", 100, 100, UINT64_MAX, BODY_COMPLETE, {100}, 0},
        {"the growth gives out inside the second step", 2 * STEP, 2 * STEP, STEP + 5, BODY_COMPLETE,
         {STEP, 2 * STEP}, STEP - 5},
        {"the growth gives nothing", 10, 10, 0, BODY_COMPLETE, {10}, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = body_data(size_t(c.sent));
        SocketLink server, client;
        char line[32];
        snprintf(line, sizeof line, "%" PRIx64 "\r\n", c.announced);
        bool whole = c.sent == c.announced;
        std::thread peer([&] {
            server.peer_sends(line + data + (whole ? "\r\n0\r\n\r\n" : ""));
            if (!whole) server.close_peer();
        });
        HEADER header;
        header.chunked = 1;
        BodyMessage message = response_between(server, client, header);
        std::vector<uint64_t> asked;
        ChunkedHold hold;
        hold.growth = [&](uint64_t wanted) {
            asked.push_back(wanted);
            return std::min(wanted, c.gives);
        };
        Filebuf part;
        ChunkedStop stop;
        BodyResult read = body_chunked_read_upto(message, &part, 0, stop, hold);
        peer.join();
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(stop.stopped, c.left > 0);
        EXPECT_EQ(stop.chunk_left, c.left);
        size_t held = c.left > 0 ? size_t(c.announced - c.left) : data.size();
        ASSERT_EQ(part.size, held);
        EXPECT_EQ(std::string(part.data ? part.data : "", part.size), data.substr(0, held));
    }
}

// A held chunked read pauses at its pace's deadlines, wherever the source
// is (in a chunk's data, in a framing line), and goes on from there when
// the pace says so, the body whole; a pace that lets the hold go stops
// the read in the data it is reading, or, waiting for a framing line, at
// the next chunk's data, the rest left on the wire. A body that ends
// meanwhile ends whole.
TEST(Body, AHeldChunkedReadKeepsItsPace) {
    using Clock = std::chrono::steady_clock;
    const struct {
        const char* name;
        std::string first, then;  // sent, and sent after a pause
        int pauses_kept;          // the pace's pauses it goes on from (-1: all)
        BodyStatus status;
        std::string held;
        uint64_t left;            // of the chunk it stopped in (0: not stopped)
    } cases[] = {
        {"a pause in the data", "a\r\nhello", "world\r\n0\r\n\r\n", -1, BODY_COMPLETE, "helloworld", 0},
        {"a pause in a size line", "5\r\nhello\r\n1", "\r\nX\r\n0\r\n\r\n", -1, BODY_COMPLETE, "helloX", 0},
        {"a pause in the trailers", "5\r\nhello\r\n0\r\nA: 1\r\n", "\r\n", -1, BODY_COMPLETE, "hello", 0},
        {"let go in the data", "a\r\nhello", "world\r\n0\r\n\r\n", 0, BODY_COMPLETE, "hello", 5},
        {"let go in a size line", "5\r\nhello\r\n", "3\r\nabc\r\n0\r\n\r\n", 0, BODY_COMPLETE, "hello", 3},
        {"let go before a chunk's end", "5\r\nhello", "\r\n3\r\nabc\r\n0\r\n\r\n", 0, BODY_COMPLETE, "hello",
         3},
        {"let go, and the body ends", "5\r\nhello\r\n", "0\r\n\r\n", 0, BODY_COMPLETE, "hello", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketLink server, client;
        std::thread peer([&] {
            server.peer_sends(c.first);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            server.peer_sends(c.then);
        });
        HEADER header;
        header.chunked = 1;
        BodyMessage message = response_between(server, client, header);
        int asked = 0;
        std::vector<uint64_t> seen;
        ChunkedHold hold;
        hold.pace = [&](uint64_t held) {
            seen.push_back(held);
            // Asked first as the read begins: no pause yet.
            bool kept = asked++ == 0 || c.pauses_kept < 0 || asked - 1 <= c.pauses_kept;
            return kept ? Clock::now() + std::chrono::milliseconds(100) : Clock::time_point::min();
        };
        Filebuf part;
        ChunkedStop stop;
        Clock::time_point started = Clock::now();
        BodyResult read = body_chunked_read_upto(message, &part, 1024, stop, hold);
        peer.join();
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(std::string(part.data ? part.data : "", part.size), c.held);
        EXPECT_EQ(stop.stopped, c.left > 0);
        EXPECT_EQ(stop.chunk_left, c.left);
        EXPECT_GE(asked, 2);  // at least one pause
        for (uint64_t held : seen) EXPECT_LE(held, c.held.size());
        // The message's own deadline is back once the read is over.
        EXPECT_EQ(message.ends.deadline, Clock::time_point::max());
        EXPECT_FALSE(message.ends.deadline_pause);
    }
}

// A body that ends with the connection is held whole up to the cap, to its
// very last byte; one that goes on past it stops a byte later, and its rest
// reaches the client as it came, up to the server's close.
TEST(Body, UnannouncedReadUpToCapThenRelayRest) {
    const struct {
        const char* name;
        size_t length;
        uint64_t cap;
        bool stopped;
    } cases[] = {
        {"empty", 0, 100, false},
        {"under the cap", 60, 100, false},
        {"exactly the cap", 100, 100, false},
        {"a byte past the cap", 101, 100, true},
        {"far past the cap", 30000, 100, true},
        {"no buffer at all", 12, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = body_data(c.length);
        SocketLink server, client;
        server.peer_sends(data);
        server.close_peer();
        HEADER header;
        BodyMessage message = response_between(server, client, header);

        Filebuf part;
        ChunkedStop stop;
        BodyResult read = body_read_upto(message, &part, c.cap, stop);
        ASSERT_EQ(read.status, BODY_COMPLETE);
        ASSERT_EQ(stop.stopped, c.stopped);
        size_t kept = c.stopped ? size_t(c.cap) + 1 : c.length;
        ASSERT_EQ(part.size, kept);
        EXPECT_EQ(std::string(part.data ? part.data : "", part.size), data.substr(0, kept));
        if (!c.stopped) continue;

        BodyResult rest = body_relay_rest(message, stop, true);
        EXPECT_EQ(rest.status, BODY_COMPLETE);
        EXPECT_EQ(rest.bytes, c.length - kept);
        std::string expected = data.substr(kept);
        EXPECT_EQ(client.peer_receives(expected.size(), 2000), expected);
        EXPECT_FALSE(client.peer_has_input());
    }
}

// A server that closes in the middle of the rest leaves the body incomplete.
TEST(Body, ChunkedRelayRestCutShort) {
    std::string data = body_data(100);
    SocketLink server, client;
    server.peer_sends("64\r\n" + data.substr(0, 80));
    server.close_peer();
    HEADER header;
    header.chunked = 1;
    BodyMessage message = response_between(server, client, header);
    Filebuf part;
    ChunkedStop stop;
    ASSERT_EQ(body_chunked_read_upto(message, &part, 16, stop).status, BODY_COMPLETE);
    ASSERT_TRUE(stop.stopped);
    EXPECT_EQ(body_chunked_relay_rest(message, stop, false).status, BODY_INCOMPLETE);
}

// A source that stalls anywhere in a chunked body (a size line, the data,
// a chunk's end, the trailers) is given up at the deadline, long before
// the waits of each read would end.
TEST(Body, ChunkedReadStopsAtTheDeadlineWhereverTheSourceStalls) {
    using Clock = std::chrono::steady_clock;
    const struct {
        const char* what;
        const char* sent;
        BodyStatus status;
    } cases[] = {
        {"whole", "5\r\nhello\r\n0\r\n\r\n", BODY_COMPLETE},
        {"in a size line", "5", BODY_INCOMPLETE},
        {"in the data", "5\r\nhel", BODY_INCOMPLETE},
        {"before a chunk's end", "5\r\nhello", BODY_INCOMPLETE},
        {"in the trailers", "5\r\nhello\r\n0\r\nX-Trailer: 1\r\n", BODY_INCOMPLETE},
    };
    for (const auto& c : cases) {
        SocketLink server;
        server.peer_sends(c.sent);
        HEADER header;
        header.chunked = 1;
        BodyMessage message;
        message.ends.source = server.socket;
        message.ends.timeout = message.ends.ctimeout = 60;
        message.ends.deadline = Clock::now() + std::chrono::milliseconds(200);
        message.header = &header;
        message.response = true;
        Filebuf out;
        Clock::time_point started = Clock::now();
        EXPECT_EQ(body_chunked_read(message, &out, 1024).status, c.status) << c.what;
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(20)) << c.what;
    }
}

}  // namespace
