// Moving bytes between sockets over local socket pairs: sends to a closed
// peer, chunked sends split at the block size, a send and a relay whose
// destination answers early (and reads no more), a relay whose destination
// leaves, and the two-way tunnel (over loopback TCP where the socket
// options matter).
#include "transfer.h"
#include "filebuf.h"
#include "settings.h"
#include "socket_link.h"
#include <chrono>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <thread>

namespace {

std::string pattern(size_t n) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; i++) text[i] = char('a' + i % 26);
    return text;
}

// Ends of a relay from `source` to `destination`, with 5 s timeouts.
TransferEnds ends_between(SocketLink& source, SocketLink& destination) {
    TransferEnds ends;
    ends.source = source.socket;
    ends.other = destination.socket;
    ends.timeout = ends.ctimeout = 5;
    return ends;
}

bool nodelay(const Socket* socket) {
    int on = 0;
    socklen_t length = sizeof on;
    getsockopt(socket->fd, IPPROTO_TCP, TCP_NODELAY, &on, &length);
    return on != 0;
}

Filebuf* filebuf_of(const std::string& text) {
    Filebuf* buf = new Filebuf();
    buf->Add(text.data(), unsigned(text.size()));
    return buf;
}

TEST(Transfer, SendToAClosedPeerFails) {
    SocketLink server;
    server.close_peer();
    std::unique_ptr<Filebuf> buf(filebuf_of(pattern(300000)));
    EXPECT_EQ(transfer_send(server.socket, buf.get()), -1);
}

TEST(Transfer, ChunkedSendSplitsAtBlocksize) {
    SocketLink client;
    int saved = BLOCKSIZE;
    BLOCKSIZE = 8192;
    std::string data = pattern(20000);
    std::unique_ptr<Filebuf> buf(filebuf_of(data));
    std::string got;
    std::string expected = "2000\r\n" + data.substr(0, 8192) + "\r\n2000\r\n" + data.substr(8192, 8192) +
                           "\r\ne20\r\n" + data.substr(16384) + "\r\n";
    std::thread reader([&] { got = client.peer_receives(expected.size()); });
    EXPECT_EQ(transfer_send_chunked(client.socket, buf.get()), 20000);
    client.socket->Flush();
    reader.join();
    BLOCKSIZE = saved;
    EXPECT_EQ(got, expected);  // and no closing zero chunk
}

// The destination goes away while the source is quiet: the relay asks once
// whether to go on without it (into the source's callbacks alone).
TEST(Transfer, RelayWhoseDestinationLeaves) {
    const struct {
        const char* name;
        bool go_on;
    } cases[] = {{"let go", true}, {"ended", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketLink source, destination;
        destination.close_peer();
        TransferEnds ends = ends_between(source, destination);
        int asked = 0;
        RelayOptions options;
        options.destination_lost = [&] {
            asked++;
            source.peer_sends(pattern(1000));  // only now, so the wait saw the loss first
            source.close_peer();
            return c.go_on;
        };
        TransferResult result = transfer_relay(ends, 1000, options);
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(result.complete, c.go_on);
        EXPECT_EQ(result.bytes, c.go_on ? 1000u : 0u);
        EXPECT_EQ(ends.other, c.go_on ? nullptr : destination.socket);
    }
}

// A destination that has begun to answer ends a relay told to stop there,
// before another byte is taken from the source, and its answer stays to be
// read; without the option the relay goes on to the end of the body.
TEST(Transfer, RelayStopsAtTheDestinationsAnswer) {
    const struct {
        const char* name;
        bool stop;
        bool answer_read_already;  // taken into the read buffer while the relay waited
    } cases[] = {{"answer on the wire", true, false}, {"answer in the buffer", true, true},
                 {"no stop asked", false, false}};
    const std::string answer = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketLink source, destination;
        source.peer_sends(pattern(3000));
        if (c.answer_read_already) destination.socket->PushFront(answer.data(), unsigned(answer.size()));
        else destination.peer_sends(answer);
        TransferEnds ends = ends_between(source, destination);
        RelayOptions options;
        options.wait_for_destination = true;
        options.stop_at_answer = c.stop;
        TransferResult result = transfer_relay(ends, 3000, options);
        EXPECT_EQ(result.complete, !c.stop);
        EXPECT_EQ(result.stopped, c.stop);  // a stop it was asked for, not a cut
        EXPECT_EQ(result.bytes, c.stop ? 0u : 3000u);
        EXPECT_EQ(destination.peer_receives(3000, 100).size(), c.stop ? 0u : 3000u);
        if (c.stop) {
            std::string rest(3000, '\0');  // the body is left unread
            EXPECT_EQ(source.socket->Read(&rest[0], 3000), 3000);
            EXPECT_EQ(rest, pattern(3000));
            char got[128] = {0};
            EXPECT_EQ(destination.socket->Read(got, int(answer.size())), int(answer.size()));
            EXPECT_EQ(std::string(got), answer);
        }
    }
}

// A peer that answers early and then reads no more: the send (and a relay
// told to stop at the answer) ends there, whatever is left unsent, rather
// than waiting for room that never comes.
const std::string EARLY_ANSWER = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";
constexpr size_t MORE_THAN_A_PAIR_HOLDS = 8u << 20;

TEST(Transfer, SendToAnswerStopsWhenThePeerAnswers) {
    const struct {
        const char* name;
        size_t size;
        size_t peer_reads;  // before it answers (and reads no more)
        bool answers;
    } cases[] = {
        {"answer before a byte", MORE_THAN_A_PAIR_HOLDS, 0, true},
        {"answer after a part", MORE_THAN_A_PAIR_HOLDS, 100000, true},
        {"no answer: all of it", 300000, 300000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketLink server;
        std::unique_ptr<Filebuf> buf(filebuf_of(pattern(c.size)));
        std::string got;
        std::promise<void> sent;
        std::shared_future<void> over = sent.get_future().share();
        std::thread peer([&] {
            got = server.peer_receives(c.peer_reads);
            if (!c.answers) return;
            server.peer_sends(EARLY_ANSWER);
            // A writer that waits for room has to be let go, or the test would hang.
            if (c.peer_reads > 0 && over.wait_for(std::chrono::seconds(3)) != std::future_status::ready)
                shutdown(server.peer, SHUT_RDWR);
        });
        if (c.peer_reads == 0) peer.join();  // the answer is there before the first byte
        auto started = std::chrono::steady_clock::now();
        TransferResult result = transfer_send_to_answer(server.socket, buf.get(), 5);
        sent.set_value();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
        if (peer.joinable()) peer.join();
        EXPECT_EQ(result.stopped, c.answers);
        EXPECT_EQ(result.complete, !c.answers);
        if (c.answers) {
            EXPECT_LT(result.bytes, c.size);
            if (c.peer_reads == 0) {
                EXPECT_EQ(result.bytes, 0u);
            }
            EXPECT_EQ(server.socket->wbuf_len, 0u);  // nothing of the rest waits to go later
            char answer[128] = {0};
            EXPECT_EQ(server.socket->Read(answer, int(EARLY_ANSWER.size())), int(EARLY_ANSWER.size()));
            EXPECT_EQ(std::string(answer), EARLY_ANSWER);
        } else {
            EXPECT_EQ(result.bytes, c.size);
            EXPECT_EQ(got, pattern(c.size));
        }
    }
}

// Only a final answer stops a send: interim ones (100 Continue sent
// unasked, 103 Early Hints) are kept to be read after the body, and an
// early 2xx lets the body go on; a status of 300 or more, or the close,
// ends it at once.
TEST(Transfer, SendToAnswerStopsAtTheFinalAnswerOnly) {
    const struct {
        const char* name;
        std::string answer;  // sent before the peer reads a byte
        bool close_after;    // the peer then closes without reading
        bool stops;
    } cases[] = {
        {"100 continue", "HTTP/1.1 100 Continue\r\n\r\n", false, false},
        {"103 early hints", "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n", false, false},
        {"two interims in one read", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n", false, false},
        {"an interim in two reads", "HTTP/1.1 100 Cont", false, false},
        {"early 200", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, false},
        {"interim then 413", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 413 Too Large\r\n\r\n", false, true},
        {"307", "HTTP/1.1 307 Temporary Redirect\r\nLocation: /x\r\n\r\n", false, true},
        {"413 and close", "HTTP/1.1 413 Too Large\r\nConnection: close\r\n\r\n", true, true},
        {"close without an answer", "", true, true},
        {"a line that is no status", "garbage\r\n", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketLink server;
        std::string body = pattern(MORE_THAN_A_PAIR_HOLDS);
        std::unique_ptr<Filebuf> buf(filebuf_of(body));
        std::string got;
        std::promise<void> sent;
        std::shared_future<void> over = sent.get_future().share();
        if (!c.answer.empty()) server.peer_sends(c.answer);
        if (c.close_after) server.close_peer();
        std::thread peer([&] {
            if (c.stops) {
                // A writer that waits for room has to be let go, or the test would hang.
                if (over.wait_for(std::chrono::seconds(3)) != std::future_status::ready && server.peer >= 0)
                    shutdown(server.peer, SHUT_RDWR);
                return;
            }
            if (std::string(c.name) == "an interim in two reads") {
                got = server.peer_receives(100000);
                server.peer_sends("inue\r\n\r\n");
                got += server.peer_receives(body.size() - got.size());
                return;
            }
            got = server.peer_receives(body.size());
        });
        auto started = std::chrono::steady_clock::now();
        TransferResult result = transfer_send_to_answer(server.socket, buf.get(), 5);
        sent.set_value();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
        peer.join();
        EXPECT_EQ(result.stopped, c.stops);
        EXPECT_EQ(result.complete, !c.stops);
        if (!c.stops) {
            EXPECT_EQ(got.size(), body.size());
            EXPECT_TRUE(got == body);
            // The peer's answers wait, whole, for the reader of the response.
            std::string answer = c.answer == "HTTP/1.1 100 Cont" ? "HTTP/1.1 100 Continue\r\n\r\n" : c.answer;
            std::string kept(answer.size(), '\0');
            EXPECT_EQ(server.socket->Read(&kept[0], int(kept.size()), 1), int(kept.size()));
            EXPECT_EQ(kept, answer);
        }
    }
}

// The relay twin: an interim answer from the destination lets the relay go
// on to the end of the body.
TEST(Transfer, RelayToAnswerGoesOnPastAnInterimAnswer) {
    SocketLink source, destination;
    source.peer_sends(pattern(3000));
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    destination.peer_sends(interim);
    TransferEnds ends = ends_between(source, destination);
    RelayOptions options;
    options.wait_for_destination = true;
    options.stop_at_answer = true;
    TransferResult result = transfer_relay(ends, 3000, options);
    EXPECT_TRUE(result.complete);
    EXPECT_FALSE(result.stopped);
    EXPECT_EQ(destination.peer_receives(3000, 1000), pattern(3000));
    std::string kept(interim.size(), '\0');
    EXPECT_EQ(destination.socket->Read(&kept[0], int(kept.size()), 1), int(kept.size()));
    EXPECT_EQ(kept, interim);
}

// What a peer's bytes say while a body is still going to it.
TEST(Transfer, PeerAnswerSeen) {
    const struct {
        const char* bytes;
        PeerAnswer seen;
    } cases[] = {
        {"", PeerAnswer::NONE},
        {"HTTP/1.1 100 Cont", PeerAnswer::NONE},
        {"HTTP/1.1 100 Continue\r\n", PeerAnswer::NONE},
        {"HTTP/1.1 100 Continue\r\n\r\n", PeerAnswer::NONE},
        {"HTTP/1.1 100 Continue\n\n", PeerAnswer::NONE},
        {"\r\nHTTP/1.1 103 Early Hints\r\nLink: <a>\r\n\r\n", PeerAnswer::NONE},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", PeerAnswer::EARLY_SUCCESS},
        {"HTTP/1.1 204 No Content\r\n", PeerAnswer::EARLY_SUCCESS},
        {"HTTP/1.1 299 Odd\r\n", PeerAnswer::EARLY_SUCCESS},
        {"HTTP/1.1 300 Multiple\r\n", PeerAnswer::FINAL},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 407 Auth\r\n", PeerAnswer::FINAL},
        {"HTTP/1.1 101 Switching Protocols\r\n", PeerAnswer::FINAL},
        {"HTTP/1.1 099 Low\r\n", PeerAnswer::FINAL},
        {"HTTP/1.1 abc\r\n", PeerAnswer::FINAL},
        {"SSH-2.0-x\r\n", PeerAnswer::FINAL},
    };
    for (const auto& c : cases) EXPECT_EQ(peer_answer_seen(c.bytes, strlen(c.bytes)), c.seen) << c.bytes;
}

TEST(Transfer, RelayToAnswerNeverWaitsForADestinationThatStoppedReading) {
    SocketLink source, destination;
    std::thread client([&] {
        std::string body = pattern(MORE_THAN_A_PAIR_HOLDS);
        size_t done = 0;
        while (done < body.size()) {
            ssize_t n = write(source.peer, body.data() + done, body.size() - done);
            if (n <= 0) return;  // the test is over
            done += size_t(n);
        }
    });
    std::promise<void> relayed;
    std::thread parent([&] {
        destination.peer_receives(100000);
        destination.peer_sends(EARLY_ANSWER);
        // A relay that waits for room has to be let go, or the test would hang.
        if (relayed.get_future().wait_for(std::chrono::seconds(3)) != std::future_status::ready)
            shutdown(destination.peer, SHUT_RDWR);
    });
    TransferEnds ends = ends_between(source, destination);
    RelayOptions options;
    options.wait_for_destination = true;
    options.stop_at_answer = true;
    options.holdback = 65536;  // as for any request body: none held back when stopping at the answer
    auto started = std::chrono::steady_clock::now();
    TransferResult result = transfer_relay(ends, int64_t(MORE_THAN_A_PAIR_HOLDS), options);
    relayed.set_value();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    parent.join();
    shutdown(source.socket->fd, SHUT_RDWR);  // the client's write ends
    client.join();
    EXPECT_TRUE(result.stopped);
    EXPECT_FALSE(result.complete);
    EXPECT_LT(result.bytes, MORE_THAN_A_PAIR_HOLDS);
}

// Writes the text to fd until it is through or the fd fails (the test is over).
void write_quietly(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += size_t(n);
    }
}

// Every way a relay of a request body to its server ends says which it
// was: the whole body, the server's answer, its close (seen while the
// client was awaited, or before the next write), a server that takes
// nothing for the timeout, a client that leaves early.
TEST(Transfer, RelayToAnswerSaysHowItEnded) {
    enum class Server { READS_ALL, ANSWERS, CLOSES_AFTER_A_PART, CLOSED, TAKES_NOTHING };
    const struct {
        const char* name;
        Server server;
        size_t client_sends;  // of the body's `length`, before it waits or closes
        bool client_closes;
        size_t length;
        bool complete;
        int stopped;  // -1: either, as the close is seen at the look or in the wait
        TransferEnd end;
    } cases[] = {
        {"the whole body", Server::READS_ALL, 3000, false, 3000, true, false, TransferEnd::NONE},
        {"the server's answer", Server::ANSWERS, 3000, false, 3000, false, true, TransferEnd::ANSWERED},
        {"the server's close while the client is awaited", Server::CLOSES_AFTER_A_PART, 1000, false, 3000, false,
         -1, TransferEnd::OTHER_CLOSED},
        {"the server closed before a byte", Server::CLOSED, 3000, false, 3000, false, true, TransferEnd::OTHER_CLOSED},
        {"a server that takes nothing", Server::TAKES_NOTHING, MORE_THAN_A_PAIR_HOLDS, false, MORE_THAN_A_PAIR_HOLDS,
         false, false, TransferEnd::OTHER_SILENT},
        {"the client's close", Server::READS_ALL, 1000, true, 3000, false, false, TransferEnd::SOURCE_CUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketLink source, destination;
        std::string body = pattern(c.client_sends);
        std::thread client([&] {
            write_quietly(source.peer, body);
            if (c.client_closes) shutdown(source.peer, SHUT_WR);
        });
        if (c.server == Server::ANSWERS) destination.peer_sends(EARLY_ANSWER);
        if (c.server == Server::CLOSED) destination.close_peer();
        std::thread server([&] {
            if (c.server == Server::READS_ALL) destination.peer_receives(c.client_sends);
            if (c.server != Server::CLOSES_AFTER_A_PART) return;
            destination.peer_receives(c.client_sends);
            destination.close_peer();
        });
        TransferEnds ends = ends_between(source, destination);
        ends.timeout = 1;  // what a server that takes nothing is given
        RelayOptions options;
        options.wait_for_destination = true;
        options.stop_at_answer = true;
        auto started = std::chrono::steady_clock::now();
        TransferResult result = transfer_relay(ends, int64_t(c.length), options);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
        server.join();
        shutdown(source.socket->fd, SHUT_RDWR);  // the client's write ends
        client.join();
        EXPECT_EQ(result.complete, c.complete);
        if (c.stopped >= 0) {
            EXPECT_EQ(result.stopped, c.stopped != 0);
        }
        EXPECT_EQ(result.end, c.end);
    }
}

// A send of a held body says how it ended too: the client it goes for
// hanging up, a server taking nothing for the timeout, closing, or no
// longer able to take a write.
TEST(Transfer, SendToAnswerSaysHowItEnded) {
    enum class Way { CLIENT_HANGS_UP, SERVER_TAKES_NOTHING, SERVER_CLOSES, SERVER_STOPS_READING };
    const struct {
        const char* name;
        Way way;
        bool stopped;
        TransferEnd end;
    } cases[] = {
        {"the client hangs up", Way::CLIENT_HANGS_UP, false, TransferEnd::WATCHED_GONE},
        {"the server takes nothing", Way::SERVER_TAKES_NOTHING, false, TransferEnd::OTHER_SILENT},
        {"the server closes", Way::SERVER_CLOSES, true, TransferEnd::OTHER_CLOSED},
        {"the server reads no more", Way::SERVER_STOPS_READING, false, TransferEnd::WRITE_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketLink server, client;
        std::unique_ptr<Filebuf> buf(filebuf_of(pattern(MORE_THAN_A_PAIR_HOLDS)));
        if (c.way == Way::CLIENT_HANGS_UP) client.close_peer();
        if (c.way == Way::SERVER_CLOSES) server.close_peer();
        if (c.way == Way::SERVER_STOPS_READING) shutdown(server.peer, SHUT_RD);
        auto started = std::chrono::steady_clock::now();
        TransferResult result = transfer_send_to_answer(server.socket, buf.get(), 1, client.socket);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
        EXPECT_FALSE(result.complete);
        EXPECT_EQ(result.stopped, c.stopped);
        EXPECT_EQ(result.end, c.end);
    }
}

TEST(Transfer, TunnelStopsAtItsCount) {
    SocketLink client, server;
    client.peer_sends("123456");
    server.peer_sends("abcd");
    EXPECT_EQ(transfer_tunnel(client.socket, server.socket, "192.0.2.7", "server", 10), 10);
    EXPECT_EQ(server.peer_receives(6), "123456");
    EXPECT_EQ(client.peer_receives(4), "abcd");
}

// A tunnel writes what it read at once, mostly small records of a TLS
// exchange: holding them back for the peer's delayed acknowledgement costs
// tens of milliseconds each. An earlier exchange may have switched
// TCP_NODELAY off on either socket.
TEST(Transfer, TunnelSendsWithoutDelay) {
    SocketLink client{SocketLink::Tcp{}}, server{SocketLink::Tcp{}};
    client.socket->NoDelay(false);
    server.socket->NoDelay(false);
    std::thread tunnel([&] { transfer_tunnel(client.socket, server.socket, "192.0.2.7", "server", -1); });
    // Read while the tunnel runs: its end flushes with the delay off anyway.
    for (int round = 0; round < 3; round++) {
        client.peer_sends("123456");
        EXPECT_EQ(server.peer_receives(6), "123456");
        server.peer_sends("abcd");
        EXPECT_EQ(client.peer_receives(4), "abcd");
        EXPECT_TRUE(nodelay(client.socket));
        EXPECT_TRUE(nodelay(server.socket));
    }
    client.close_peer();
    tunnel.join();
}

TEST(Transfer, TunnelRelaysBufferedBytesFirstAndEndsOnClose) {
    SocketLink client, server;
    client.socket->PushFront("early", 5);
    client.peer_sends("late");
    std::string got;
    std::thread origin([&] {
        got = server.peer_receives(9);
        server.close_peer();
    });
    EXPECT_EQ(transfer_tunnel(client.socket, server.socket, "192.0.2.7", "server", -1), 9);
    origin.join();
    EXPECT_EQ(got, "earlylate");
}

}  // namespace
