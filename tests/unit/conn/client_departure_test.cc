// When a wait on a server (FTP, ICAP) is given up for the client's sake.
#include "client_departure.h"
#include "connection.h"
#include "connection_link.h"
#include "log_capture.h"
#include "socket_link.h"
#include <gtest/gtest.h>

namespace {

// In each row the expected abandonment equals hung_up and waited_for together. client_waited_for
// sees only the flags: CONN_PREFETCH alone is enough to say no, while CONN_BUFFERED with
// CONN_STORING still counts as waited for until CONN_CLIENT_GONE joins them.
TEST(ClientDeparture, WaitIsAbandonedOnlyForAClientThatHungUpAndIsWaitedFor) {
    const struct {
        const char* what;
        unsigned flags;
        bool hung_up;
        bool waited_for;
        bool abandoned;
    } cases[] = {
        {"client there", 0, false, true, false},
        {"client hung up", 0, true, true, true},
        {"client hung up while the body is buffered", CONN_BUFFERED | CONN_STORING, true, true, true},
        {"prefetch, nobody to hang up", CONN_CLIENT_GONE | CONN_PREFETCH, true, false, false},
        {"prefetch flag alone", CONN_PREFETCH, true, false, false},
        {"buffered download let go on purpose", CONN_BUFFERED | CONN_STORING | CONN_CLIENT_GONE, true, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client_waited_for(c.flags), c.waited_for) << c.what;
        EXPECT_EQ(server_wait_abandoned(c.flags, c.hung_up), c.abandoned) << c.what;
    }
}

TEST(ClientDeparture, ABrokenOrClosedClientHasLeftOneThatSentAheadHasNot) {
    // The two checks differ on a null socket: there is nobody to wait for, yet no socket that
    // could be said to have left.
    EXPECT_TRUE(client_hung_up(nullptr));
    EXPECT_FALSE(client_socket_left(nullptr));
    SocketLink link;
    EXPECT_FALSE(client_hung_up(link.socket));
    EXPECT_FALSE(client_socket_left(link.socket));
    // Unread input from a peer that is still open, such as a next request sent early, must not be
    // mistaken for the end of the stream.
    link.peer_sends("GET /next HTTP/1.1\r\n");
    EXPECT_FALSE(client_hung_up(link.socket));
    EXPECT_FALSE(client_socket_left(link.socket));
    // The test itself never reads the request line sent above, so the close has to be noticed even
    // with input sent ahead of it.
    link.close_peer();
    EXPECT_TRUE(client_hung_up(link.socket));
    EXPECT_TRUE(client_socket_left(link.socket));
    SocketLink marked;
    // Nothing closes this link's peer, so the flag alone has to decide both answers.
    marked.socket->closed = true;
    EXPECT_TRUE(client_hung_up(marked.socket));
    EXPECT_TRUE(client_socket_left(marked.socket));
    // A socket without a descriptor: gone for a wait on a server, but it
    // says nothing of its own about leaving.
    Socket detached(-1);
    EXPECT_TRUE(client_hung_up(&detached));
    EXPECT_FALSE(client_socket_left(&detached));
}

TEST(ClientDeparture, AGoneClientIsMarkedClosedAndLoggedWithTheCallersWords) {
    LogCapture log;
    ConnectionLink link(false);
    client_departure_mark(link.connection, "ftp: ", "client gone, server reply abandoned");
    EXPECT_TRUE(link.connection->client->closed);
    EXPECT_TRUE(log.has("ftp: [IP:192.0.2.7] client gone, server reply abandoned")) << log.all();
    // Without a socket or an address there is still the line.
    delete link.connection->client;
    // Nulled after the delete, so that neither the call below nor the link's own cleanup meets a
    // dangling pointer.
    link.connection->client = nullptr;
    free(link.connection->client_ip);
    link.connection->client_ip = nullptr;
    client_departure_mark(link.connection, "", "client left before example.test/ was forwarded");
    // A missing address is logged as a dash.
    EXPECT_TRUE(log.has("request: [IP:-] client left before example.test/ was forwarded")) << log.all();
}

}  // namespace
