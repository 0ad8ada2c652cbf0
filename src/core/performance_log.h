// The performance log: load counters that the network, pool, cache and
// worker units add to, and the comma-separated file its service thread
// appends one row of figures to every 2 seconds.
#ifndef QUORVANEL_PERFORMANCE_LOG_H
#define QUORVANEL_PERFORMANCE_LOG_H
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <sys/time.h>

// The counters are atomics rather than value-and-lock pairs: one 64-bit
// read or addition each, consistent on every machine we build for.
class PerformanceLog {
public:
    PerformanceLog();
    // Counters that add n.
    void set_bytes_in(uint64_t n) { bytes_in += n; }
    void set_bytes_out(uint64_t n) { bytes_out += n; }
    void set_connections_closed(uint64_t n) { connections_closed += n; }
    void set_requests_completed(uint64_t n) { requests_completed += n; }
    void set_dns_hit(uint64_t n) { dns_hit += n; }
    void set_dns_miss(uint64_t n) { dns_miss += n; }
    void set_dns_fail(uint64_t n) { dns_fail += n; }
    void set_new_connection(uint64_t n) { new_connection += n; }
    void set_connection_fail(uint64_t n) { connection_fail += n; }
    void set_connection_pool_hit(uint64_t n) { connection_pool_hit += n; }
    void set_threading_error(uint64_t n) { threading_error += n; }
    void set_cache_mmaps_created(uint64_t n) { cache_mmaps_created += n; }
    void set_cache_mmaps_deleted(uint64_t n) { cache_mmaps_deleted += n; }
    // Records n when it is larger than the value held.
    void set_connections_handled(uint64_t n);
    // Gauges that take n as it is.
    void set_connection_pool_size(uint64_t n) { connection_pool_size = n; }
    void set_clients_in_pool(uint64_t n) { clients_in_pool = n; }

    // One row, beginning with its newline; nothing when the row would
    // exceed the 1023 characters a row may have.
    std::optional<std::string> Build();
    // Builds a row and appends it, opening the file (with its header line
    // when empty) as needed.
    void Write();

    struct timeval start {};
    std::atomic<uint64_t> bytes_in{0}, bytes_out{0}, connections_handled{0}, connections_closed{0},
        requests_completed{0}, dns_hit{0}, dns_miss{0}, dns_fail{0}, new_connection{0}, connection_fail{0},
        connection_pool_hit{0}, connection_pool_size{0}, clients_in_pool{0}, threading_error{0}, cache_mmaps_created{0},
        cache_mmaps_deleted{0};
    // The last figures read; kept when a later read fails. Only the
    // performance-log thread uses them.
    float load_avg[3] = {0, 0, 0};
    unsigned running_processes = 0;
    unsigned total_processes = 0;
    double cpu_times[3] = {0, 0, 0};  // user, system, total

private:
    bool long_row_logged_ = false;
};

extern PerformanceLog* performance_log;

// The header line, written only into an empty file.
extern const char performance_legend[];
// Descriptor of the open file, -1 while closed. Opened, written, renamed and
// closed under plogfile_lock; read alone only to tell whether it is open.
extern std::atomic<int> plogfd;
extern std::mutex plogfile_lock;

// The figures of one row, gathered by Build and formatted by
// performance_row.
constexpr int PERFORMANCE_COUNTERS = 16;
constexpr int PERFORMANCE_ROW_MAX = 1023;
struct PerformanceSample {
    std::string stamp;  // local time, "%Y%m%d%H%M%S"
    uint64_t elapsed = 0;
    // Columns 3 to 6 and 12 to 23 in their order, bytes already in KiB.
    uint64_t counters[PERFORMANCE_COUNTERS] = {};
    uint32_t threads[5] = {};  // free, busy, idle, starting, prefetch
    uint64_t total_memory = 0;
    uint64_t free_memory = 0;
    size_t sizes[6] = {};  // process size, resident, shared, text, data, library (KiB)
    float load[3] = {0, 0, 0};
    unsigned running = 0;
    unsigned total = 0;
    double cpu[3] = {0, 0, 0};
};
// What the previous row printed, for its deltas; zero before the first.
struct PerformancePrevious {
    uint64_t counters[PERFORMANCE_COUNTERS] = {};
    uint32_t threads[5] = {};
    double cpu[3] = {0, 0, 0};
};
// The row of the sample, newline first, with signed deltas against
// `previous`, which then takes the sample's values; nothing (and `previous`
// unchanged) when the row would be longer than PERFORMANCE_ROW_MAX.
std::optional<std::string> performance_row(const PerformanceSample& sample, PerformancePrevious& previous);
// /proc/self/statm's text as the six sizes in KiB (size, resident, shared,
// text, data, library); false when it has fewer than seven numbers.
bool performance_statm_parse(const char* text, long pagesize, size_t sizes[6]);

// Service-thread body: a row every 2 seconds, forever.
void* performance_check(void* unused);
// The SIGUSR1 step: the file moves to a time-stamped name and the next row
// starts a new one. When the move fails the file stays open and appending.
void performance_log_rotate();

#endif
