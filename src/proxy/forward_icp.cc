// Ranking of ICP peers for a request. Until the ICP client exists no peer is
// asked, so the ranking is that of an exchange in which no peer answered,
// without holding any peer to blame for it.
#include "forward.h"

void ForwardSection::peer_select_icp(CONNECTION_T* connection, std::vector<proxy_candidate>& candidates) {
    (void)connection;
    for (proxy_candidate& candidate : candidates) {
        if (candidate.forward->icp == FORWARD_ICP_NONE) continue;
        candidate.reply[0] = FORWARD_ICP_NO_REPLY;
        candidate.priority = 0;
    }
}
