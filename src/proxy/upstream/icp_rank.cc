// The ICP client's decisions: the dead-time test, the rank of a reply and
// the match of a reply to the query it answers.
#include "icp_rank.h"
#include "forward.h"
#include "icp_packet.h"

// Stateless decisions, taken in order by the exchange: whether to query a peer, which waiting
// query a reply answers, then what its opcode is worth.
IcpPeerTurn icp_peer_turn(time_t dead_since, time_t now) {
    if (dead_since == 0) return IcpPeerTurn::ASK;
    // Marked at 100, a peer is skipped through 129 and revived at 130.
    if (now >= dead_since && now - dead_since < ICP_DEAD_SECONDS) return IcpPeerTurn::SKIP;
    return IcpPeerTurn::REVIVE;
}

uint32_t icp_priority(int icp_mode, uint8_t opcode) {
    if (icp_mode == FORWARD_ICP_SIBLING) return opcode == ICP_OP_HIT ? ICP_PRIORITY_SIBLING_HIT : 0;
    if (icp_mode != FORWARD_ICP_PARENT) return 0;
    if (opcode == ICP_OP_HIT) return ICP_PRIORITY_PARENT_HIT;
    if (opcode == ICP_OP_MISS) return ICP_PRIORITY_PARENT_MISS;
    return 0;
}

IcpMatch icp_reply_match(const std::vector<IcpAsked>& asked, uint32_t request_number, uint32_t address, uint16_t port) {
    IcpMatch match;
    for (size_t i = 0; i < asked.size(); ++i) {
        const IcpAsked& query = asked[i];
        // An answered query no longer waits, so a duplicate reply ends as UNKNOWN_NUMBER.
        if (!query.waiting || query.request_number != request_number) continue;
        if (query.address == address && query.port == port) return {IcpMatchKind::MATCHED, static_cast<int>(i)};
        // Keeps the first mismatch but searches on: a later query may share the number and fit the
        // sender.
        if (match.index < 0) match = {IcpMatchKind::WRONG_SENDER, static_cast<int>(i)};
    }
    return match;
}
