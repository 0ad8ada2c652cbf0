// The "Orvex" section: category rules that add and remove profiles by a
// site's category scores, the site cache those scores come from (filled
// from the category service's MX answers, the hint files, the cache file
// and the host feed), and the service thread that keeps the cache file.
#ifndef QUORVANEL_ORVEX_H
#define QUORVANEL_ORVEX_H
#include "orvex_cache.h"
#include "orvex_rule.h"
#include "section.h"
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

struct CONNECTION_T;

class ORVEX_Section : public Section {
public:
    enum Global { ENABLED, HINTS_DIRECTORY };

    // Makes the site cache; registers nothing (the road calls the passes).
    ORVEX_Section();
    // Rebuilds the rules, only while the section is enabled.
    void update() override;
    // The enabled field, read under the section lock.
    bool is_enabled();

    // The site cache. The cache lock is never held with the section lock.
    int orv_cache_create(int size);
    int cache_init();
    // The site's scores from the cache, else from the category service (a
    // found site is stored). False when not found. The service's lookup
    // ends early when the client of watch_fd hangs up.
    bool orv_cache_search(const std::string& site, OrvScores& scores, int watch_fd = -1);
    // Stores a site of a score file unless it is held already.
    void update_orv_cache(const std::string& site, const OrvScores& scores);
    // Drops a site, so that its next search asks the service again.
    void orv_cache_purge(const std::string& site);
    // 1 when the request host's scores were found and copied onto the
    // connection; 0 leaves the connection's scores as they were.
    int store_orvex(CONNECTION_T* connection);
    // Applies the rules: pass 0 only those without profile lists.
    int check_profiles(CONNECTION_T* connection, int pass);

    // The score files: the hint files, then the cache file, into the cache.
    void orvex_filetocache_insert();
    // Writes the cache file when the cache changed since the last write. A
    // crashing thread only tries the locks, and skips the write when one
    // is busy.
    void orvex_dnstofile_insert(bool crashing = false);

private:
    std::vector<ORVEX> rules;  // entry order; guarded by the section lock
    const int* enabled_value;  // global fields, read in place under the section lock
    const std::string* hints_directory;

    std::shared_mutex cache_lock;
    std::unique_ptr<ORV_CACHE_TABLE> cache;  // null when it could not be made; guarded by cache_lock
    // One writer of the cache file at a time: the dump thread, and the exit
    // or a HUP on the signal thread.
    std::mutex dump_mutex;

    std::string hints_directory_get();
    void score_file_read(const std::string& path, FILE* file);
    // The cache file's records, written under the cache lock; the `changed`
    // count read when the write began; -1 when there was nothing to write
    // (or, crashing, the lock was busy), -2 when the write failed.
    int records_write(FILE* file, bool crashing);
    // The hints directory, made when missing; empty when the section is
    // disabled, the directory cannot be made, or (crashing) the lock is busy.
    std::string dump_directory(bool crashing);
};

extern ORVEX_Section* orvex_section;

// The first pass, once per request before its first profile computation,
// and the second, at the end of every profile computation. Always 0.
int orvex_first(CONNECTION_T* connection);
int orvex_second(CONNECTION_T* connection);

// Reads the host feed once, looks every host up, and deletes it.
void get_access_log_url();

// Service-thread body that never returns: waits in 10-second steps until
// the section is enabled, loads the score files and the host feed once,
// then writes the cache file every dump period (60 seconds; the
// environment variable QUORVANEL_ORVEX_DUMP_SECONDS sets another, for
// tests).
void* orvex_cachedump(void* unused);

// The exit's and a HUP's step: writes the cache file when it changed. On
// a crashing thread it takes no lock it would have to wait for, and skips
// the write when one is busy.
void orvex_save_at_exit();

#endif
