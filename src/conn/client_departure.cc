// A departed client, told apart from one that sent its next request ahead.
#include "client_departure.h"
#include "connection.h"
#include "log.h"
#include "net_connect.h"
#include "socket.h"

bool client_socket_left(const Socket* client) { return client && (client->closed || net_peer_left(client->fd)); }

// The descriptor is tested ahead of client_socket_left, so a socket with fd -1 counts as hung up
// even while its closed flag is still false.
bool client_hung_up(const Socket* client) { return !client || client->fd < 0 || client_socket_left(client); }

// Either flag alone makes the mask nonzero and the answer false.
bool client_waited_for(unsigned flags) { return !(flags & (CONN_CLIENT_GONE | CONN_PREFETCH)); }

bool server_wait_abandoned(unsigned flags, bool client_hung_up) { return client_waited_for(flags) && client_hung_up; }

void client_departure_mark(CONNECTION_T* connection, const std::string& prefix, const std::string& text) {
    // From here on client_socket_left answers true from the flag, without asking net_peer_left.
    if (connection->client) connection->client->closed = true;
    putlog(LOG_REQUEST, "%s[IP:%s] %s", prefix.c_str(), connection->client_ip ? connection->client_ip : "-",
           text.c_str());
}
