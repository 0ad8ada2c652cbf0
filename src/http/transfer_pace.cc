// A body's pace across its transfers: the waits for its source, what the
// source's socket counted meanwhile, and the caller's rule over them.
#include "transfer_pace.h"
#include "socket.h"
#include <algorithm>
#include <climits>

namespace {

bool paced(const TransferPace* pace) { return pace && pace->rule; }

}  // namespace

int transfer_pace_wait_ms(TransferPace* pace, const Socket* source) {
    if (!paced(pace)) return -1;
    if (pace->slow) return 0;
    // Whatever the source sent counts, framing and read-ahead too: it is
    // what the client brought, however the body is taken apart.
    if (source) pace->bytes = source->bytes_in;
    TransferPace::Clock::duration left = pace->rule(*pace);
    if (left <= TransferPace::Clock::duration::zero()) {
        pace->slow = true;
        return 0;
    }
    // Rounded up, so that a wait never ends short of the moment to judge.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return int(std::clamp<int64_t>(ms, 1, INT_MAX));
}

void transfer_pace_waited(TransferPace* pace, TransferPace::Clock::time_point since) {
    if (paced(pace)) pace->waited += TransferPace::Clock::now() - since;
}
