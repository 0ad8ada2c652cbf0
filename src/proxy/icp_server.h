// The ICP server: answers other caches' queries with HIT or MISS from the
// object cache's index, only to senders the access rules admit and only
// for queries, so that no datagram makes two caches answer each other.
#ifndef QUORVANEL_ICP_SERVER_H
#define QUORVANEL_ICP_SERVER_H
#include "access_rules.h"
#include "icp_packet.h"
#include <functional>
#include <string>

// What the server does with one datagram from an admitted sender.
struct IcpAnswer {
    bool send = false;  // false: the datagram gets no answer
    icp_packet packet;  // the answer when send is true
    int level = 0;      // the log line's levels
    std::string line;   // the log line
};

// The answer to one datagram: non-queries none; a malformed query the bare
// header with opcode 0; a query HIT or MISS as `cached` (given the URL in
// the cache's key form) says. Version, number, options, option data and
// sender address are echoed.
IcpAnswer icp_server_answer(const icp_packet& datagram, const std::function<bool(const char* key)>& cached);

// Whether the access rules admit a datagram from `address` arriving on the
// ICP port: a rule must decide for it without credentials, which a datagram
// cannot carry.
bool icp_access_admits(int policy, const AccessList& allow, const AccessList& deny, const Access& default_rule,
                       const std::string& address, int icp_port);

// The server's socket bound to any address at `port`; -1, logged, when that fails.
int icp_server_socket(int port);
// Reads one waiting datagram from the server socket bound at `port` and
// answers it if it should be answered.
void icp_server_datagram(int socket, int port);

// The ICP server thread; returns at once when the ICP port is 0 or the
// socket cannot be bound.
void* icp_thread(void* unused);

#endif
