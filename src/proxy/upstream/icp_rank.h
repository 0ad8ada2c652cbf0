// The ICP client's decisions over plain data: whether a peer marked dead is
// asked, which query a reply answers (only from the address and port asked)
// and the rank a reply earns.
#ifndef QUORVANEL_ICP_RANK_H
#define QUORVANEL_ICP_RANK_H
#include <cstdint>
#include <ctime>
#include <vector>

// Seconds a peer that left a query unanswered is not asked again.
constexpr time_t ICP_DEAD_SECONDS = 30;

// Ranks of ICP answers: a sibling's hit outranks a parent's, and any parent
// that answered outranks the direct path. Peers without ICP rank 1.
constexpr uint32_t ICP_PRIORITY_SIBLING_HIT = 1000;
constexpr uint32_t ICP_PRIORITY_PARENT_HIT = 100;
constexpr uint32_t ICP_PRIORITY_PARENT_MISS = 10;

enum class IcpPeerTurn {
    ASK,     // alive: ask it
    SKIP,    // marked dead less than ICP_DEAD_SECONDS ago
    REVIVE,  // its dead time is over: clear the mark and ask it
};
// From the peer's dead mark (0: alive) and the time now. A clock that went
// back counts as the dead time passed, so that no peer stays out for good.
IcpPeerTurn icp_peer_turn(time_t dead_since, time_t now);

// The rank of a peer of ICP mode (ForwardIcp) that answered with `opcode`.
uint32_t icp_priority(int icp_mode, uint8_t opcode);

// One query of an exchange as the reply must match it.
struct IcpAsked {
    bool waiting = false;  // sent and not answered yet
    uint32_t request_number = 0;
    uint32_t address = 0;  // the peer's IPv4 address, network order
    uint16_t port = 0;     // the peer's port, network order
};

enum class IcpMatchKind {
    MATCHED,         // `index` is the query answered
    WRONG_SENDER,    // the number of query `index`, from another address or port
    UNKNOWN_NUMBER,  // no waiting query has that number
};
struct IcpMatch {
    IcpMatchKind kind = IcpMatchKind::UNKNOWN_NUMBER;
    int index = -1;
};
// The first waiting query with the reply's number that went to the reply's
// sender. A reply from anyone else is no answer: request numbers travel in
// the clear, so a number alone proves nothing.
IcpMatch icp_reply_match(const std::vector<IcpAsked>& asked, uint32_t request_number, uint32_t address, uint16_t port);

#endif
