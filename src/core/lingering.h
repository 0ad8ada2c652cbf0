// Lingering closes under way. A lingering close holds its worker and its
// descriptor for seconds; a daemon at its thread or descriptor limit ends
// them, oldest first, rather than turn a new client away.
#ifndef QUORVANEL_LINGERING_H
#define QUORVANEL_LINGERING_H
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

// How long one that needs a thread or a descriptor waits for the lingering
// close it ended to give its own up.
constexpr int LINGERING_GIVE_WAY_MS = 1000;

// One lingering close as the choice of which to end sees it.
struct LingeringEntry {
    std::chrono::steady_clock::time_point began;
    uint64_t serial;  // registration order, for equal times
    bool ending;      // asked to end already
};

// Indices of the entries to end for `count` places: the oldest not asked
// yet, oldest first.
std::vector<size_t> lingering_pick_oldest(const std::vector<LingeringEntry>& entries, size_t count);

// A lingering close of the descriptor while it lives: registered on
// construction; the destructor closes the descriptor and leaves the
// registry. The descriptor is the registry's to close from then on, so
// that ending it never reaches a number already given to another file.
class LingeringClose {
public:
    explicit LingeringClose(int fd);
    ~LingeringClose();
    LingeringClose(const LingeringClose&) = delete;
    LingeringClose& operator=(const LingeringClose&) = delete;

    // Whether the close was ended early to make room.
    bool ended() const;

private:
    uint64_t serial_;
};

// Ends up to `count` of the oldest lingering closes at once: their reads
// end as at the peer's close. Waits up to wait_ms for their descriptors to
// be closed. Result: how many were ended.
size_t lingering_end_oldest(size_t count, int wait_ms);
// Lingering closes under way, those asked to end among them.
size_t lingering_count();

#endif
