// Socket buffering, reads, line reads, writes, callbacks and counters over a
// local socket pair.
#include "socket.h"
#include "fatal_death.h"
#include "filebuf.h"
#include "performance_log.h"
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

namespace {

// One end wrapped in a Socket, the other left to the test as the peer.
struct SocketPair {
    Socket* sock = nullptr;
    int peer = -1;

    SocketPair() {
        signal(SIGPIPE, SIG_IGN);
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        sock = new Socket(fds[0]);
        peer = fds[1];
    }
    ~SocketPair() {
        delete sock;
        if (peer >= 0) close(peer);
    }
    void peer_send(const std::string& text) const {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(peer, text.data() + done, text.size() - done);
            ASSERT_GT(n, 0);
            done += size_t(n);
        }
    }
    void peer_close() {
        close(peer);
        peer = -1;
    }
    // Reads until `expected` bytes arrived or the peer stays silent for
    // wait_ms; the result may be shorter than expected on failure.
    std::string peer_read(size_t expected, int wait_ms = 5000) const {
        std::string got;
        char buf[65536];
        while (got.size() < expected) {
            struct pollfd pfd = {peer, POLLIN, 0};
            if (poll(&pfd, 1, wait_ms) <= 0) break;
            ssize_t n = read(peer, buf, std::min(sizeof buf, expected - got.size()));
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        return got;
    }
    bool peer_has_input() const {
        struct pollfd pfd = {peer, POLLIN, 0};
        return poll(&pfd, 1, 0) > 0;
    }
};

std::string rbuf_text(const Socket& sock) {
    return std::string(sock.rbuf ? sock.rbuf : "", sock.rbuf_len);
}

}  // namespace

TEST(SocketRead, TimesOutAndSeesEndOfStream) {
    SocketPair silent;
    char buf[16];
    EXPECT_EQ(silent.sock->Read(buf, 10, 1), 0);
    EXPECT_FALSE(silent.sock->closed);

    SocketPair gone;
    gone.peer_close();
    EXPECT_EQ(gone.sock->Read(buf, 10, 5), 0);
}

TEST(SocketRead, ServesFromBufferWithoutTouchingDescriptor) {
    SocketPair pair;
    std::string data = "0123456789abcdefghijklmno";  // 25 bytes
    pair.sock->PushFront(data.data(), unsigned(data.size()));
    char buf[16] = {};
    // The peer sends nothing: a descriptor read here would wait the full time.
    EXPECT_EQ(pair.sock->Read(buf, 10, 30), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(rbuf_text(*pair.sock), "abcdefghijklmno");
}

TEST(SocketRead, KeepsSurplusOfOneDescriptorRead) {
    SocketPair pair;
    std::string data(3000, 'x');
    for (size_t i = 0; i < data.size(); i++) data[i] = char('a' + i % 26);
    pair.peer_send(data);
    char buf[1000];
    EXPECT_EQ(pair.sock->Read(buf, 1000, 5), 1000);
    EXPECT_EQ(std::string(buf, 1000), data.substr(0, 1000));
    EXPECT_EQ(rbuf_text(*pair.sock), data.substr(1000));
    EXPECT_EQ(pair.sock->bytes_in, 3000u);
}

TEST(SocketRead, CombinesBufferedAndFreshBytes) {
    SocketPair pair;
    pair.sock->PushFront("abc", 3);
    pair.peer_send("defgh");
    char buf[8];
    EXPECT_EQ(pair.sock->Read(buf, 6, 5), 6);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
    EXPECT_EQ(rbuf_text(*pair.sock), "gh");
}

TEST(SocketRead, HandsOutBufferedBytesInsteadOfTimingOut) {
    SocketPair pair;
    pair.sock->PushFront("tail", 4);
    char buf[100];
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(pair.sock->Read(buf, 100, 30), 4);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    EXPECT_EQ(std::string(buf, 4), "tail");
    EXPECT_EQ(pair.sock->rbuf_len, 0u);

    // Bytes buffered before the peer left still reach the caller.
    pair.sock->PushFront("last", 4);
    pair.peer_close();
    EXPECT_EQ(pair.sock->Read(buf, 100, 5), 4);
    EXPECT_EQ(pair.sock->Read(buf, 100, 5), 0);
}

TEST(SocketRead, FillModeOnlyBuffers) {
    SocketPair pair;
    pair.peer_send("hello");
    EXPECT_EQ(pair.sock->Read(nullptr, -1, 5), 5);
    EXPECT_EQ(rbuf_text(*pair.sock), "hello");
}

TEST(SocketRead, UnusableDescriptorMarksClosed) {
    Socket none(-1);
    char buf[4];
    EXPECT_EQ(none.Read(buf, 4, 5), -1);
    EXPECT_TRUE(none.closed);
}

TEST(SocketRead, ByteCountersAreSixtyFourBit) {
    static_assert(sizeof(Socket::bytes_in) == 8 && sizeof(Socket::bytes_out) == 8, "64-bit counters");
    SocketPair pair;
    pair.sock->bytes_in = 0xFFFFFFF0ull;
    pair.sock->bytes_out = 0xFFFFFFF0ull;
    pair.peer_send(std::string(100, 'r'));
    char buf[100];
    ASSERT_EQ(pair.sock->Read(buf, 100, 5), 100);
    ASSERT_EQ(pair.sock->Write(buf, 100), 100);
    EXPECT_EQ(pair.sock->bytes_in, 0xFFFFFFF0ull + 100);
    EXPECT_EQ(pair.sock->bytes_out, 0xFFFFFFF0ull + 100);
}

struct LineCase {
    const char* name;
    std::string input;
    int max;
    std::string line;      // what dst holds
    int result;
    std::string remaining; // rbuf afterwards
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class SocketGetLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(SocketGetLine, CopiesAndConsumesOneLine) {
    const LineCase& c = GetParam();
    SocketPair pair;
    pair.peer_send(c.input);
    char dst[64];
    memset(dst, '#', sizeof dst);
    EXPECT_EQ(pair.sock->GetLine(c.max == -1 ? nullptr : dst, c.max, 5), c.result);
    if (c.max > 0) {
        EXPECT_STREQ(dst, c.line.c_str());
    }
    EXPECT_EQ(rbuf_text(*pair.sock), c.remaining);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SocketGetLine,
    ::testing::Values(
        LineCase{"ShortLine", "ab\r\nnext", 16, "ab\r\n", 4, "next"},
        LineCase{"CutAtMax", "abcdefghij\nrest", 8, "abcdefg", 8, "rest"},
        LineCase{"ExactlyMax", "abcdefg\nz", 8, "abcdefg", 8, "z"},
        LineCase{"Dropped", "abc\ndef", -1, "", 7, "def"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(SocketGetLineFlow, GathersLineAcrossArrivals) {
    SocketPair pair;
    pair.peer_send("GET / HT");
    ASSERT_EQ(pair.sock->Read(nullptr, -1, 5), 8);
    pair.peer_send("TP/1.1\r\nHost: a\r\n");
    char dst[64];
    EXPECT_EQ(pair.sock->GetLine(dst, sizeof dst, 5), 16);
    EXPECT_STREQ(dst, "GET / HTTP/1.1\r\n");
    EXPECT_EQ(pair.sock->GetLine(dst, sizeof dst, 5), 9);
    EXPECT_STREQ(dst, "Host: a\r\n");
}

TEST(SocketGetLineFlow, TimesOutWithPartialLineKept) {
    SocketPair pair;
    pair.peer_send("partial");
    char dst[64];
    EXPECT_EQ(pair.sock->GetLine(dst, sizeof dst, 1), 0);
    EXPECT_EQ(rbuf_text(*pair.sock), "partial");
}

TEST(SocketGetLineFlow, LineWithoutEndIsBoundedAndFails) {
    SocketPair pair;
    std::thread writer([&] { pair.peer_send(std::string(SOCKET_LINE_MAX + 100, 'a')); });
    char dst[64];
    EXPECT_EQ(pair.sock->GetLine(dst, sizeof dst, 5), -1);
    writer.join();
    EXPECT_TRUE(pair.sock->closed);
    EXPECT_EQ(pair.sock->rbuf_len, 0u);
}

TEST(SocketGetLineFlow, LongestAcceptedLineReadsWhole) {
    SocketPair pair;
    std::string line(SOCKET_LINE_MAX - 1, 'b');
    line += '\n';
    std::thread writer([&] { pair.peer_send(line + "next\n"); });
    char dst[64];
    EXPECT_EQ(pair.sock->GetLine(dst, sizeof dst, 5), 64);
    EXPECT_EQ(strlen(dst), 63u);
    EXPECT_EQ(pair.sock->GetLine(dst, sizeof dst, 5), 5);
    EXPECT_STREQ(dst, "next\n");
    writer.join();
    EXPECT_FALSE(pair.sock->closed);
}

TEST(SocketWrite, FrozenQueuesUntilFlush) {
    SocketPair pair;
    pair.sock->Freeze(true);
    EXPECT_EQ(pair.sock->Write("hello", 5), 0);
    EXPECT_EQ(pair.sock->Write(" world", 6), 0);
    EXPECT_EQ(pair.sock->wbuf_len, 11u);
    EXPECT_FALSE(pair.peer_has_input());
    pair.sock->Flush();
    EXPECT_EQ(pair.sock->wbuf_len, 0u);
    EXPECT_FALSE(pair.sock->frozen);
    EXPECT_EQ(pair.peer_read(11), "hello world");
    EXPECT_EQ(pair.sock->bytes_out, 11u);
}

TEST(SocketWrite, PutSockCutsAtBufferSize) {
    SocketPair pair;
    std::string text(10000, 'p');
    EXPECT_EQ(pair.sock->PutSock("%s", text.c_str()), 8191);
    EXPECT_EQ(pair.peer_read(8191), std::string(8191, 'p'));
    EXPECT_FALSE(pair.peer_has_input());
}

TEST(SocketWrite, WouldBlockQueuesEverythingInOrder) {
    SocketPair pair;
    int small = 4096;
    setsockopt(pair.sock->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    pair.sock->Blocking(false);
    std::string expected;
    int queued_at_once = 0;
    // Write until the peer's buffer is full and the socket has to queue.
    for (int i = 0; i < 200 && pair.sock->wbuf_len == 0; i++) {
        std::string block(8192, char('a' + i % 26));
        expected += block;
        int sent = pair.sock->Write(block.data(), int(block.size()));
        ASSERT_GE(sent, 0);
        queued_at_once = sent;
    }
    ASSERT_GT(pair.sock->wbuf_len, 0u);
    EXPECT_LT(queued_at_once, 8192);
    std::string got;
    std::thread reader([&] { got = pair.peer_read(expected.size()); });
    pair.sock->Flush();
    reader.join();
    EXPECT_FALSE(pair.sock->closed);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

TEST(SocketWrite, FailureToVanishedPeerClosesAndDropsQueue) {
    SocketPair pair;
    pair.peer_close();
    int errors = 0;
    pair.sock->CallBackAdd([](void* ctx, unsigned, const char*) { ++*static_cast<int*>(ctx); return 0; },
                           &errors, SOCKET_EVENT_ERROR);
    EXPECT_EQ(pair.sock->Write("x", 1), -1);
    EXPECT_TRUE(pair.sock->closed);
    EXPECT_EQ(errors, 1);

    SocketPair queued;
    queued.sock->Freeze(true);
    queued.sock->Write("abc", 3);
    queued.peer_close();
    queued.sock->Flush();
    EXPECT_TRUE(queued.sock->closed);
    EXPECT_EQ(queued.sock->wbuf_len, 0u);
    EXPECT_EQ(queued.sock->wbuf, nullptr);
}

TEST(SocketWrite, WriteFilebufSendsAll) {
    SocketPair pair;
    Filebuf buf;
    std::string body(70000, 'f');
    buf.Add(body.data(), unsigned(body.size()));
    std::string got;
    std::thread reader([&] { got = pair.peer_read(body.size()); });
    int first = pair.sock->WriteFilebuf(&buf);
    reader.join();
    EXPECT_GT(first, 0);
    EXPECT_EQ(got, body);
}

TEST(SocketBuffers, SizeFollowsSixtyFourKibSteps) {
    struct { unsigned n; unsigned size; } steps[] = {
        {1, 65536}, {65536, 65536}, {65537, 131072}, {131072, 131072},
        {70000, 131072}, {1000, 65536}, {0, 0},
    };
    SocketPair pair;
    for (auto& step : steps) {
        pair.sock->Resize(step.n, 1);
        EXPECT_EQ(pair.sock->wbuf_len, step.n);
        EXPECT_EQ(pair.sock->wbuf_size, step.size) << "resize to " << step.n;
    }
    EXPECT_EQ(pair.sock->wbuf, nullptr);
}

TEST(SocketBuffers, PushFrontPrependsAndClearFrees) {
    SocketPair pair;
    pair.sock->PushFront("world", 5);
    pair.sock->PushFront("hello ", 6);
    EXPECT_EQ(rbuf_text(*pair.sock), "hello world");
    pair.sock->Clear(0);
    EXPECT_EQ(pair.sock->rbuf, nullptr);
    EXPECT_EQ(pair.sock->rbuf_size, 0u);
}

namespace {
struct Seen {
    std::string data;
    int calls = 0;
    unsigned last_len = 0;
    int answer = 0;
};
int record(void* ctx, unsigned len, const char* data) {
    Seen* seen = static_cast<Seen*>(ctx);
    seen->calls++;
    seen->last_len = len;
    if (data) seen->data.append(data, len);
    return seen->answer;
}
}  // namespace

TEST(SocketCallbacks, ObserveDeliveredAndWrittenData) {
    SocketPair pair;
    Seen reads, writes;
    EXPECT_EQ(pair.sock->CallBackAdd(record, &reads, SOCKET_EVENT_READ), 0);
    EXPECT_EQ(pair.sock->CallBackAdd(record, &writes, SOCKET_EVENT_WRITE), 1);
    pair.peer_send("abcdef");
    char buf[3];
    ASSERT_EQ(pair.sock->Read(buf, 3, 5), 3);
    ASSERT_EQ(pair.sock->Read(buf, 3, 5), 3);
    // Fill mode hands nothing out, so read callbacks stay quiet.
    pair.peer_send("zz");
    pair.sock->Read(nullptr, -1, 5);
    EXPECT_EQ(reads.data, "abcdef");
    EXPECT_EQ(reads.calls, 2);

    pair.sock->Write("out", 3);
    EXPECT_EQ(writes.data, "out");
    pair.sock->Write(nullptr, -1);
    EXPECT_EQ(writes.last_len, unsigned(-1));
    EXPECT_EQ(writes.calls, 2);
}

TEST(SocketCallbacks, RefusalFailsTheReadAndStopsTheRun) {
    SocketPair pair;
    Seen refuser, later;
    refuser.answer = -1;
    pair.sock->CallBackAdd(record, &refuser, SOCKET_EVENT_READ);
    pair.sock->CallBackAdd(record, &later, SOCKET_EVENT_READ);
    pair.peer_send("data");
    char buf[4];
    EXPECT_EQ(pair.sock->Read(buf, 4, 5), -1);
    EXPECT_EQ(refuser.calls, 1);
    EXPECT_EQ(later.calls, 0);
}

TEST(SocketCallbacks, MasksAndRemoval) {
    SocketPair pair;
    Seen seen;
    int first = pair.sock->CallBackAdd(record, &seen, SOCKET_EVENT_READ);
    int second = pair.sock->CallBackAdd(record, &seen, SOCKET_EVENT_WRITE);
    pair.sock->CallBackMaskSet(first, SOCKET_EVENT_WRITE | SOCKET_EVENT_ERROR);
    EXPECT_EQ(pair.sock->CallBackMaskGet(first), SOCKET_EVENT_WRITE | SOCKET_EVENT_ERROR);
    EXPECT_EQ(pair.sock->CallBackEvent(SOCKET_EVENT_WRITE, 2, "ab"), 0);
    EXPECT_EQ(seen.calls, 2);
    pair.sock->CallBackRemove(first);
    EXPECT_EQ(pair.sock->CallBackEvent(SOCKET_EVENT_WRITE, 2, "ab"), 0);
    EXPECT_EQ(seen.calls, 3);
    EXPECT_EQ(pair.sock->CallBackMaskGet(second), SOCKET_EVENT_WRITE);
    EXPECT_EQ(pair.sock->CallBackAdd(record, &seen, 0), 2);
}

TEST(SocketCallbacksDeathTest, UnknownIdIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SocketPair pair;
    EXPECT_FATAL("socket", "CallBackMaskGet", pair.sock->CallBackMaskGet(7));
}

TEST(SocketTls, UnsupportedModeLeavesSocketPlain) {
    SocketPair pair;
    EXPECT_FALSE(pair.sock->Encrypt(2, "localhost"));
    EXPECT_EQ(pair.sock->ssl, 0);
    EXPECT_EQ(pair.sock->ssl_conn, nullptr);
    pair.peer_send("plain");
    char buf[5];
    EXPECT_EQ(pair.sock->Read(buf, 5, 5), 5);
}

// A finished socket's traffic reaches the performance log.
TEST(SocketTraffic, DeletedSocketCountsItsBytes) {
    PerformanceLog* saved = performance_log;
    PerformanceLog log;
    performance_log = &log;
    {
        SocketPair pair;
        pair.peer_send("hello");
        char buf[5];
        ASSERT_EQ(pair.sock->Read(buf, 5, 1), 5);
        ASSERT_GE(pair.sock->Write("abc", 3), 0);
        pair.sock->Flush();
    }
    EXPECT_EQ(log.bytes_in.load(), 5u);
    EXPECT_EQ(log.bytes_out.load(), 3u);
    performance_log = saved;
}
