// The performance log: load counters that the network, pool and cache units
// add to, and its service thread. The counters are kept in memory only; no
// rows go to a file.
#ifndef QUORVANEL_PERFORMANCE_LOG_H
#define QUORVANEL_PERFORMANCE_LOG_H
#include <atomic>
#include <cstdint>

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

    std::atomic<uint64_t> bytes_in{0}, bytes_out{0}, connections_handled{0},
        connections_closed{0}, requests_completed{0}, dns_hit{0}, dns_miss{0}, dns_fail{0},
        new_connection{0}, connection_fail{0}, connection_pool_hit{0},
        connection_pool_size{0}, clients_in_pool{0}, threading_error{0},
        cache_mmaps_created{0}, cache_mmaps_deleted{0};
};

extern PerformanceLog* performance_log;

// Service-thread body: wakes every 2 seconds, forever, and writes nothing.
void* performance_check(void* unused);
// The SIGUSR1 step: with no file written there is nothing to move.
void performance_log_rotate();

#endif
