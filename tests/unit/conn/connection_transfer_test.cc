// Transfers over a connection's sockets (local socket pairs): which side is
// written or read, a detached client, and the connection's state after
// short, cut or open-ended bodies in reads and relays.
#include "connection_transfer.h"
#include "connection_link.h"
#include "filebuf.h"
#include "settings.h"
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

std::string pattern(size_t n) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; i++) text[i] = char('a' + i % 26);
    return text;
}

Filebuf* filebuf_of(const std::string& text) {
    Filebuf* buf = new Filebuf();
    buf->Add(text.data(), unsigned(text.size()));
    return buf;
}

std::string text_of(const Filebuf& buf) {
    return std::string(buf.data ? buf.data : "", buf.size);
}

bool failed(CONNECTION_T* connection) {
    return (connection->flags & CONN_TRANSFER_FAILED) && connection->keepalive == 0 &&
           connection->server_keepalive == 0;
}

TEST(ConnectionTransfer, SendToADetachedClientCountsAsSent) {
    ConnectionLink link;
    link.connection->flags |= CONN_CLIENT_GONE;
    std::unique_ptr<Filebuf> buf(filebuf_of("hello"));
    EXPECT_EQ(net_filebuf_send(buf.get(), link.connection, SIDE_CLIENT), 5);
    EXPECT_EQ(net_filebuf_send_chunked_p(buf.get(), link.connection, SIDE_CLIENT), 5);
    EXPECT_EQ(ConnectionLink::read_now(link.client_peer), "");
}

TEST(ConnectionTransfer, SendReachesEitherSide) {
    ConnectionLink link;
    std::unique_ptr<Filebuf> buf(filebuf_of(pattern(70000)));
    std::string got;
    std::thread reader([&] { got = ConnectionLink::read_some(link.client_peer, 70000); });
    EXPECT_EQ(net_filebuf_send(buf.get(), link.connection, SIDE_CLIENT), 70000);
    reader.join();
    EXPECT_EQ(got, pattern(70000));
    EXPECT_EQ(net_filebuf_send(buf.get(), link.connection, SIDE_SERVER), 70000);
    EXPECT_EQ(ConnectionLink::read_some(link.server_peer, 70000), pattern(70000));
}

TEST(ConnectionTransfer, ReadByLengthLeavesTheNextMessage) {
    ConnectionLink link;
    ConnectionLink::send_all(link.client_peer, pattern(1000) + "NEXT");
    Filebuf buf;
    EXPECT_EQ(net_filebuf_read(&buf, link.connection, SIDE_CLIENT, 1000), 1000);
    EXPECT_EQ(text_of(buf), pattern(1000));
    EXPECT_FALSE(link.connection->flags & CONN_TRANSFER_FAILED);
    char rest[8] = {0};
    EXPECT_EQ(link.connection->client->Read(rest, 4, 1), 4);
    EXPECT_STREQ(rest, "NEXT");
}

TEST(ConnectionTransfer, ReadOfAShortBodyFails) {
    ConnectionLink link;
    ConnectionLink::send_all(link.server_peer, pattern(600));
    ConnectionLink::close_end(link.server_peer);
    Filebuf buf;
    EXPECT_EQ(net_filebuf_read(&buf, link.connection, SIDE_SERVER, 1000), 600);
    EXPECT_EQ(buf.size, 600u);
    EXPECT_TRUE(failed(link.connection));
    EXPECT_TRUE(link.connection->server->closed);
}

TEST(ConnectionTransfer, ReadUntilCloseIsNoFailure) {
    ConnectionLink link;
    ConnectionLink::send_all(link.server_peer, pattern(30000));
    ConnectionLink::close_end(link.server_peer);
    Filebuf buf;
    EXPECT_EQ(net_filebuf_read(&buf, link.connection, SIDE_SERVER, -1), 30000);
    EXPECT_EQ(text_of(buf), pattern(30000));
    EXPECT_FALSE(link.connection->flags & CONN_TRANSFER_FAILED);
}

TEST(ConnectionTransfer, ReadCountsBeyondFourGigabytes) {
    // A count cut to 32 bits would ask for 100 bytes and call this complete.
    ConnectionLink link;
    ConnectionLink::send_all(link.server_peer, pattern(100));
    ConnectionLink::close_end(link.server_peer);
    EXPECT_EQ(net_filebuf_read(nullptr, link.connection, SIDE_SERVER, (int64_t(1) << 32) + 100), 100);
    EXPECT_TRUE(failed(link.connection));
}

TEST(ConnectionTransfer, RelayByLength) {
    ConnectionLink link;
    std::string data = pattern(50000);
    std::thread origin([&] { ConnectionLink::send_all(link.server_peer, data + "EXTRA"); });
    std::string got;
    std::thread browser([&] { got = ConnectionLink::read_some(link.client_peer, data.size()); });
    EXPECT_EQ(net_transfer(link.connection, 1, int64_t(data.size())), int64_t(data.size()));
    origin.join();
    browser.join();
    EXPECT_EQ(got, data);
    EXPECT_FALSE(link.connection->flags & CONN_TRANSFER_FAILED);
}

TEST(ConnectionTransfer, RelayOfAShortBodyFails) {
    ConnectionLink link;
    ConnectionLink::send_all(link.server_peer, pattern(600));
    ConnectionLink::close_end(link.server_peer);
    EXPECT_EQ(net_transfer(link.connection, 1, 1000), 600);
    EXPECT_TRUE(failed(link.connection));
    EXPECT_EQ(ConnectionLink::read_some(link.client_peer, 600), pattern(600));
}

// A body delimited by the connection's end: its clean close completes it;
// silence for the read timeout (or a reset) cuts it, which must show as a
// failure so that nothing stores or reuses what may be a fragment.
struct OpenEndedCase {
    const char* name;
    bool relay;        // net_transfer, else net_filebuf_read
    bool peer_closes;  // else the peer goes silent
};

TEST(ConnectionTransfer, OpenEndedBodyEndsWellOnlyByClose) {
    const OpenEndedCase cases[] = {
        {"relay, close", true, true},
        {"relay, silence", true, false},
        {"read, close", false, true},
        {"read, silence", false, false},
    };
    for (const OpenEndedCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionLink link;
        link.connection->timeout = 1;      // the read timeout bounds the silence
        link.connection->ctimeout = 30;    // and not the connect timeout
        ConnectionLink::send_all(link.server_peer, pattern(3000));
        if (c.peer_closes) ConnectionLink::close_end(link.server_peer);
        Filebuf buf;
        std::string relayed;
        if (c.relay) {
            EXPECT_EQ(net_transfer(link.connection, 1, -1), 3000);
            relayed = ConnectionLink::read_some(link.client_peer, 3000);
        } else {
            EXPECT_EQ(net_filebuf_read(&buf, link.connection, SIDE_SERVER, -1), 3000);
            relayed = text_of(buf);
        }
        EXPECT_EQ(relayed, pattern(3000));
        EXPECT_EQ(failed(link.connection), !c.peer_closes);
        if (!c.peer_closes) {
            EXPECT_EQ(link.connection->keepalive, 0);
            EXPECT_EQ(link.connection->server_keepalive, 0);
        }
    }
}

TEST(ConnectionTransfer, OpenEndedBodyWaitsThroughAPause) {
    // A pause shorter than the read timeout is no end of the body.
    ConnectionLink link;
    link.connection->timeout = 5;
    // Streamed media is not held back, so the first part goes out at once.
    link.connection->rheader = ConnectionLink::response("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n\r\n");
    std::thread origin([&] {
        ConnectionLink::send_all(link.server_peer, "first ");
        // The second part goes only once the first has been relayed.
        EXPECT_EQ(ConnectionLink::read_some(link.client_peer, 6), "first ");
        ConnectionLink::send_all(link.server_peer, "second");
        ConnectionLink::close_end(link.server_peer);
    });
    EXPECT_EQ(net_transfer(link.connection, 1, -1), 12);
    origin.join();
    EXPECT_EQ(ConnectionLink::read_some(link.client_peer, 6), "second");
    EXPECT_FALSE(failed(link.connection));
}

TEST(ConnectionTransfer, RelayEndsWhenTheClientLeaves) {
    ConnectionLink link;
    ConnectionLink::close_end(link.client_peer);
    std::thread origin([&] { ConnectionLink::send_all(link.server_peer, pattern(100)); });
    int64_t moved = net_transfer(link.connection, 1, 1000000);
    origin.join();
    EXPECT_LE(moved, 100);
    EXPECT_TRUE(failed(link.connection));
}

}  // namespace
