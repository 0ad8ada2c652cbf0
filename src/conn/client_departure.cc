// A departed client, told apart from one that sent its next request ahead.
#include "client_departure.h"
#include "connection.h"
#include "socket.h"
#include <cerrno>
#include <poll.h>

bool client_hung_up(const Socket* client) {
    if (!client || client->closed || client->fd < 0) return true;
    struct pollfd pfd = {client->fd, POLLRDHUP, 0};
    int ready;
    do {
        ready = poll(&pfd, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

bool server_wait_abandoned(unsigned flags, bool client_hung_up) {
    if (flags & (CONN_CLIENT_GONE | CONN_PREFETCH)) return false;
    return client_hung_up;
}
