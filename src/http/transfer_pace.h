// The pace a source must keep while a body is read from it (a request body
// from its client): what it brought and the time spent waiting for it,
// kept across every transfer of the one body, and judged by a rule its
// caller gives. Time spent on the other side (a server slow to take what
// was read) is no wait for the source and is not counted.
#ifndef QUORVANEL_TRANSFER_PACE_H
#define QUORVANEL_TRANSFER_PACE_H
#include <chrono>
#include <cstdint>

class Socket;

struct TransferPace {
    using Clock = std::chrono::steady_clock;
    uint64_t bytes = 0;              // what the source had brought (its socket's count) when last judged
    Clock::duration waited{};        // spent waiting for the source
    bool measuring = false;          // the grace is over: windows are measured
    uint64_t window_bytes = 0;       // `bytes` when the window being measured began
    Clock::duration window_start{};  // `waited` then
    // A window brought too little: every transfer of the body ends at once
    // from then on, until the caller that chose to go on clears it.
    bool slow = false;
    // The rule (null: the source keeps no pace): moves the pace on to the
    // window it is measured in, and answers how long the source may still
    // be waited for before it is judged again; zero or less when the window
    // just ended brought too little.
    Clock::duration (*rule)(TransferPace& pace) = nullptr;
};

// How long a wait for the source may last before its pace is judged again,
// in milliseconds, at least 1: -1 when it keeps no pace (pace null or
// without a rule), 0 once it has fallen below it (pace->slow is then set).
int transfer_pace_wait_ms(TransferPace* pace, const Socket* source);
// Counts the time since `since` as spent waiting for the source.
void transfer_pace_waited(TransferPace* pace, TransferPace::Clock::time_point since);

#endif
