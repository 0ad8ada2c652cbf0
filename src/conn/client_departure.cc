// A departed client, told apart from one that sent its next request ahead.
#include "client_departure.h"
#include "connection.h"
#include "net_connect.h"
#include "socket.h"

bool client_hung_up(const Socket* client) {
    if (!client || client->closed || client->fd < 0) return true;
    return net_peer_left(client->fd);
}

bool server_wait_abandoned(unsigned flags, bool client_hung_up) {
    if (flags & (CONN_CLIENT_GONE | CONN_PREFETCH)) return false;
    return client_hung_up;
}
