// Socket buffering, reads, line reads, writes, callbacks and counters over a
// local socket pair.
#include "socket.h"
#include "fatal_death.h"
#include "filebuf.h"
#include "lingering.h"
#include "performance_log.h"
#include "socket_link.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using SocketPair = SocketLink;

// rbuf is null when nothing is buffered, and a string must not be built from a null pointer. The
// length comes from rbuf_len, not from a terminator.
std::string rbuf_text(const Socket& sock) {
    return std::string(sock.rbuf ? sock.rbuf : "", sock.rbuf_len);
}

}  // namespace

// Read gives 0 both when the time runs out and when the peer has gone. After a mere time-out the
// socket is not marked closed.
TEST(SocketRead, TimesOutAndSeesEndOfStream) {
    SocketPair silent;
    char buf[16];
    EXPECT_EQ(silent.socket->Read(buf, 10, 1), 0);
    EXPECT_FALSE(silent.socket->closed);

    SocketPair gone;
    gone.close_peer();
    EXPECT_EQ(gone.socket->Read(buf, 10, 5), 0);
}

// PushFront places bytes in the read buffer as if they had arrived. A read of 10 takes them from
// the front and leaves the other 15 in order.
TEST(SocketRead, ServesFromBufferWithoutTouchingDescriptor) {
    SocketPair pair;
    std::string data = "0123456789abcdefghijklmno";  // 25 bytes
    pair.socket->PushFront(data.data(), unsigned(data.size()));
    char buf[16] = {};
    // The peer sends nothing: a descriptor read here would wait the full time.
    EXPECT_EQ(pair.socket->Read(buf, 10, 30), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(rbuf_text(*pair.socket), "abcdefghijklmno");
}

// One descriptor read takes all 3000 bytes, and the 2000 beyond the request stay in rbuf for later
// reads. bytes_in counts what came off the descriptor, not what the caller received.
TEST(SocketRead, KeepsSurplusOfOneDescriptorRead) {
    SocketPair pair;
    std::string data(3000, 'x');
    // A running alphabet instead of one letter, so that lost or shifted bytes show in the
    // comparison.
    for (size_t i = 0; i < data.size(); i++) data[i] = char('a' + i % 26);
    pair.peer_sends(data);
    char buf[1000];
    EXPECT_EQ(pair.socket->Read(buf, 1000, 5), 1000);
    EXPECT_EQ(std::string(buf, 1000), data.substr(0, 1000));
    EXPECT_EQ(rbuf_text(*pair.socket), data.substr(1000));
    EXPECT_EQ(pair.socket->bytes_in, 3000u);
}

// The 3 buffered bytes go out first, then 3 of the 5 fresh ones, and the last 2 stay buffered.
TEST(SocketRead, CombinesBufferedAndFreshBytes) {
    SocketPair pair;
    pair.socket->PushFront("abc", 3);
    pair.peer_sends("defgh");
    char buf[8];
    EXPECT_EQ(pair.socket->Read(buf, 6, 5), 6);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
    EXPECT_EQ(rbuf_text(*pair.socket), "gh");
}

// The caller asks for 100 bytes, only 4 are buffered and the peer stays silent. Read hands out the
// 4 instead of reporting a time-out, and does so before the 30 seconds are over.
TEST(SocketRead, HandsOutBufferedBytesInsteadOfTimingOut) {
    SocketPair pair;
    pair.socket->PushFront("tail", 4);
    char buf[100];
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(pair.socket->Read(buf, 100, 30), 4);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    EXPECT_EQ(std::string(buf, 4), "tail");
    EXPECT_EQ(pair.socket->rbuf_len, 0u);

    // Bytes buffered before the peer left still reach the caller.
    pair.socket->PushFront("last", 4);
    pair.close_peer();
    EXPECT_EQ(pair.socket->Read(buf, 100, 5), 4);
    // Only once the buffer is empty does the caller see the 0 for the end of the stream.
    EXPECT_EQ(pair.socket->Read(buf, 100, 5), 0);
}

// A null destination with length -1 asks Read to fill the buffer only. The result is the number of
// bytes that came in.
TEST(SocketRead, FillModeOnlyBuffers) {
    SocketPair pair;
    pair.peer_sends("hello");
    EXPECT_EQ(pair.socket->Read(nullptr, -1, 5), 5);
    EXPECT_EQ(rbuf_text(*pair.socket), "hello");
}

// An unusable descriptor gives -1 and marks the socket closed, which tells it apart from the 0 of
// a time-out.
TEST(SocketRead, UnusableDescriptorMarksClosed) {
    Socket none(-1);
    char buf[4];
    EXPECT_EQ(none.Read(buf, 4, 5), -1);
    EXPECT_TRUE(none.closed);
}

TEST(SocketRead, ByteCountersAreSixtyFourBit) {
    static_assert(sizeof(Socket::bytes_in) == 8 && sizeof(Socket::bytes_out) == 8, "64-bit counters");
    SocketPair pair;
    // 16 below 2^32, so 100 more bytes cross the 32-bit limit. A 32-bit counter would wrap round
    // to 84.
    pair.socket->bytes_in = 0xFFFFFFF0ull;
    pair.socket->bytes_out = 0xFFFFFFF0ull;
    pair.peer_sends(std::string(100, 'r'));
    char buf[100];
    ASSERT_EQ(pair.socket->Read(buf, 100, 5), 100);
    ASSERT_EQ(pair.socket->Write(buf, 100), 100);
    EXPECT_EQ(pair.socket->bytes_in, 0xFFFFFFF0ull + 100);
    EXPECT_EQ(pair.socket->bytes_out, 0xFFFFFFF0ull + 100);
}

struct LineCase {
    const char* name;
    std::string input;
    // The size of dst with its terminator. -1 makes the test pass a null dst, which drops the
    // line.
    int max;
    std::string line;      // what dst holds
    // For a copied line, its length with the newline, but at most max: CutAtMax's line of 11 bytes
    // gives 8, while dst holds 7 characters and the terminator. Dropped gives 7, the length of the
    // whole input, although only 4 bytes are consumed.
    int result;
    std::string remaining; // rbuf afterwards
};

// GoogleTest finds this function by its name and prints a case with it. Without it, a parameter
// would be shown as raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class SocketGetLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(SocketGetLine, CopiesAndConsumesOneLine) {
    const LineCase& c = GetParam();
    SocketPair pair;
    pair.peer_sends(c.input);
    char dst[64];
    // Filled with '#', so the string comparison succeeds only if GetLine writes the terminator
    // itself.
    memset(dst, '#', sizeof dst);
    EXPECT_EQ(pair.socket->GetLine(c.max == -1 ? nullptr : dst, c.max, 5), c.result);
    if (c.max > 0) {
        EXPECT_STREQ(dst, c.line.c_str());
    }
    EXPECT_EQ(rbuf_text(*pair.socket), c.remaining);
}

// In CutAtMax the part of the line that does not fit is dropped and not left for the next call:
// "hij" and the newline vanish and "rest" remains. In ExactlyMax the 8 bytes need a ninth for the
// terminator, so dst loses the newline.
INSTANTIATE_TEST_SUITE_P(
    Lines, SocketGetLine,
    ::testing::Values(
        LineCase{"ShortLine", "ab\r\nnext", 16, "ab\r\n", 4, "next"},
        LineCase{"CutAtMax", "abcdefghij\nrest", 8, "abcdefg", 8, "rest"},
        LineCase{"ExactlyMax", "abcdefg\nz", 8, "abcdefg", 8, "z"},
        LineCase{"Dropped", "abc\ndef", -1, "", 7, "def"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// The first 8 bytes are already buffered when GetLine starts, and it joins them with the next
// arrival into a line of 16. The header line of 9 then comes from what was left over.
TEST(SocketGetLineFlow, GathersLineAcrossArrivals) {
    SocketPair pair;
    pair.peer_sends("GET / HT");
    ASSERT_EQ(pair.socket->Read(nullptr, -1, 5), 8);
    pair.peer_sends("TP/1.1\r\nHost: a\r\n");
    char dst[64];
    EXPECT_EQ(pair.socket->GetLine(dst, sizeof dst, 5), 16);
    EXPECT_STREQ(dst, "GET / HTTP/1.1\r\n");
    EXPECT_EQ(pair.socket->GetLine(dst, sizeof dst, 5), 9);
    EXPECT_STREQ(dst, "Host: a\r\n");
}

// A time-out gives 0 and consumes nothing, so a later call can still complete the line.
TEST(SocketGetLineFlow, TimesOutWithPartialLineKept) {
    SocketPair pair;
    pair.peer_sends("partial");
    char dst[64];
    EXPECT_EQ(pair.socket->GetLine(dst, sizeof dst, 1), 0);
    EXPECT_EQ(rbuf_text(*pair.socket), "partial");
}

// A peer that drips a byte at a time while the line is read: the time-out
// bounds the whole line, or a line could take hours.
class DrippingPeer {
public:
    explicit DrippingPeer(int fd)
        : thread_([this, fd] {
              // Far beyond the reader's time-out; ends early once the reader is done.
              for (int n = 0; n < 300 && !stop_; n++) {
                  if (write(fd, "x", 1) != 1) break;
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
              finished_ = true;
          }) {}
    // Setting the flag before joining keeps the wait short: the thread leaves its loop after the
    // pause it is in.
    ~DrippingPeer() {
        stop_ = true;
        thread_.join();
    }
    bool finished() const { return finished_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    // Declared last, so that both flags are initialised before the thread starts to use them.
    std::thread thread_;
};

TEST(SocketGetLineFlow, DrippingLineEndsAtOneTimeOut) {
    SocketPair pair;
    char dst[64];
    {
        // The inner block joins the dripping thread before the newline is sent, so no further byte
        // can follow it. The link is declared outside and keeps the descriptor open until then.
        DrippingPeer peer(pair.peer);
        EXPECT_EQ(pair.socket->GetLine(dst, sizeof dst, 1), 0);
        // Checked while the peer still exists, because its destructor also leads to finished_
        // being set.
        EXPECT_FALSE(peer.finished()) << "the line was read until the peer stopped dripping";
    }
    EXPECT_FALSE(pair.socket->closed);
    // The deadline form: already past, only what is there is looked at.
    pair.peer_sends("\n");
    EXPECT_GT(pair.socket->GetLineBy(dst, sizeof dst, std::chrono::steady_clock::now()), 0);
    // How many bytes were dripped depends on timing, so only the end of the line is checked.
    EXPECT_EQ(dst[strlen(dst) - 1], '\n');
    EXPECT_EQ(pair.socket->GetLineBy(dst, sizeof dst, std::chrono::steady_clock::now()), 0);
}

// A line that is not there by its deadline is given up at the deadline,
// never before it: a caller that slices one wait into several (a held
// body's pace) takes a wait that ends early for the end of the stream.
TEST(SocketGetLineFlow, ALineDueByADeadlineWaitsUntilIt) {
    SocketPair pair;
    pair.peer_sends("partial");
    char dst[64];
    for (int attempt = 0; attempt < 5; attempt++) {
        // The five deadlines lie 30, 37, 44, 51 and 58 ms ahead. Each call must give up with 0,
        // and the clock must not read less than the deadline afterwards.
        auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(30 + 7 * attempt);
        EXPECT_EQ(pair.socket->GetLineBy(dst, sizeof dst, due), 0);
        EXPECT_GE(std::chrono::steady_clock::now(), due) << attempt;
    }
    // What came of the line waits for its end.
    pair.peer_sends("\n");
    EXPECT_GT(pair.socket->GetLineBy(dst, sizeof dst, std::chrono::steady_clock::now()), 0);
    // The word appears once and whole, so none of the five failed attempts consumed or repeated
    // any of it.
    EXPECT_STREQ(dst, "partial\n");
}

TEST(SocketGetLineFlow, LineWithoutEndIsBoundedAndFails) {
    SocketPair pair;
    // Sent from a thread of its own, since so many bytes may not fit in the socket's buffers and
    // the send would then wait for the reader below.
    std::thread writer([&] { pair.peer_sends(std::string(SOCKET_LINE_MAX + 100, 'a')); });
    char dst[64];
    EXPECT_EQ(pair.socket->GetLine(dst, sizeof dst, 5), -1);
    writer.join();
    // An overlong line breaks only the input side: input_broken is set and the buffered part is
    // thrown away. `closed` stays false, and the write at the end still reaches the peer.
    EXPECT_TRUE(pair.socket->input_broken);
    EXPECT_EQ(pair.socket->rbuf_len, 0u);
    // Nothing more is read from a stream cut mid-line, but the peer is still
    // there to be answered.
    pair.peer_sends("more\n");
    EXPECT_EQ(pair.socket->GetLine(dst, sizeof dst, 1), -1);
    EXPECT_EQ(pair.socket->Read(dst, sizeof dst, 1), -1);
    EXPECT_FALSE(pair.socket->closed);
    pair.socket->Write("answer", 6);
    pair.socket->Flush();
    EXPECT_EQ(pair.peer_receives(6), "answer");
}

// With its newline the line has exactly SOCKET_LINE_MAX bytes, the most that is accepted. The
// result is capped at the 64 of dst, the rest of the line is dropped, and the next call starts
// cleanly at "next".
TEST(SocketGetLineFlow, LongestAcceptedLineReadsWhole) {
    SocketPair pair;
    std::string line(SOCKET_LINE_MAX - 1, 'b');
    line += '\n';
    std::thread writer([&] { pair.peer_sends(line + "next\n"); });
    char dst[64];
    EXPECT_EQ(pair.socket->GetLine(dst, sizeof dst, 5), 64);
    EXPECT_EQ(strlen(dst), 63u);
    EXPECT_EQ(pair.socket->GetLine(dst, sizeof dst, 5), 5);
    EXPECT_STREQ(dst, "next\n");
    writer.join();
    EXPECT_FALSE(pair.socket->closed);
}

// While frozen, Write returns 0 because nothing has been sent, and the queue grows to 5 + 6 = 11
// bytes. Flush sends the queue and also lifts the freeze.
TEST(SocketWrite, FrozenQueuesUntilFlush) {
    SocketPair pair;
    pair.socket->Freeze(true);
    EXPECT_EQ(pair.socket->Write("hello", 5), 0);
    EXPECT_EQ(pair.socket->Write(" world", 6), 0);
    EXPECT_EQ(pair.socket->wbuf_len, 11u);
    EXPECT_FALSE(pair.peer_has_input());
    pair.socket->Flush();
    EXPECT_EQ(pair.socket->wbuf_len, 0u);
    EXPECT_FALSE(pair.socket->frozen);
    EXPECT_EQ(pair.peer_receives(11), "hello world");
    EXPECT_EQ(pair.socket->bytes_out, 11u);
}

// Over a packet socket each send is one message, so what the peer gets in
// one receive is what one send carried.
TEST(SocketWrite, QueuedBytesLeaveWithTheNextSmallWriteInOneSend) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    Socket socket(fds[0]);
    auto receive_one = [&] {
        // A packet socket cuts off whatever part of a message does not fit, so this must be larger
        // than the largest single send below.
        char buf[200000];
        ssize_t n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    };
    socket.Freeze(true);
    socket.Write("HEAD\r\n\r\n", 8);
    // Unfreezing alone sends nothing, unlike Flush. The queue waits for the next write.
    socket.Freeze(false);
    EXPECT_EQ(receive_one(), "");  // still queued
    // Returns 0 although everything left at once. bytes_out shows the real total, 8 + 4 = 12.
    EXPECT_EQ(socket.Write("body", 4), 0);
    EXPECT_EQ(receive_one(), "HEAD\r\n\r\nbody");
    EXPECT_EQ(socket.wbuf_len, 0u);
    EXPECT_EQ(socket.bytes_out, 12u);

    // A large write does not join: the queue goes first, then the data.
    socket.Freeze(true);
    socket.Write("HEAD", 4);
    socket.Freeze(false);
    // A write of exactly JOIN_QUEUED_MAX bytes is already too large to join, so the peer gets two
    // messages. The result counts the new data only, without the 4 queued bytes.
    std::string large(JOIN_QUEUED_MAX, 'x');
    EXPECT_EQ(socket.Write(large.data(), int(large.size())), int(large.size()));
    EXPECT_EQ(receive_one(), "HEAD");
    EXPECT_EQ(receive_one(), large);
    close(fds[1]);
}

// The formatted text is cut to 8191 bytes and the rest is lost, not sent later, as the last check
// shows.
TEST(SocketWrite, PutSockCutsAtBufferSize) {
    SocketPair pair;
    std::string text(10000, 'p');
    EXPECT_EQ(pair.socket->PutSock("%s", text.c_str()), 8191);
    EXPECT_EQ(pair.peer_receives(8191), std::string(8191, 'p'));
    EXPECT_FALSE(pair.peer_has_input());
}

TEST(SocketWrite, WouldBlockQueuesEverythingInOrder) {
    SocketPair pair;
    // A small send buffer makes the peer's silence felt within the 200 rounds of 8 KiB.
    int small = 4096;
    setsockopt(pair.socket->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    pair.socket->Blocking(false);
    std::string expected;
    int queued_at_once = 0;
    // Write until the peer's buffer is full and the socket has to queue.
    for (int i = 0; i < 200 && pair.socket->wbuf_len == 0; i++) {
        std::string block(8192, char('a' + i % 26));
        // The whole block is expected whatever Write returns: the part not sent at once is queued
        // by the socket, and a caller that sent it again would double it.
        expected += block;
        int sent = pair.socket->Write(block.data(), int(block.size()));
        ASSERT_GE(sent, 0);
        // Holds what the last Write sent directly. The one that ends the loop sent less than its
        // 8192 bytes and queued the remainder.
        queued_at_once = sent;
    }
    ASSERT_GT(pair.socket->wbuf_len, 0u);
    EXPECT_LT(queued_at_once, 8192);
    std::string got;
    // The peer must be reading while Flush runs, since Flush here has to get rid of more than the
    // buffers hold.
    std::thread reader([&] { got = pair.peer_receives(expected.size()); });
    pair.socket->Flush();
    reader.join();
    EXPECT_FALSE(pair.socket->closed);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

TEST(SocketWrite, FailureToVanishedPeerClosesAndDropsQueue) {
    SocketPair pair;
    pair.close_peer();
    int errors = 0;
    // The counter is reached through the context pointer, because a lambda that captured it could
    // not be passed as a plain function pointer.
    pair.socket->CallBackAdd([](void* ctx, unsigned, const char*) { ++*static_cast<int*>(ctx); return 0; },
                           &errors, SOCKET_EVENT_ERROR);
    EXPECT_EQ(pair.socket->Write("x", 1), -1);
    EXPECT_TRUE(pair.socket->closed);
    EXPECT_EQ(errors, 1);

    // The same failure met by Flush: the 3 queued bytes are dropped and the buffer is freed, so
    // nothing is left to be sent on a dead connection.
    SocketPair queued;
    queued.socket->Freeze(true);
    queued.socket->Write("abc", 3);
    queued.close_peer();
    queued.socket->Flush();
    EXPECT_TRUE(queued.socket->closed);
    EXPECT_EQ(queued.socket->wbuf_len, 0u);
    EXPECT_EQ(queued.socket->wbuf, nullptr);
}

TEST(SocketWrite, WriteFilebufSendsAll) {
    SocketPair pair;
    Filebuf buf;
    std::string body(70000, 'f');
    buf.Add(body.data(), unsigned(body.size()));
    std::string got;
    // 70000 bytes may exceed what the link holds, so the peer reads at the same time. Completeness
    // is judged by what it received, and the return value need only be positive.
    std::thread reader([&] { got = pair.peer_receives(body.size()); });
    int first = pair.socket->WriteFilebuf(&buf);
    reader.join();
    EXPECT_GT(first, 0);
    EXPECT_EQ(got, body);
}

TEST(SocketBuffers, SizeFollowsSixtyFourKibSteps) {
    // The steps run in order on one socket, so they cover growing and shrinking. 65537 bytes need
    // a second step of 65536, 70000 still needs both, 1000 falls back to one, and 0 frees the
    // buffer.
    struct { unsigned n; unsigned size; } steps[] = {
        {1, 65536}, {65536, 65536}, {65537, 131072}, {131072, 131072},
        {70000, 131072}, {1000, 65536}, {0, 0},
    };
    SocketPair pair;
    for (auto& step : steps) {
        // The 1 selects the write queue. Elsewhere in these tests a 0 stands for the read buffer.
        pair.socket->Resize(step.n, 1);
        EXPECT_EQ(pair.socket->wbuf_len, step.n);
        EXPECT_EQ(pair.socket->wbuf_size, step.size) << "resize to " << step.n;
    }
    EXPECT_EQ(pair.socket->wbuf, nullptr);
}

TEST(SocketBuffers, ReservedQueueRoomTakesWritesWithoutMoving) {
    SocketPair pair;
    pair.socket->Freeze(true);
    pair.socket->Write("head", 4);
    // The reserve comes on top of what is queued: 4 + 150000 = 150004. The three writes of 50000
    // then fit exactly, and an unchanged wbuf_base shows that the queue was not moved.
    pair.socket->WriteReserve(150000);
    const char* base = pair.socket->wbuf_base;
    unsigned size = pair.socket->wbuf_size;
    EXPECT_EQ(pair.socket->wbuf_len, 4u);
    EXPECT_GE(size, 150004u);
    std::string piece(50000, 'x');
    for (int i = 0; i < 3; i++) pair.socket->Write(piece.data(), int(piece.size()));
    EXPECT_EQ(pair.socket->wbuf_base, base);
    EXPECT_EQ(pair.socket->wbuf_size, size);
    EXPECT_EQ(pair.socket->wbuf_len, 150004u);
    EXPECT_EQ(std::string(pair.socket->wbuf, 4), "head");
    std::string got;
    // The peer reads alongside, so that Flush can get through the whole queue.
    std::thread reader([&] { got = pair.peer_receives(150004); });
    pair.socket->Flush();
    reader.join();
    EXPECT_EQ(got, "head" + piece + piece + piece);
    EXPECT_EQ(pair.socket->wbuf, nullptr);  // an emptied queue is freed
}

// Although 100000 bytes are on their way, one fill takes no more than SOCKET_BUFFER_STEP, so a
// fast sender cannot swell the buffer in a single call.
TEST(SocketRead, FillingTakesAQueueStepAtMost) {
    SocketPair pair;
    std::string sent(100000, 'f');
    std::thread writer([&] { pair.peer_sends(sent); });
    pair.socket->Blocking(true);
    std::string seen;
    while (seen.size() < sent.size()) {
        int got = pair.socket->Read(nullptr, -1, 5);
        ASSERT_GT(got, 0);
        EXPECT_LE(pair.socket->rbuf_len, SOCKET_BUFFER_STEP);
        seen.append(pair.socket->rbuf, pair.socket->rbuf_len);
        // Each round appends the whole buffer to `seen`, so bytes left in it would be counted
        // twice.
        pair.socket->Clear(0);
    }
    writer.join();
    EXPECT_EQ(seen, sent);
}

// The caller writes straight into the queue instead of having its data copied there. QueueSpace
// must come first, then the bytes, then QueueCommit, which counts them and reports them to the
// write callbacks: 5 + 70000 = 70005.
TEST(SocketWrite, QueueSpaceFilledByTheCallerJoinsTheQueue) {
    SocketPair pair;
    unsigned seen = 0;
    pair.socket->CallBackAdd(
        [](void* counted, unsigned length, const char*) {
            *static_cast<unsigned*>(counted) += length;
            return 0;
        },
        &seen, SOCKET_EVENT_WRITE);
    pair.socket->Freeze(true);
    pair.socket->Write("head|", 5);
    char* room = pair.socket->QueueSpace(70000);
    memset(room, 'b', 70000);
    pair.socket->QueueCommit(70000);
    EXPECT_EQ(pair.socket->wbuf_len, 70005u);
    EXPECT_EQ(seen, 70005u);
    std::string got;
    std::thread reader([&] { got = pair.peer_receives(70005); });
    pair.socket->Flush();
    reader.join();
    EXPECT_EQ(got, "head|" + std::string(70000, 'b'));
}

// Unlike the 1000-byte read in KeepsSurplusOfOneDescriptorRead, a read of DIRECT_READ_MIN bytes
// buffers no surplus. It may return less than asked, so the test checks the upper limit and that
// bytes_in agrees.
TEST(SocketRead, LargeReadTakesNoMoreThanAsked) {
    SocketPair pair;
    pair.peer_sends(std::string(40000, 'a'));
    std::vector<char> block(DIRECT_READ_MIN);
    pair.socket->Blocking(true);
    int got = pair.socket->Read(block.data(), int(block.size()));
    ASSERT_GT(got, 0);
    EXPECT_LE(unsigned(got), DIRECT_READ_MIN);
    EXPECT_EQ(pair.socket->rbuf_len, 0u);  // the rest stays on the wire
    EXPECT_EQ(pair.socket->bytes_in, uint64_t(got));
}

// Each push goes in front of the earlier ones, so pieces have to be put back in reverse order.
TEST(SocketBuffers, PushFrontPrependsAndClearFrees) {
    SocketPair pair;
    pair.socket->PushFront("world", 5);
    pair.socket->PushFront("hello ", 6);
    EXPECT_EQ(rbuf_text(*pair.socket), "hello world");
    pair.socket->Clear(0);
    EXPECT_EQ(pair.socket->rbuf, nullptr);
    EXPECT_EQ(pair.socket->rbuf_size, 0u);
}

namespace {
// Collects what a callback was told. `answer` is what it returns to the socket, and a negative one
// refuses the data.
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
    // A write of null data reports a length of unsigned(-1), so the length must not be used
    // without the pointer.
    if (data) seen->data.append(data, len);
    return seen->answer;
}
}  // namespace

TEST(SocketCallbacks, ObserveDeliveredAndWrittenData) {
    SocketPair pair;
    Seen reads, writes;
    // Ids are given out in order from 0, for all kinds of event together.
    EXPECT_EQ(pair.socket->CallBackAdd(record, &reads, SOCKET_EVENT_READ), 0);
    EXPECT_EQ(pair.socket->CallBackAdd(record, &writes, SOCKET_EVENT_WRITE), 1);
    pair.peer_sends("abcdef");
    char buf[3];
    // Read callbacks see what is handed to the caller, piece by piece: two reads of 3 bytes make
    // two calls, however the 6 bytes arrived.
    ASSERT_EQ(pair.socket->Read(buf, 3, 5), 3);
    ASSERT_EQ(pair.socket->Read(buf, 3, 5), 3);
    // Fill mode hands nothing out, so read callbacks stay quiet.
    pair.peer_sends("zz");
    pair.socket->Read(nullptr, -1, 5);
    EXPECT_EQ(reads.data, "abcdef");
    EXPECT_EQ(reads.calls, 2);

    pair.socket->Write("out", 3);
    EXPECT_EQ(writes.data, "out");
    // A write without data still reaches the write callbacks, with the length -1 passed on as an
    // unsigned value.
    pair.socket->Write(nullptr, -1);
    EXPECT_EQ(writes.last_len, unsigned(-1));
    EXPECT_EQ(writes.calls, 2);
}

// Callbacks run in the order they were added. The first negative answer ends the run, so `later`
// hears nothing, and turns the read into -1 although the bytes had arrived.
TEST(SocketCallbacks, RefusalFailsTheReadAndStopsTheRun) {
    SocketPair pair;
    Seen refuser, later;
    refuser.answer = -1;
    pair.socket->CallBackAdd(record, &refuser, SOCKET_EVENT_READ);
    pair.socket->CallBackAdd(record, &later, SOCKET_EVENT_READ);
    pair.peer_sends("data");
    char buf[4];
    EXPECT_EQ(pair.socket->Read(buf, 4, 5), -1);
    EXPECT_EQ(refuser.calls, 1);
    EXPECT_EQ(later.calls, 0);
}

// With its new mask the first callback also hears writes, so one event gives 2 calls. After its
// removal the next event adds only 1. The freed id is not used again: the last CallBackAdd returns
// 2, not 0.
TEST(SocketCallbacks, MasksAndRemoval) {
    SocketPair pair;
    Seen seen;
    int first = pair.socket->CallBackAdd(record, &seen, SOCKET_EVENT_READ);
    int second = pair.socket->CallBackAdd(record, &seen, SOCKET_EVENT_WRITE);
    pair.socket->CallBackMaskSet(first, SOCKET_EVENT_WRITE | SOCKET_EVENT_ERROR);
    EXPECT_EQ(pair.socket->CallBackMaskGet(first), SOCKET_EVENT_WRITE | SOCKET_EVENT_ERROR);
    EXPECT_EQ(pair.socket->CallBackEvent(SOCKET_EVENT_WRITE, 2, "ab"), 0);
    EXPECT_EQ(seen.calls, 2);
    pair.socket->CallBackRemove(first);
    EXPECT_EQ(pair.socket->CallBackEvent(SOCKET_EVENT_WRITE, 2, "ab"), 0);
    EXPECT_EQ(seen.calls, 3);
    EXPECT_EQ(pair.socket->CallBackMaskGet(second), SOCKET_EVENT_WRITE);
    EXPECT_EQ(pair.socket->CallBackAdd(record, &seen, 0), 2);
}

TEST(SocketCallbacksDeathTest, UnknownIdIsFatal) {
    // In this style the child process runs the test program anew instead of carrying on from a
    // fork, which matters in a program whose other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SocketPair pair;
    EXPECT_FATAL("socket", "CallBackMaskGet", pair.socket->CallBackMaskGet(7));
}

// When the mode is refused, the socket must look untouched, with no TLS state set, so that reads
// and writes go on in plain text.
TEST(SocketTls, UnsupportedModeLeavesSocketPlain) {
    SocketPair pair;
    EXPECT_FALSE(pair.socket->Encrypt(2, "localhost"));
    EXPECT_EQ(pair.socket->ssl, 0);
    EXPECT_EQ(pair.socket->ssl_conn, nullptr);
    pair.peer_sends("plain");
    char buf[5];
    EXPECT_EQ(pair.socket->Read(buf, 5, 5), 5);
}

// A finished socket's traffic reaches the performance log.
TEST(SocketTraffic, DeletedSocketCountsItsBytes) {
    PerformanceLog* saved = performance_log;
    PerformanceLog log;
    // Must be in place before the socket is deleted, and the old pointer must be restored before
    // `log` goes out of scope.
    performance_log = &log;
    {
        // The inner block ends the pair before the counters are read, because the byte totals are
        // added when the socket is finished.
        SocketPair pair;
        pair.peer_sends("hello");
        char buf[5];
        ASSERT_EQ(pair.socket->Read(buf, 5, 1), 5);
        ASSERT_GE(pair.socket->Write("abc", 3), 0);
        pair.socket->Flush();
    }
    EXPECT_EQ(log.bytes_in.load(), 5u);
    EXPECT_EQ(log.bytes_out.load(), 3u);
    performance_log = saved;
}

namespace {

struct LingerWaitCase {
    int64_t elapsed_ms;
    int quiet_ms, total_ms;
    int wait_ms;
};

class SocketLingerWait : public ::testing::TestWithParam<LingerWaitCase> {};

}  // namespace

// The wait is the quiet time, cut to what is left of the total and never below 0. At 25001 of
// 30000 ms only 4999 remain, less than the 5000 of quiet. A negative elapsed time still gives the
// full quiet time.
TEST_P(SocketLingerWait, QuietWaitWithinTheTotal) {
    const LingerWaitCase& c = GetParam();
    EXPECT_EQ(socket_linger_wait(c.elapsed_ms, c.quiet_ms, c.total_ms), c.wait_ms);
}

INSTANTIATE_TEST_SUITE_P(Bounds, SocketLingerWait,
                         ::testing::Values(LingerWaitCase{0, 5000, 30000, 5000}, LingerWaitCase{-3, 5000, 30000, 5000},
                                           LingerWaitCase{25000, 5000, 30000, 5000},
                                           LingerWaitCase{25001, 5000, 30000, 4999},
                                           LingerWaitCase{29999, 5000, 30000, 1}, LingerWaitCase{30000, 5000, 30000, 0},
                                           LingerWaitCase{30001, 5000, 30000, 0}, LingerWaitCase{0, 0, 30000, 0}));

namespace {

// Runs Linger on the link's socket in a thread; joined by wait().
struct LingerRun {
    std::atomic<bool> done{false};
    // Declared after `done`, so the flag is initialised before the thread can set it.
    std::thread thread;
    explicit LingerRun(Socket* socket)
        : thread([this, socket] {
              socket->Linger();
              done = true;
          }) {}
    // Waits for a Linger that is still running, so the socket must outlive this object. The tests
    // declare the link first, which destroys it last.
    ~LingerRun() {
        if (thread.joinable()) thread.join();
    }
};

// Looks every 10 ms until the bound has passed. The flag is read once more at the end, so a run
// that finishes during the last pause still counts.
bool eventually_done(const LingerRun& run, int bound_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (!run.done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return run.done;
}

}  // namespace

// The answer arrives whole and ends, what the peer still sends is taken
// without a reset, and the peer's close ends the drain at once.
TEST(SocketLinger, PeerStillSendingReadsTheAnswerThenCloses) {
    SocketPair pair(SocketPair::Tcp{});
    pair.peer_sends(std::string(200000, 'x'));  // unread: a plain close would reset
    pair.socket->Write("HTTP/1.1 413 x\r\n\r\n", 18);
    LingerRun run(pair.socket);
    // Another 1.25 MiB that Linger has to take in. If it stopped reading, these sends could block
    // and the peer would never come to read the answer.
    for (int i = 0; i < 20; i++) pair.peer_sends(std::string(65536, 'y'));
    // Asks for more than the 18 bytes of the answer, so that anything sent after it would show.
    std::string answer = pair.peer_receives(64, 2000);
    EXPECT_EQ(answer, "HTTP/1.1 413 x\r\n\r\n");
    char byte;
    EXPECT_EQ(read(pair.peer, &byte, 1), 0);  // the sending side was shut
    // The answer is out and the sending side shut, yet Linger keeps draining until the peer
    // closes.
    EXPECT_FALSE(run.done);
    pair.close_peer();
    // Half the quiet time proves that the peer's close ended the drain and not the quiet limit.
    EXPECT_TRUE(eventually_done(run, SOCKET_LINGER_QUIET_MS / 2));
    EXPECT_TRUE(pair.socket->closed);
}

// A daemon that needs the thread or the descriptor ends the close at once,
// however much of its bounds is left; the answer has reached the peer.
TEST(SocketLinger, EndedEarlyWhenTheDaemonNeedsRoom) {
    SocketPair pair(SocketPair::Tcp{});
    // The count is process-wide, so the test compares with the value it found.
    size_t before = lingering_count();
    pair.socket->Write("HTTP/1.1 503 x\r\n\r\n", 18);
    LingerRun run(pair.socket);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Linger registers from its own thread, so the test must wait for the count to rise. Asking
    // for the oldest to end before that would miss this one.
    while (lingering_count() == before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(lingering_count(), before + 1);
    EXPECT_EQ(pair.peer_receives(18, 2000), "HTTP/1.1 503 x\r\n\r\n");
    EXPECT_EQ(lingering_end_oldest(1, LINGERING_GIVE_WAY_MS), 1u);
    EXPECT_TRUE(eventually_done(run, SOCKET_LINGER_QUIET_MS / 2));
    // The descriptor has been given up, not just marked closed, and the entry is off the count
    // again.
    EXPECT_EQ(pair.socket->fd, -1);
    EXPECT_EQ(lingering_count(), before);
}

TEST(SocketLinger, ClosedSocketDoesNotWait) {
    SocketPair pair(SocketPair::Tcp{});
    // Only the flag is set. Linger goes by it and returns without draining, although the peer is
    // still connected.
    pair.socket->closed = true;
    LingerRun run(pair.socket);
    EXPECT_TRUE(eventually_done(run, SOCKET_LINGER_QUIET_MS / 2));
}

struct WriteWaitCase {
    int seconds;
    int wait_ms;
};

class SocketWriteWait : public ::testing::TestWithParam<WriteWaitCase> {};

// Zero and negative seconds mean no bound, expressed as -1, which poll takes as waiting forever.
// INT_MAX seconds would overflow when turned into milliseconds, so the result stays at INT_MAX.
TEST_P(SocketWriteWait, BoundInMilliseconds) {
    EXPECT_EQ(socket_write_wait_ms(GetParam().seconds), GetParam().wait_ms);
}

INSTANTIATE_TEST_SUITE_P(Bounds, SocketWriteWait,
                         ::testing::Values(WriteWaitCase{-1, -1}, WriteWaitCase{0, -1}, WriteWaitCase{1, 1000},
                                           WriteWaitCase{60, 60000}, WriteWaitCase{INT_MAX, INT_MAX}));

namespace {

constexpr int WRITE_BOUND_S = 1;
// Added to the bound before a write counts as hanging: 1000 + 4000 = 5000 ms.
constexpr int WRITE_MARGIN_MS = 4000;
const std::string STALLED_ANSWER(8 << 20, 'w');  // far more than the buffers hold

// Small buffers on both ends, so that a peer that stops reading stops the
// writer at once.
void buffers_shrink(SocketLink& link) {
    int small = 16384;
    setsockopt(link.socket->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(link.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

// Runs `work` on a thread and waits for it within bound_ms. A work still
// blocked then (a write without a bound) is let go by closing the peer, so
// that a failing test ends. True when it ended on its own.
template <typename Work>
bool ends_within(SocketLink& link, int bound_ms, Work work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (!done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Must be read before the peer is closed. Closing it lets the blocked work finish and set
    // `done`, which would then look like success.
    bool on_its_own = done;
    if (!on_its_own) link.close_peer();
    // The worker refers to locals of this function, so it has to end before the function returns.
    worker.join();
    return on_its_own;
}

}  // namespace

// A peer that takes nothing fails the blocking write and the flush, the
// lingering close's among them, once the bound passed without progress:
// the socket is closed and what was queued is dropped.
TEST(SocketWriteBound, PeerThatReadsNothingFailsTheWrite) {
    const std::vector<std::string> ways = {"write-flush", "queued-flush", "linger"};
    for (const std::string& way : ways) {
        SCOPED_TRACE(way);
        SocketLink link(SocketLink::Tcp{});
        buffers_shrink(link);
        Socket* socket = link.socket;
        socket->Set_write_timeout(WRITE_BOUND_S);
        auto started = std::chrono::steady_clock::now();
        bool ended = ends_within(link, WRITE_BOUND_S * 1000 + WRITE_MARGIN_MS, [&] {
            // In "write-flush" the socket is not frozen and Write itself meets the stalled peer.
            // In the other two ways Write only queues the 8 MiB, and the stall is met by Flush or
            // by Linger.
            socket->Freeze(way != "write-flush");
            socket->Write(STALLED_ANSWER.data(), int(STALLED_ANSWER.size()));
            if (way == "linger") socket->Linger();
            else socket->Flush();
        });
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(ended) << "the write waited for a peer that took nothing";
        // Also checks that the failure did not come at once: at least 950 ms must have passed, the
        // bound less 50 ms of tolerance.
        EXPECT_GE(took, std::chrono::milliseconds(WRITE_BOUND_S * 1000 - 50));
        EXPECT_TRUE(socket->closed);
        EXPECT_EQ(socket->wbuf_len, 0u);
    }
}

// The bound is for a wait without progress: a peer that takes a little at
// a time, each time within the bound, gets everything however long it takes.
TEST(SocketWriteBound, ProgressWithinEachBoundKeepsTheWriteGoing) {
    SocketLink link(SocketLink::Tcp{});
    buffers_shrink(link);
    Socket* socket = link.socket;
    socket->Set_write_timeout(WRITE_BOUND_S);
    const std::string answer(4 << 20, 'p');
    std::string got;
    std::thread reader([&] {
        // Longer than the bound in all, each pause well within it.
        for (int pause = 0; pause < 3; pause++) {
            // Three pauses of 700 ms add up to 2100 ms, over twice the bound of 1000 ms, while no
            // single one reaches it.
            std::this_thread::sleep_for(std::chrono::milliseconds(WRITE_BOUND_S * 700));
            got += link.peer_receives(answer.size() / 4, 50);
        }
        // The pauses take at most a quarter of the answer each. This fetches whatever is left, so
        // that the writer can finish.
        got += link.peer_receives(answer.size() - got.size());
    });
    socket->Write(answer.data(), int(answer.size()));
    socket->Flush();
    reader.join();
    EXPECT_FALSE(socket->closed);
    EXPECT_EQ(got.size(), answer.size());
}

// The read that never waits, on a plain stream: data, nothing yet, the
// peer's close once its last bytes are taken, and a reset.
TEST(SocketReadArrived, PlainStreamArrivals) {
    SocketPair quiet;
    EXPECT_EQ(quiet.socket->ReadArrived(), SocketArrival::NOTHING_YET);
    EXPECT_EQ(quiet.socket->rbuf_len, 0u);
    EXPECT_EQ(quiet.socket->rbuf, nullptr) << "an empty look keeps no buffer";

    SocketPair closing;
    closing.peer_sends("last");
    closing.close_peer();
    EXPECT_EQ(closing.socket->ReadArrived(), SocketArrival::DATA);
    EXPECT_EQ(rbuf_text(*closing.socket), "last");
    // The close is reported only by the look after the one that took the data, and it leaves the
    // buffered bytes in place.
    EXPECT_EQ(closing.socket->ReadArrived(), SocketArrival::CLOSED);
    EXPECT_EQ(rbuf_text(*closing.socket), "last") << "what came stays for the reader";
    EXPECT_EQ(closing.socket->bytes_in, 4u);

    SocketPair::Tcp tcp;
    SocketPair reset(tcp);
    // Linger switched on with a time of 0 makes the peer's close send a reset instead of an
    // orderly end, for which a TCP link is needed.
    struct linger abort_close = {1, 0};
    setsockopt(reset.peer, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    reset.close_peer();
    struct pollfd pfd = {reset.socket->fd, POLLIN, 0};
    // ReadArrived never waits, so the reset must have reached the socket before it looks, or the
    // answer would be NOTHING_YET.
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    EXPECT_EQ(reset.socket->ReadArrived(), SocketArrival::FAILED);
}
