// The ICP server's decisions over plain data: who may ask (the access
// rules) and what a datagram gets (queries only, so that no datagram makes
// two caches answer each other), HIT or MISS from a lookup it is given.
#ifndef QUORVANEL_ICP_ANSWER_H
#define QUORVANEL_ICP_ANSWER_H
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

#endif
