// Moving bytes between sockets over local socket pairs: sends to a closed
// peer, chunked sends split at the block size, a relay whose destination
// leaves or answers early, and the two-way tunnel (over loopback TCP where
// the socket options matter).
#include "transfer.h"
#include "filebuf.h"
#include "settings.h"
#include "socket_link.h"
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
        TransferEnds ends;
        ends.source = source.socket;
        ends.other = destination.socket;
        ends.timeout = ends.ctimeout = 5;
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
        TransferEnds ends;
        ends.source = source.socket;
        ends.other = destination.socket;
        ends.timeout = ends.ctimeout = 5;
        RelayOptions options;
        options.wait_for_destination = true;
        options.stop_at_answer = c.stop;
        TransferResult result = transfer_relay(ends, 3000, options);
        EXPECT_EQ(result.complete, !c.stop);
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
