// A connection's message bodies over local socket pairs: delimiting by
// length, chunks or close, strict chunk framing against hostile sizes, the
// bounded de-chunking read of request bodies, relays and drops, and the
// connection's state after each.
#include "connection_body.h"
#include "connection_link.h"
#include "filebuf.h"
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

namespace {

std::string text_of(const Filebuf* buf) {
    return std::string(buf->data ? buf->data : "", buf->size);
}

bool failed(CONNECTION_T* connection) {
    return (connection->flags & CONN_TRANSFER_FAILED) && connection->keepalive == 0 &&
           connection->server_keepalive == 0;
}

// What is left unread on a socket, waiting at most a moment for it.
std::string leftover(Socket* socket, size_t n) {
    std::string rest(n, '\0');
    int got = socket->Read(&rest[0], int(n), 1);
    rest.resize(got > 0 ? size_t(got) : 0);
    return rest;
}

TEST(ConnectionBody, ChunkedResponseIsReadWholeAndTrailersAreConsumed) {
    ConnectionLink link;
    link.connection->rheader = ConnectionLink::response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    ASSERT_NE(link.connection->rheader, nullptr);
    ConnectionLink::send_all(link.server_peer,
                             "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\nX-More: m\r\n\r\nNEXT");
    std::unique_ptr<Filebuf> body(http_transfer_filebuf(link.connection, SIDE_SERVER));
    EXPECT_EQ(text_of(body.get()), "hello world");
    EXPECT_FALSE(link.connection->flags & CONN_TRANSFER_FAILED);
    EXPECT_EQ(leftover(link.connection->server, 4), "NEXT");
}

TEST(ConnectionBody, ChunkedWinsOverContentLength) {
    ConnectionLink link;
    link.connection->rheader = header_new();
    link.connection->rheader->request_kind = HDR_RESPONSE;
    link.connection->rheader->chunked = 1;
    link.connection->rheader->hdr_flags |= HDR_HAS_LENGTH;
    link.connection->rheader->content_length = 3;
    ConnectionLink::send_all(link.server_peer, "4\r\nabcd\r\n0\r\n\r\n");
    std::unique_ptr<Filebuf> body(http_transfer_filebuf(link.connection, SIDE_SERVER));
    EXPECT_EQ(text_of(body.get()), "abcd");
}

struct HostileCase {
    const char* name;
    const char* stream;   // what the peer sends before closing
    const char* kept;     // body data taken before the fault
};

class HostileChunks : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileChunks, FailCleanly) {
    const HostileCase& c = GetParam();
    ConnectionLink link;
    link.connection->rheader = ConnectionLink::response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string stream = c.stream;
    std::thread origin([&] {
        ConnectionLink::send_all(link.server_peer, stream);
        ConnectionLink::close_end(link.server_peer);
    });
    std::unique_ptr<Filebuf> body(http_transfer_filebuf(link.connection, SIDE_SERVER));
    origin.join();
    EXPECT_TRUE(failed(link.connection)) << c.name;
    EXPECT_EQ(text_of(body.get()), c.kept) << c.name;
}

std::string many_trailers() {
    std::string text = "1\r\nx\r\n0\r\n";
    for (int i = 0; i <= CHUNK_TRAILERS_MAX; i++) text += "X-T: v\r\n";
    return text + "\r\n";
}

const std::string kManyTrailers = many_trailers();

INSTANTIATE_TEST_SUITE_P(
    ConnectionBody, HostileChunks,
    ::testing::Values(HostileCase{"not hex", "zz\r\n", ""}, HostileCase{"negative", "-1\r\n", ""},
                      HostileCase{"overflow", "10000000000000000\r\n", ""},
                      // sizes no buffer can hold are refused before any data is read
                      HostileCase{"huge", "7fffffffffffffff\r\nabc", ""},
                      HostileCase{"beyond 4 GiB", "100000064\r\nabc", ""},
                      HostileCase{"data longer than its size", "5\r\nhelloXX\r\n0\r\n\r\n", "hello"},
                      HostileCase{"no line end after data", "5\r\nhello", "hello"},
                      HostileCase{"no size line end", "5", ""},
                      HostileCase{"no last chunk", "5\r\nhello\r\n", "hello"},
                      HostileCase{"trailers without end", "1\r\nx\r\n0\r\nX-T: v\r\n", "x"},
                      HostileCase{"too many trailers", kManyTrailers.c_str(), "x"},
                      HostileCase{"line without end", "5\r\nhello\r\n0\r\nX-T:", "hello"}));

TEST(ConnectionBody, ChunkedRequestIsBoundedByTheCallersLimit) {
    const char* stream = "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\nGET /next HTTP/1.1\r\n";
    {
        ConnectionLink link;
        link.connection->header = ConnectionLink::request("POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
        link.connection->header->hdr_flags |= HDR_HAS_BODY;
        ConnectionLink::send_all(link.client_peer, stream);
        Filebuf out;
        EXPECT_EQ(http_chunked_read(link.connection, SIDE_CLIENT, &out, 10), BODY_COMPLETE);
        EXPECT_EQ(text_of(&out), "helloworld");
        EXPECT_FALSE(link.connection->header->hdr_flags & HDR_HAS_BODY);
        EXPECT_EQ(link.connection->keepalive, -1);
        // The next request is still there, not taken for body data.
        EXPECT_EQ(leftover(link.connection->client, 4), "GET ");
    }
    {
        ConnectionLink link;
        link.connection->header = ConnectionLink::request("POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
        ConnectionLink::send_all(link.client_peer, stream);
        Filebuf out;
        EXPECT_EQ(http_chunked_read(link.connection, SIDE_CLIENT, &out, 9), BODY_TOO_LARGE);
        EXPECT_EQ(text_of(&out), "hello");
        EXPECT_TRUE(failed(link.connection));
    }
    {
        ConnectionLink link;
        link.connection->header = ConnectionLink::request("POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
        ConnectionLink::send_all(link.client_peer, "3\r\nabc\r\nq\r\n");
        Filebuf out;
        EXPECT_EQ(http_chunked_read(link.connection, SIDE_CLIENT, &out, 100), BODY_MALFORMED);
        ConnectionLink::close_end(link.client_peer);
    }
    {
        ConnectionLink link;
        link.connection->header = ConnectionLink::request("POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
        ConnectionLink::send_all(link.client_peer, "3\r\nab");
        ConnectionLink::close_end(link.client_peer);
        Filebuf out;
        EXPECT_EQ(http_chunked_read(link.connection, SIDE_CLIENT, &out, 100), BODY_INCOMPLETE);
    }
}

TEST(ConnectionBody, ChunkedRequestReadWholeHonoursTheUploadLimit) {
    ConnectionLink link;
    link.connection->header = ConnectionLink::request("POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    link.connection->upload_limit = 3;
    ConnectionLink::send_all(link.client_peer, "5\r\nhello\r\n0\r\n\r\n");
    std::unique_ptr<Filebuf> body(http_transfer_filebuf(link.connection, SIDE_CLIENT));
    EXPECT_EQ(body->size, 0u);
    EXPECT_TRUE(failed(link.connection));
}

TEST(ConnectionBody, RequestWithoutLengthHasNoBody) {
    ConnectionLink link;
    link.connection->header = ConnectionLink::request("POST http://h/ HTTP/1.1\r\n\r\n");
    ConnectionLink::send_all(link.client_peer, "GET /next HTTP/1.1\r\n\r\n");
    std::unique_ptr<Filebuf> body(http_transfer_filebuf(link.connection, SIDE_CLIENT));
    EXPECT_EQ(body->size, 0u);
    EXPECT_EQ(http_transfer(link.connection, SIDE_CLIENT), 0);
    http_transfer_discard(link.connection, SIDE_CLIENT);
    EXPECT_EQ(ConnectionLink::read_now(link.server_peer), "");
    EXPECT_EQ(leftover(link.connection->client, 4), "GET ");
}

TEST(ConnectionBody, RequestBodyByLengthIsReadOnce) {
    ConnectionLink link;
    link.connection->header = ConnectionLink::request("POST http://h/ HTTP/1.1\r\nContent-Length: 4\r\n\r\n");
    ASSERT_TRUE(link.connection->header->hdr_flags & HDR_HAS_BODY);
    ConnectionLink::send_all(link.client_peer, "dataGET ");
    std::unique_ptr<Filebuf> body(http_transfer_filebuf(link.connection, SIDE_CLIENT));
    EXPECT_EQ(text_of(body.get()), "data");
    EXPECT_FALSE(link.connection->header->hdr_flags & HDR_HAS_BODY);
    EXPECT_EQ(leftover(link.connection->client, 4), "GET ");
}

TEST(ConnectionBody, LengthBeyondFourGigabytesIsNotCut) {
    // 2^32 + 100 cut to 32 bits would be a complete 100-byte body.
    ConnectionLink link;
    link.connection->rheader = header_new();
    link.connection->rheader->request_kind = HDR_RESPONSE;
    link.connection->rheader->hdr_flags |= HDR_HAS_LENGTH;
    link.connection->rheader->content_length = (uint64_t(1) << 32) + 100;
    ConnectionLink::send_all(link.server_peer, std::string(100, 'x'));
    ConnectionLink::close_end(link.server_peer);
    EXPECT_EQ(http_transfer(link.connection, SIDE_SERVER), 100);
    EXPECT_TRUE(failed(link.connection));
}

TEST(ConnectionBody, ChunkedRelayIsRechunkedWithoutExtensionsAndTrailers) {
    ConnectionLink link;
    link.connection->rheader = ConnectionLink::response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    ConnectionLink::send_all(link.server_peer, "5;a=b\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n");
    EXPECT_EQ(http_transfer(link.connection, SIDE_SERVER), 11);
    std::string expected = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    EXPECT_EQ(ConnectionLink::read_some(link.client_peer, expected.size()), expected);
    EXPECT_FALSE(link.connection->flags & CONN_TRANSFER_FAILED);
}

TEST(ConnectionBody, ChunkBeyondFourGigabytesIsRelayedUntilTheSourceFails) {
    ConnectionLink link;
    link.connection->rheader = ConnectionLink::response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    ConnectionLink::send_all(link.server_peer, "100000064\r\n" + std::string(100, 'x'));
    ConnectionLink::close_end(link.server_peer);
    EXPECT_EQ(http_transfer(link.connection, SIDE_SERVER), 100);
    EXPECT_TRUE(failed(link.connection));
    EXPECT_EQ(ConnectionLink::read_some(link.client_peer, 111), "100000064\r\n" + std::string(100, 'x'));
}

TEST(ConnectionBody, BrokenChunkedRelayEndsWithoutALastChunk) {
    ConnectionLink link;
    link.connection->rheader = ConnectionLink::response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    ConnectionLink::send_all(link.server_peer, "5\r\nhello\r\nzz\r\n");
    http_transfer(link.connection, SIDE_SERVER);
    EXPECT_TRUE(failed(link.connection));
    // The client sees a truncated chunked body, never a clean end.
    EXPECT_EQ(ConnectionLink::read_some(link.client_peer, 100, 200), "5\r\nhello\r\n");
}

// A chunked request body larger than the buffer: its start is read, the
// rest goes to the server re-chunked after it, within the upload limit.
HEADER* chunked_request() {
    return ConnectionLink::request("POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
}

TEST(ConnectionBody, ChunkedRequestStartIsReadAndTheRestRelayed) {
    ConnectionLink link;
    link.connection->header = chunked_request();
    ConnectionLink::send_all(link.client_peer, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nGET ");
    Filebuf start;
    ChunkedStop stop;
    ASSERT_EQ(http_request_chunked_read_upto(link.connection, &start, 7, stop), BODY_COMPLETE);
    EXPECT_TRUE(stop.stopped);
    EXPECT_EQ(text_of(&start), "hello w");
    // The rest is still the request's, on the wire.
    EXPECT_TRUE(link.connection->header->hdr_flags & HDR_HAS_BODY);
    EXPECT_EQ(link.connection->upload_chunk_left, 4u);
    BodyResult rest = http_request_chunked_relay_rest(link.connection, UINT64_MAX);
    EXPECT_EQ(rest.status, BODY_COMPLETE);
    EXPECT_EQ(rest.bytes, 4u);
    std::string expected = "4\r\norld\r\n0\r\n\r\n";
    EXPECT_EQ(ConnectionLink::read_some(link.server_peer, expected.size()), expected);
    EXPECT_FALSE(link.connection->header->hdr_flags & HDR_HAS_BODY);
    EXPECT_FALSE(link.connection->flags & CONN_TRANSFER_FAILED);
    EXPECT_EQ(leftover(link.connection->client, 4), "GET ");
}

TEST(ConnectionBody, ChunkedRequestThatFitsIsNotStopped) {
    ConnectionLink link;
    link.connection->header = chunked_request();
    ConnectionLink::send_all(link.client_peer, "5\r\nhello\r\n0\r\n\r\n");
    Filebuf start;
    ChunkedStop stop;
    ASSERT_EQ(http_request_chunked_read_upto(link.connection, &start, 5, stop), BODY_COMPLETE);
    EXPECT_FALSE(stop.stopped);
    EXPECT_EQ(text_of(&start), "hello");
    EXPECT_FALSE(link.connection->header->hdr_flags & HDR_HAS_BODY);
    EXPECT_EQ(link.connection->upload_chunk_left, 0u);
}

TEST(ConnectionBody, RelayedChunkedRequestStopsAtTheLimit) {
    struct Case {
        const char* name;
        uint64_t limit;    // data the rest may carry
        uint64_t relayed;  // rest data that went out before the refusal
    } cases[] = {
        {"inside the stopped chunk", 3, 0},
        {"in a later chunk", 6, 4},
    };
    for (const Case& c : cases) {
        ConnectionLink link;
        link.connection->header = chunked_request();
        ConnectionLink::send_all(link.client_peer, "5\r\nhello\r\n6\r\n world\r\n8\r\n too big\r\n0\r\n\r\n");
        Filebuf start;
        ChunkedStop stop;
        ASSERT_EQ(http_request_chunked_read_upto(link.connection, &start, 7, stop), BODY_COMPLETE) << c.name;
        BodyResult rest = http_request_chunked_relay_rest(link.connection, c.limit);
        EXPECT_EQ(rest.status, BODY_TOO_LARGE) << c.name;
        EXPECT_EQ(rest.bytes, c.relayed) << c.name;
        EXPECT_TRUE(failed(link.connection)) << c.name;
        // The server never gets a last chunk that would make the cut body whole.
        std::string sent = ConnectionLink::read_some(link.server_peer, 100, 200);
        EXPECT_EQ(sent.find("0\r\n\r\n"), std::string::npos) << c.name << ": " << sent;
    }
}

// Fills the socket's send path until it takes nothing more: a parent that
// stopped reading (while its authentication helper runs, say).
void fill_send_path(int fd) {
    std::string junk(65536, 'j');
    for (;;) {
        ssize_t n = send(fd, junk.data(), junk.size(), MSG_DONTWAIT);
        if (n <= 0) return;
    }
}

// A parent that stopped reading with its 407 already waiting: the relay of
// the rest of a chunked body ends within a moment of that answer, however
// long the connection's read timeout, its chunk framing included (no write
// of it waits for room the parent will not make).
TEST(ConnectionBody, RelayedChunkedRequestStopsAtAnAnswerBehindAFullBuffer) {
    const int timeouts[] = {0, -1, 5};
    for (int timeout : timeouts) {
        SCOPED_TRACE(timeout);
        ConnectionLink link;
        link.connection->header = chunked_request();
        std::string big(200000, 'b');
        ConnectionLink::send_all(link.client_peer, "5\r\nhello\r\n");
        std::thread client([&] {
            std::string rest = "6\r\n world\r\n30d40\r\n" + big + "\r\n0\r\n\r\n";
            for (size_t done = 0; done < rest.size();) {
                ssize_t n = write(link.client_peer, rest.data() + done, rest.size() - done);
                if (n <= 0) return;  // the test is over
                done += size_t(n);
            }
        });
        Filebuf start;
        ChunkedStop stop;
        ASSERT_EQ(http_request_chunked_read_upto(link.connection, &start, 3, stop), BODY_COMPLETE);
        fill_send_path(link.connection->server->fd);
        ConnectionLink::send_all(link.server_peer, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
        link.connection->timeout = timeout;
        std::promise<void> relayed;
        std::thread parent([&] {
            // A relay that waits for room has to be let go, or the test would hang.
            if (relayed.get_future().wait_for(std::chrono::seconds(3)) != std::future_status::ready)
                shutdown(link.server_peer, SHUT_RDWR);
        });
        auto started = std::chrono::steady_clock::now();
        BodyResult rest = http_request_chunked_relay_rest(link.connection, UINT64_MAX);
        relayed.set_value();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        parent.join();
        shutdown(link.connection->client->fd, SHUT_RDWR);  // the client's write ends
        client.join();
        EXPECT_EQ(rest.status, BODY_STOPPED);
        EXPECT_EQ(link.connection->keepalive, 0);
        EXPECT_EQ(link.connection->server_keepalive, 0);
    }
}

// However the relay of a request body to its server ends short (its
// answer, its close while the client is awaited, a server that takes
// nothing for the timeout, the client's own close), the rest of the body
// is never read as a next request: the client's connection ends with the
// lingering close, and neither connection is kept. A body relayed whole
// leaves both as they were.
TEST(ConnectionBody, RequestRelayThatEndsShortLeavesTheClientsRestToBeDrained) {
    enum class Server { READS_ALL, ANSWERS, CLOSES_AFTER_A_PART, TAKES_NOTHING };
    const size_t large = 8u << 20;  // more than a socket pair holds
    const struct {
        const char* name;
        Server server;
        size_t client_sends;  // of the body's `length`, before it waits or closes
        size_t length;
        bool client_closes;
        bool unread;
        bool failed;
    } cases[] = {
        {"relayed whole", Server::READS_ALL, 3000, 3000, false, false, false},
        {"answered", Server::ANSWERS, 3000, 9000, false, true, false},
        {"the server's close while the client is awaited", Server::CLOSES_AFTER_A_PART, 1000, 9000, false, true,
         true},
        {"a server that takes nothing", Server::TAKES_NOTHING, large, large, false, true, true},
        {"the client's close", Server::READS_ALL, 1000, 9000, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionLink link;
        link.connection->header = ConnectionLink::request(
            "POST http://h/ HTTP/1.1\r\nContent-Length: " + std::to_string(c.length) + "\r\n\r\n");
        link.connection->timeout = 1;  // what a server that takes nothing is given
        if (c.server == Server::ANSWERS)
            ConnectionLink::send_all(link.server_peer, "HTTP/1.1 413 Too Large\r\nConnection: close\r\n\r\n");
        std::string body(c.client_sends, 'b');
        std::thread client([&] {
            for (size_t done = 0; done < body.size();) {
                ssize_t n = write(link.client_peer, body.data() + done, body.size() - done);
                if (n <= 0) return;  // the test is over
                done += size_t(n);
            }
            if (c.client_closes) shutdown(link.client_peer, SHUT_WR);
        });
        std::thread server([&] {
            if (c.server == Server::READS_ALL) ConnectionLink::read_some(link.server_peer, c.client_sends);
            if (c.server != Server::CLOSES_AFTER_A_PART) return;
            ConnectionLink::read_some(link.server_peer, c.client_sends);
            ConnectionLink::close_end(link.server_peer);
        });
        BodyResult relayed = http_request_relay(link.connection);
        server.join();
        shutdown(link.connection->client->fd, SHUT_RDWR);  // the client's write ends
        client.join();
        EXPECT_EQ(relayed.status == BODY_COMPLETE, !c.unread);
        EXPECT_EQ(connection_input_unread(link.connection), c.unread);
        EXPECT_EQ(link.connection->keepalive, c.unread ? 0 : -1);
        EXPECT_EQ(link.connection->server_keepalive, c.unread ? 0 : -1);
        EXPECT_EQ((link.connection->flags & CONN_TRANSFER_FAILED) != 0, c.failed);
        EXPECT_FALSE(link.connection->header->hdr_flags & HDR_HAS_BODY);
    }
}

TEST(ConnectionBody, DroppingAStoppedRequestBodyEndsTheConnection) {
    ConnectionLink link;
    link.connection->keepalive = 1;
    link.connection->header = chunked_request();
    ConnectionLink::send_all(link.client_peer, "5\r\nhello\r\n6\r\n world\r\n");
    Filebuf start;
    ChunkedStop stop;
    ASSERT_EQ(http_request_chunked_read_upto(link.connection, &start, 7, stop), BODY_COMPLETE);
    // Its reading stopped mid-chunk: nothing is read to drop it, and no byte
    // of it can be taken for a next request.
    http_transfer_discard(link.connection, SIDE_CLIENT);
    EXPECT_EQ(link.connection->keepalive, 0);
    EXPECT_FALSE(link.connection->header->hdr_flags & HDR_HAS_BODY);
    EXPECT_EQ(link.connection->upload_chunk_left, 0u);
}

TEST(ConnectionBody, DiscardLeavesTheNextMessage) {
    ConnectionLink link;
    link.connection->rheader = ConnectionLink::response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    ConnectionLink::send_all(link.server_peer, "3\r\nabc\r\n0\r\n\r\nHTTP");
    http_transfer_discard(link.connection, SIDE_SERVER);
    EXPECT_FALSE(link.connection->flags & CONN_TRANSFER_FAILED);
    EXPECT_EQ(leftover(link.connection->server, 4), "HTTP");
}

TEST(ConnectionBody, HeadGetsNoBody) {
    ConnectionLink link;
    Filebuf body;
    body.Add("abc", 3);
    link.connection->flags |= CONN_NO_BODY;
    EXPECT_EQ(http_send_body(link.connection, &body), 0);
    EXPECT_EQ(ConnectionLink::read_now(link.client_peer), "");
    link.connection->flags &= ~CONN_NO_BODY;
    EXPECT_EQ(http_send_body(link.connection, &body), 3);
    EXPECT_EQ(ConnectionLink::read_some(link.client_peer, 3), "abc");
}

}  // namespace
