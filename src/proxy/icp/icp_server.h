// The ICP server thread: answers other caches' queries with HIT or MISS
// from the object cache's index, as icp_answer decides.
#ifndef QUORVANEL_ICP_SERVER_H
#define QUORVANEL_ICP_SERVER_H
#include "icp_answer.h"

// The server's socket bound to any address at `port`; -1, logged, when that fails.
int icp_server_socket(int port);
// Reads one waiting datagram from the server socket bound at `port` and
// answers it if it should be answered.
void icp_server_datagram(int socket, int port);

// The ICP server thread; returns at once when the ICP port is 0 or the
// socket cannot be bound.
void* icp_thread(void* unused);

#endif
