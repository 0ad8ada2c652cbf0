// Reading header blocks from sockets: complete blocks, skipped empty lines,
// time-outs for the whole block, hang-ups on either side, and blocks that
// must be refused.
#include "header.h"
#include "socket.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A Socket under test and the descriptor its peer writes to.
struct Pair {
    std::unique_ptr<Socket> socket;
    // Holds -1 once the peer's end is closed.
    int peer = -1;

    Pair() {
        int fds[2];
        // ASSERT_ macros return from the enclosing function and cannot be used in a constructor,
        // so a failed setup ends the program.
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
        socket = std::make_unique<Socket>(fds[0]);
        peer = fds[1];
    }
    // Harmless after an explicit hang_up, because the -1 left there prevents a second close.
    ~Pair() { hang_up(); }
    // A copy would hold the same descriptor and close it twice.
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    // Tests mostly call this before reading on the same thread, so the kernel has to hold the
    // whole text or the write would block.
    void send(const std::string& text) const {
        ASSERT_EQ(write(peer, text.data(), text.size()), (ssize_t)text.size());
    }
    void hang_up() {
        if (peer != -1) close(peer);
        peer = -1;
    }
    // Bytes read from the socket but not consumed yet. The length comes from rbuf_len, and a null
    // rbuf counts as empty.
    std::string buffered() const { return std::string(socket->rbuf ? socket->rbuf : "", socket->rbuf_len); }
};

// Takes ownership of a header_read result and frees it. Null becomes "(null)", so that a missing
// block can be compared like any other string.
std::string take(char* text) {
    std::string copy = text ? text : "(null)";
    free(text);
    return copy;
}

HeaderReadResult reading(Pair& wanted, int side, int timeout, Pair* other = nullptr,
                         const HeaderReadLimits& limits = HeaderReadLimits()) {
    return header_read(wanted.socket.get(), other ? other->socket.get() : nullptr, side, "peer", timeout, limits);
}

TEST(HeaderRead, ReturnsOneBlockAndLeavesWhatFollows) {
    Pair client;
    // The two leading empty lines are skipped, the block keeps its own closing empty line, and the
    // start of the next request has to stay in rbuf.
    client.send("\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\n");
    HeaderReadResult read = reading(client, SIDE_CLIENT, 5);
    EXPECT_EQ(take(read.text), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.buffered(), "GET /next HTTP/1.1\r\n");
    EXPECT_FALSE(read.wanted_closed);
}

TEST(HeaderRead, GathersLinesThatArriveApart) {
    Pair server;
    // The empty line ends the block, not the end of a write, so the three pieces come back as one
    // text.
    server.send("HTTP/1.1 200 OK\r\n");
    server.send("Content-Length: 0\r\n");
    server.send("\r\n");
    HeaderReadResult read = reading(server, SIDE_SERVER, 5);
    EXPECT_EQ(take(read.text), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
}

TEST(HeaderRead, HangUpReturnsWhatArrived) {
    Pair client;
    // The unfinished "User-Ag" is left out of the result: a hang-up returns complete lines only.
    client.send("GET / HTTP/1.1\r\nHost: h\r\nUser-Ag");
    client.hang_up();
    HeaderReadResult read = reading(client, SIDE_CLIENT, 5);
    EXPECT_EQ(take(read.text), "GET / HTTP/1.1\r\nHost: h\r\n");
}

TEST(HeaderRead, EmptyLinesAloneGiveNothing) {
    Pair client;
    client.send("\r\n\r\n\r\n");
    client.hang_up();
    HeaderReadResult read = reading(client, SIDE_CLIENT, 5);
    EXPECT_EQ(read.text, nullptr);
}

TEST(HeaderRead, BareLineFeedsWaitForTheTimeOut) {
    Pair client;
    // Two bare line feeds do not finish a block, so the read lasts until its one-second timeout
    // and then returns the lines it gathered. Running out of time does not count as the peer
    // closing.
    client.send("GET / HTTP/1.1\nHost: h\n\n");
    HeaderReadResult read = reading(client, SIDE_CLIENT, 1);
    EXPECT_EQ(take(read.text), "GET / HTTP/1.1\nHost: h\n\n");
    EXPECT_FALSE(read.wanted_closed);
}

TEST(HeaderRead, RefusesBlocksTooLongOrHoldingNul) {
    {
        Pair client;
        // Each filler line is 1012 bytes, so it is the sum of the lines that passes HDR_BLOCK_MAX.
        std::string text = "GET / HTTP/1.1\r\n";
        while (text.size() <= HDR_BLOCK_MAX) text += "X-Filler: " + std::string(1000, 'f') + "\r\n";
        client.send(text + "\r\n");
        HeaderReadResult read = reading(client, SIDE_CLIENT, 5);
        EXPECT_EQ(read.text, nullptr);
    }
    {
        Pair client;
        // The explicit length carries the NUL into the string; sizeof text - 1 drops just the
        // terminator. Code treating such a block as a C string would stop at "X-A: a" and miss
        // Transfer-Encoding.
        const char text[] = "GET / HTTP/1.1\r\nX-A: a\0b\r\nTransfer-Encoding: chunked\r\n\r\n";
        client.send(std::string(text, sizeof text - 1));
        HeaderReadResult read = reading(client, SIDE_CLIENT, 5);
        EXPECT_EQ(read.text, nullptr);
    }
}

// How a read ended, which tells the caller whether to answer: a refused
// block is answered, a peer that left or stayed silent is not.
struct EndCase {
    const char* what;
    // A std::string rather than a pointer, because one case contains a NUL.
    std::string sent;
    bool hang_up;
    HeaderEnd end;
    // Whether text is returned, which end alone does not tell: TIMED_OUT and CLOSED both occur
    // with and without it.
    bool text;
};

class HeaderReadEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(HeaderReadEnd, SaysHowTheReadEnded) {
    const EndCase& k = GetParam();
    Pair client;
    if (!k.sent.empty()) client.send(k.sent);
    if (k.hang_up) client.hang_up();
    HeaderReadResult read = reading(client, SIDE_CLIENT, 1);
    EXPECT_EQ(read.end, k.end);
    EXPECT_EQ(read.text != nullptr, k.text);
    EXPECT_FALSE(client.socket->closed && k.end == HeaderEnd::REFUSED);  // still there to be answered
    free(read.text);
}

// In "long last line" the block is 16 + 3 + (HDR_BLOCK_MAX - 10) + 4 bytes, 13 over the limit. The
// line without an end has to be refused at once, not held until the timeout.
INSTANTIATE_TEST_SUITE_P(
    HeaderRead, HeaderReadEnd,
    ::testing::Values(
        EndCase{"complete", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, HeaderEnd::COMPLETE, true},
        EndCase{"nul", std::string("GET / HTTP/1.1\r\nX: a") + '\0' + "b\r\n\r\n", false, HeaderEnd::REFUSED, false},
        EndCase{"line without an end", "GET / HTTP/1.1\r\nX: " + std::string(SOCKET_LINE_MAX, 'a'), false,
                HeaderEnd::REFUSED, false},
        EndCase{"long last line", "GET / HTTP/1.1\r\nX: " + std::string(HDR_BLOCK_MAX - 10, 'a') + "\r\n\r\n", false,
                HeaderEnd::REFUSED, false},
        EndCase{"silence", "", false, HeaderEnd::TIMED_OUT, false},
        EndCase{"part then silence", "GET / HTTP/1.1\r\nHost: h\r\n", false, HeaderEnd::TIMED_OUT, true},
        EndCase{"part then hang-up", "GET / HTTP/1.1\r\nHost: h\r\n", true, HeaderEnd::CLOSED, true},
        EndCase{"hang-up", "", true, HeaderEnd::CLOSED, false}),
    [](const ::testing::TestParamInfo<EndCase>& info) {
        // Test names may hold only letters, digits and underscores, so "part then hang-up" becomes
        // part_then_hang_up. The cast keeps isalnum away from negative values.
        std::string name = info.param.what;
        for (char& ch : name)
            if (!isalnum((unsigned char)ch)) ch = '_';
        return name;
    });

// A peer that keeps sending, a little at a time, must not stretch the read
// beyond its timeout: the timeout bounds the whole block.
struct TrickleCase {
    // "x" never completes a line and "X-A: b" completes one each time, so a timeout restarted by
    // either bytes or lines would be caught.
    const char* what;
    const char* piece;  // sent every 200 ms
};

class HeaderReadTrickle : public ::testing::TestWithParam<TrickleCase> {};

TEST_P(HeaderReadTrickle, EndsAtTheDeadline) {
    Pair client;
    client.send("GET / HTTP/1.1\r\n");
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        // Sends for at most 50 * 200 ms = 10 seconds, far longer than the read may take, and stops
        // early once done is set.
        for (int i = 0; i < 50 && !done; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (!done && write(client.peer, GetParam().piece, strlen(GetParam().piece)) < 0) break;
        }
    });
    auto started = std::chrono::steady_clock::now();
    HeaderReadResult read = reading(client, SIDE_CLIENT, 1);
    auto took = std::chrono::steady_clock::now() - started;
    done = true;
    // The thread uses client.peer, so it has to finish before client is destroyed. With done set
    // first, the wait is about one sleep.
    trickle.join();
    free(read.text);
    EXPECT_EQ(read.end, HeaderEnd::TIMED_OUT);
    // One second of timeout plus slack for a busy machine, still well below the 10 seconds of
    // sending.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
}

INSTANTIATE_TEST_SUITE_P(HeaderRead, HeaderReadTrickle,
                         ::testing::Values(TrickleCase{"bytes", "x"}, TrickleCase{"lines", "X-A: b\r\n"}),
                         [](const ::testing::TestParamInfo<TrickleCase>& info) { return info.param.what; });

TEST(HeaderRead, BlockJustWithinTheLimitIsKept) {
    Pair server;
    std::string text = "HTTP/1.1 200 OK\r\n";
    std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    while (text.size() + line.size() + 2 <= HDR_BLOCK_MAX) text += line;
    // The 10 is "X-Last: " with its line end, and the 2 is the closing empty line, so the block
    // comes to exactly HDR_BLOCK_MAX.
    text += "X-Last: " + std::string(HDR_BLOCK_MAX - 2 - text.size() - 10, 'l') + "\r\n";
    text += "\r\n";
    ASSERT_EQ(text.size(), (size_t)HDR_BLOCK_MAX);
    server.send(text);
    HeaderReadResult read = reading(server, SIDE_SERVER, 5);
    EXPECT_EQ(take(read.text), text);
}

// Losing the server does not stop a client read: the request is still returned, and the server
// socket is marked closed.
TEST(HeaderRead, ServerClosingWhileTheClientIsAwaitedIsDropped) {
    Pair client, server;
    server.hang_up();
    client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    HeaderReadResult read = reading(client, SIDE_CLIENT, 5, &server);
    EXPECT_EQ(take(read.text), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(read.other_closed);
    EXPECT_TRUE(server.socket->closed);
}

// The opposite case: with the client gone nobody is left to answer, so the read gives up on a
// server that is still open.
TEST(HeaderRead, ClientGoneWhileTheServerIsAwaitedStops) {
    Pair client, server;
    client.hang_up();
    HeaderReadResult read = reading(server, SIDE_SERVER, 5, &client);
    EXPECT_EQ(read.text, nullptr);
    EXPECT_TRUE(read.other_closed);
    EXPECT_TRUE(client.socket->closed);
    EXPECT_FALSE(read.wanted_closed);
}

// Early client bytes are moved to the client's own buffer while the server is read, and are not
// mistaken for a hang-up.
TEST(HeaderRead, PipelinedClientDataWaitsInItsBuffer) {
    Pair client, server;
    client.send("GET /second HTTP/1.1\r\n\r\n");
    server.send("HTTP/1.1 204 No Content\r\n\r\n");
    HeaderReadResult read = reading(server, SIDE_SERVER, 5, &client);
    EXPECT_EQ(take(read.text), "HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_FALSE(read.other_closed);
    EXPECT_EQ(client.buffered(), "GET /second HTTP/1.1\r\n\r\n");
}

// The bounds given by the caller, not the defaults, decide.
struct LimitCase {
    unsigned block_max;
    bool kept;
};

class HeaderReadLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(HeaderReadLimit, BlockIsKeptUpToTheGivenLimit) {
    // This block is 25 + 19 + 2 = 46 bytes, so a limit of 46 still keeps it and 45 refuses it.
    const std::string text = "HTTP/1.1 204 No Content\r\nX-Pad: 0123456789\r\n\r\n";
    Pair server;
    server.send(text);
    HeaderReadLimits limits;
    limits.block_max = GetParam().block_max;
    HeaderReadResult read = reading(server, SIDE_SERVER, 5, nullptr, limits);
    EXPECT_EQ(take(read.text), GetParam().kept ? text : "(null)");
}

INSTANTIATE_TEST_SUITE_P(HeaderRead, HeaderReadLimit,
                         ::testing::Values(LimitCase{46, true}, LimitCase{47, true}, LimitCase{45, false}));

TEST(HeaderRead, OtherSocketPastItsBufferLimitIsNotRead) {
    Pair client, server;
    client.send("GET /second HTTP/1.1\r\n\r\n");
    server.send("HTTP/1.1 204 No Content\r\n\r\n");
    HeaderReadLimits limits;
    // With no room allowed, the client's request stays in the kernel and its buffer remains empty,
    // yet the server's block is still returned.
    limits.other_buffer_max = 0;
    HeaderReadResult read = reading(server, SIDE_SERVER, 5, &client, limits);
    EXPECT_EQ(take(read.text), "HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(client.buffered(), "");
}

}  // namespace
