// The global record: process-wide caches, pools, timers, statistics and the
// usage counters, created once at start-up and never freed.
#ifndef QUORVANEL_GLOBAL_H
#define QUORVANEL_GLOBAL_H
#include "threads.h"
#include "stats.h"
#include <mutex>
#include <shared_mutex>

struct LOGBUFFER;
struct HASH_TABLE;
struct TIMERS;
class ServerPool;
class ClientPool;
struct PASSWORD_CACHE_TABLE;
struct DN_CACHE_TABLE;

// The usage counters and their mutex head the record (RUSAGE_TOTALS).
struct GLOBAL_T : RUSAGE_TOTALS {
    LOGBUFFER* logbuffer = nullptr;    // recent log lines for the web interface
    HASH_TABLE* dnscache = nullptr;    // guarded by dnscache_lock
    ServerPool* serverpool = nullptr;  // idle server connections
    ClientPool* clientpool = nullptr;  // idle keep-alive client connections
    TIMERS* timers = nullptr;          // repeating timers
    Stats stats;                       // global statistics
    std::mutex dnscache_lock;
    PASSWORD_CACHE_TABLE* password_cache = nullptr;  // guarded by password_cache_lock
    std::shared_mutex password_cache_lock;
    DN_CACHE_TABLE* dn_cache = nullptr;  // guarded by dn_cache_lock
    std::shared_mutex dn_cache_lock;
};

// NULL until the start-up has made it.
extern GLOBAL_T* global;

// Makes the record (counters 0, members empty) unless it exists.
GLOBAL_T* global_create();

// The usage totals of the record, or a stand-in for workers that end before
// the record exists.
RUSAGE_TOTALS* rusage_totals();

#endif
