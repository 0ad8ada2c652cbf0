// The ICP client's decisions: dead time, ranks of replies and the match of
// a reply to its query by number and sender.
#include "icp_rank.h"
#include "forward.h"
#include "icp_packet.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>

// Walks both sides of the thirty-second limit: 29 seconds after dead_since the peer is still
// skipped, at exactly 30 it is revived. A dead_since of 0 means the peer is not marked dead, so it
// is asked and not treated as dead for 1000000 seconds.
TEST(IcpRank, DeadPeersWaitThirtySeconds) {
    const time_t now = 1000000;
    struct Case {
        time_t dead_since;
        IcpPeerTurn turn;
    } cases[] = {
        {0, IcpPeerTurn::ASK},
        {now, IcpPeerTurn::SKIP},
        {now - 29, IcpPeerTurn::SKIP},
        {now - 30, IcpPeerTurn::REVIVE},
        {now - 3600, IcpPeerTurn::REVIVE},
        {now + 5, IcpPeerTurn::REVIVE},  // the clock went back
    };
    for (const Case& c : cases) EXPECT_EQ(icp_peer_turn(c.dead_since, now), c.turn) << c.dead_since - now;
}

// A sibling counts only for a hit, while a parent also counts for a miss, at a tenth of its hit's
// priority. The other opcodes listed rank 0, HIT_OBJ included, and so does a hit when the mode is
// FORWARD_ICP_NONE.
TEST(IcpRank, RepliesRankBySiblingOrParent) {
    struct Case {
        int mode;
        uint8_t opcode;
        uint32_t priority;
    } cases[] = {
        {FORWARD_ICP_SIBLING, ICP_OP_HIT, 1000},
        {FORWARD_ICP_SIBLING, ICP_OP_MISS, 0},
        {FORWARD_ICP_PARENT, ICP_OP_HIT, 100},
        {FORWARD_ICP_PARENT, ICP_OP_MISS, 10},
        {FORWARD_ICP_PARENT, ICP_OP_INVALID, 0},
        {FORWARD_ICP_PARENT, ICP_OP_DENIED, 0},
        {FORWARD_ICP_PARENT, ICP_OP_MISS_NOFETCH, 0},
        {FORWARD_ICP_PARENT, ICP_OP_HIT_OBJ, 0},
        {FORWARD_ICP_SIBLING, ICP_OP_ERR, 0},
        {FORWARD_ICP_PARENT, FORWARD_ICP_NO_REPLY, 0},
        {FORWARD_ICP_NONE, ICP_OP_HIT, 0},
    };
    // The opcode is printed by name because a uint8_t would go to the stream as a raw character.
    for (const Case& c : cases)
        EXPECT_EQ(icp_priority(c.mode, c.opcode), c.priority) << c.mode << " " << icp_opcode_name(c.opcode);
}

TEST(IcpRank, ReplyMustComeFromTheAddressAndPortAsked) {
    // inet_addr and htons give network byte order, so queries and replies are compared in the form
    // a sockaddr_in holds.
    uint32_t peer_a = inet_addr("10.0.0.1"), peer_b = inet_addr("10.0.0.2");
    uint16_t icp = htons(3130), other = htons(3131);
    // The leading flag is true while a query still waits for its answer. Positions matter, since
    // the cases expect an index into this list: number 88 stands at 2 and at 4.
    std::vector<IcpAsked> asked = {
        {false, 0, 0, 0},                                                                // a candidate without ICP
        {true, 77, peer_a, icp},   {true, 88, peer_b, icp}, {false, 99, peer_a, other},  // answered already
        {true, 88, peer_a, other},                                                       // the same number by chance
    };
    struct Case {
        const char* what;
        uint32_t number;
        uint32_t address;
        uint16_t port;
        IcpMatchKind kind;
        // WRONG_SENDER still gives the index of the query whose number matched; UNKNOWN_NUMBER
        // gives -1.
        int index;
    } cases[] = {
        {"the peer asked", 77, peer_a, icp, IcpMatchKind::MATCHED, 1},
        {"the right number from another address", 77, peer_b, icp, IcpMatchKind::WRONG_SENDER, 1},
        {"the right number from another port", 77, peer_a, other, IcpMatchKind::WRONG_SENDER, 1},
        {"a shared number goes to the peer that sent it", 88, peer_a, other, IcpMatchKind::MATCHED, 4},
        {"and to the other one", 88, peer_b, icp, IcpMatchKind::MATCHED, 2},
        {"an answered query takes no second answer", 99, peer_a, other, IcpMatchKind::UNKNOWN_NUMBER, -1},
        {"a number nobody used", 5, peer_a, icp, IcpMatchKind::UNKNOWN_NUMBER, -1},
        {"zero matches no candidate left unasked", 0, 0, 0, IcpMatchKind::UNKNOWN_NUMBER, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IcpMatch match = icp_reply_match(asked, c.number, c.address, c.port);
        EXPECT_EQ(match.kind, c.kind);
        EXPECT_EQ(match.index, c.index);
    }
}
