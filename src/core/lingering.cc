// The registry of lingering closes: which are under way, the choice of the
// oldest to end, and their ending, which shuts the descriptor so that the
// close's wait for input returns as at the peer's close.
#include "lingering.h"
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Lingering {
    uint64_t serial;
    std::chrono::steady_clock::time_point began;
    int fd;
    bool ending = false;
};

std::mutex registry_lock;
std::condition_variable registry_left;  // a close left the registry
std::vector<Lingering> registry;        // in registration order; guarded by registry_lock
uint64_t next_serial = 1;               // guarded by registry_lock

// The caller holds registry_lock.
std::vector<Lingering>::iterator find(uint64_t serial) {
    return std::find_if(registry.begin(), registry.end(),
                        [serial](const Lingering& item) { return item.serial == serial; });
}

}  // namespace

std::vector<size_t> lingering_pick_oldest(const std::vector<LingeringEntry>& entries, size_t count) {
    std::vector<size_t> waiting;
    for (size_t i = 0; i < entries.size(); i++)
        if (!entries[i].ending) waiting.push_back(i);
    auto older = [&entries](size_t a, size_t b) {
        if (entries[a].began != entries[b].began) return entries[a].began < entries[b].began;
        return entries[a].serial < entries[b].serial;
    };
    size_t taken = std::min(count, waiting.size());
    std::partial_sort(waiting.begin(), waiting.begin() + std::ptrdiff_t(taken), waiting.end(), older);
    waiting.resize(taken);
    return waiting;
}

LingeringClose::LingeringClose(int fd) {
    std::lock_guard<std::mutex> guard(registry_lock);
    serial_ = next_serial++;
    registry.push_back({serial_, std::chrono::steady_clock::now(), fd});
}

LingeringClose::~LingeringClose() {
    std::lock_guard<std::mutex> guard(registry_lock);
    auto item = find(serial_);
    if (item == registry.end()) return;
    // Closed under the lock: an ending never meets the number reused.
    if (item->fd >= 0) close(item->fd);
    registry.erase(item);
    registry_left.notify_all();
}

bool LingeringClose::ended() const {
    std::lock_guard<std::mutex> guard(registry_lock);
    auto item = find(serial_);
    return item != registry.end() && item->ending;
}

size_t lingering_end_oldest(size_t count, int wait_ms) {
    std::unique_lock<std::mutex> lock(registry_lock);
    std::vector<LingeringEntry> entries;
    entries.reserve(registry.size());
    for (const Lingering& item : registry) entries.push_back({item.began, item.serial, item.ending});
    std::vector<uint64_t> ended;
    for (size_t index : lingering_pick_oldest(entries, count)) {
        Lingering& item = registry[index];
        item.ending = true;
        // Both directions: the close's wait for input ends at once.
        shutdown(item.fd, SHUT_RDWR);
        ended.push_back(item.serial);
    }
    if (wait_ms > 0 && !ended.empty()) {
        registry_left.wait_for(lock, std::chrono::milliseconds(wait_ms), [&ended] {
            return std::none_of(ended.begin(), ended.end(),
                                [](uint64_t serial) { return find(serial) != registry.end(); });
        });
    }
    return ended.size();
}

size_t lingering_count() {
    std::lock_guard<std::mutex> guard(registry_lock);
    return registry.size();
}
