// When a wait on a server (FTP, ICAP) is given up for the client's sake.
#include "client_departure.h"
#include "connection.h"
#include "socket_link.h"
#include <gtest/gtest.h>

namespace {

TEST(ClientDeparture, WaitIsAbandonedOnlyForAClientThatHungUpAndIsWaitedFor) {
    const struct {
        const char* what;
        unsigned flags;
        bool hung_up;
        bool abandoned;
    } cases[] = {
        {"client there", 0, false, false},
        {"client hung up", 0, true, true},
        {"client hung up while the body is buffered", CONN_BUFFERED | CONN_STORING, true, true},
        {"prefetch, nobody to hang up", CONN_CLIENT_GONE | CONN_PREFETCH, true, false},
        {"prefetch flag alone", CONN_PREFETCH, true, false},
        {"buffered download let go on purpose", CONN_BUFFERED | CONN_STORING | CONN_CLIENT_GONE, true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(server_wait_abandoned(c.flags, c.hung_up), c.abandoned) << c.what;
}

TEST(ClientDeparture, ABrokenOrClosedClientHasLeftOneThatSentAheadHasNot) {
    EXPECT_TRUE(client_hung_up(nullptr));
    SocketLink link;
    EXPECT_FALSE(client_hung_up(link.socket));
    link.peer_sends("GET /next HTTP/1.1\r\n");
    EXPECT_FALSE(client_hung_up(link.socket));
    link.close_peer();
    EXPECT_TRUE(client_hung_up(link.socket));
    SocketLink marked;
    marked.socket->closed = true;
    EXPECT_TRUE(client_hung_up(marked.socket));
}

}  // namespace
