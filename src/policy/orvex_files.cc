// The category-score files: the hint files and the cache file read into the
// site cache at the first enabled moment, the host feed read once, the
// cache file rewritten when the cache changed, and the thread that does it.
#include "compat.h"
#include "log.h"
#include "orvex.h"
#include "orvex_text.h"
#include "settings.h"
#include "signals.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t DIRECTORY_MAX = 510;
constexpr size_t PATH_MAX_HINT = 511;
constexpr unsigned ENABLE_WAIT_SECONDS = 10;
constexpr unsigned DUMP_SECONDS = 60;
// What records_write gives besides the count it wrote.
constexpr int RECORDS_NONE = -1;
constexpr int RECORDS_FAILED = -2;

struct FileClose {
    void operator()(FILE* file) const { fclose(file); }
};
using File = std::unique_ptr<FILE, FileClose>;

struct DirClose {
    void operator()(DIR* dir) const { closedir(dir); }
};

// The dump period: 60 seconds, or the tests' value.
unsigned dump_seconds() {
    const char* text = getenv("QUORVANEL_ORVEX_DUMP_SECONDS");
    long value = text ? strtol(text, nullptr, 10) : 0;
    return value > 0 && value <= 3600 ? unsigned(value) : DUMP_SECONDS;
}

// A regular file opened for reading; a FIFO or a device named like a hint
// file must not stop the thread.
File regular_file_open(const std::string& path, int& error) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = EINVAL;
        close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* file = fdopen(fd, "r");
    if (!file) {
        error = errno;
        close(fd);
    }
    return File(file);
}

void skipped_lines_log(const char* what, const std::string& path, int skipped) {
    if (skipped > 0)
        putlog(LOG_WARNING | LOG_PROFILES, "Orvex: %s %s: %d lines too long, skipped", what, path.c_str(), skipped);
}

// Locks taken for the dump: waited for in the orderly case, only tried on a
// crashing thread, which may hold any of them itself.
template <class Lock>
bool lock_take(Lock& lock, bool crashing) {
    if (crashing) return lock.try_lock();
    lock.lock();
    return true;
}

}  // namespace

std::string ORVEX_Section::hints_directory_get() {
    std::shared_lock<Section> guard(*this);
    return hints_directory->substr(0, DIRECTORY_MAX);
}

void ORVEX_Section::score_file_read(const std::string& path, FILE* file) {
    int records = 0;
    int skipped = 0;
    std::string line;
    std::string site;
    OrvScores scores;
    for (OrvLine read; (read = orvex_line_read(file, ORVEX_SCORE_LINE_MAX, line)) != OrvLine::END;) {
        if (read == OrvLine::TOO_LONG) {
            skipped++;
            continue;
        }
        if (!orvex_score_line_parse(line, site, scores)) continue;
        update_orv_cache(site, scores);
        records++;
    }
    putlog(LOG_PROFILES | LOG_DEBUG, "Orvex: read from %s, records: %d", path.c_str(), records);
    skipped_lines_log("score file", path, skipped);
}

void ORVEX_Section::orvex_filetocache_insert() {
    if (!is_enabled()) return;
    const std::string directory = hints_directory_get();
    if (directory.empty()) return;
    std::unique_ptr<DIR, DirClose> dir(opendir(directory.c_str()));
    if (!dir) {
        putlog(LOG_ERROR, "Orvex: hints directory: %s, does not exist", directory.c_str());
        return;
    }
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || !orvex_hint_file(name)) continue;
        const std::string path = directory + "/" + name;
        if (path.size() > PATH_MAX_HINT) continue;
        int error = 0;
        File file = regular_file_open(path, error);
        if (!file) {
            putlog(LOG_ERROR, "[system: open_1:%d:%s], in %s, failed to open private cache: %s", error, strerror(error),
                   "orvex_filetocache_insert", path.c_str());
            continue;
        }
        score_file_read(path, file.get());
    }
    const std::string path = directory + "/orvex.cache";
    int error = 0;
    File file = regular_file_open(path, error);
    if (!file) {
        putlog(LOG_PROFILES | LOG_WARNING, "[system: open_2:%d:%s], in %s, failed to open ccs cache: %s", error,
               strerror(error), "orvex_filetocache_insert", path.c_str());
        return;
    }
    score_file_read(path, file.get());
}

int ORVEX_Section::records_write(FILE* file, bool crashing) {
    std::shared_lock<std::shared_mutex> guard(cache_lock, std::defer_lock);
    if (!lock_take(guard, crashing)) return RECORDS_NONE;
    if (!cache || cache->changed <= 0) return RECORDS_NONE;
    const int changed = cache->changed;
    for (const auto& chain : cache->buckets) {
        for (const ORV_CACHE_ENTRY& entry : chain) {
            const std::string record = orvex_score_record(entry.site, entry.scores);
            if (!record.empty() && fwrite(record.data(), 1, record.size(), file) != record.size())
                return RECORDS_FAILED;
        }
    }
    return fflush(file) == 0 ? changed : RECORDS_FAILED;
}

std::string ORVEX_Section::dump_directory(bool crashing) {
    std::shared_lock<Section> guard(*this, std::defer_lock);
    if (!crashing) guard.lock();
    else if (rwlock.try_lock_shared()) guard = std::shared_lock<Section>(*this, std::adopt_lock);
    else return "";
    if (!*enabled_value || hints_directory->empty()) return "";
    std::string directory = hints_directory->substr(0, DIRECTORY_MAX);
    if (create_recursive_directory(directory.c_str()) < 0) {
        putlog(LOG_PROFILES | LOG_WARNING, "orvex: failed to create the hints directory");
        return "";
    }
    return directory;
}

void ORVEX_Section::orvex_dnstofile_insert(bool crashing) {
    std::unique_lock<std::mutex> writer(dump_mutex, std::defer_lock);
    if (!lock_take(writer, crashing)) return;
    const std::string directory = dump_directory(crashing);
    if (directory.empty()) return;
    const std::string path = directory + "/orvex.cache";
    const std::string temporary = path + ".new";
    int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    File file(fd < 0 ? nullptr : fdopen(fd, "w"));
    if (!file) {
        if (fd >= 0) close(fd);
        putlog(LOG_PROFILES | LOG_ERROR, "Orvex: failed to create %s", temporary.c_str());
        return;
    }
    const int written = records_write(file.get(), crashing);
    fsync(fileno(file.get()));
    file.reset();
    // Nothing to write leaves no empty temporary file behind; after a failed
    // write the old cache file stays and the next dump tries again.
    if (written == RECORDS_NONE) unlink(temporary.c_str());
    if (written < 0) return;
    {
        // Sites stored while the records were written count for the next dump.
        std::unique_lock<std::shared_mutex> guard(cache_lock, std::defer_lock);
        if (lock_take(guard, crashing) && cache) cache->changed -= written;
    }
    // Renamed over the old file, so that a crash leaves one of the two whole.
    if (rename(temporary.c_str(), path.c_str()) != 0)
        putlog(LOG_ERROR, "Orvex: failed to move %s -> %s", temporary.c_str(), path.c_str());
}

void get_access_log_url() {
    if (!orvex_section || !orvfeed[0]) return;
    File feed(fopen(orvfeed, "r"));
    if (!feed) {
        int error = errno;
        putlog(LOG_DEBUG | LOG_PROFILES, "[system: open_2:%d:%s], in %s, failed to open orvfeed: %s", error,
               strerror(error), "get_access_log_url", orvfeed);
        return;
    }
    int records = 0;
    int skipped = 0;
    std::string line;
    for (OrvLine read; (read = orvex_line_read(feed.get(), ORVEX_FEED_LINE_MAX, line)) != OrvLine::END;) {
        if (read == OrvLine::TOO_LONG) {
            skipped++;
            continue;
        }
        const std::string host = orvex_feed_host(line);
        if (host.empty()) continue;
        OrvScores scores;
        orvex_section->orv_cache_search(host, scores);
        records++;
    }
    feed.reset();
    // A debug line is written only with another level of its own.
    putlog(LOG_DEBUG | LOG_PROFILES, "Orvex: read from orvfeed:%s, records: %d", orvfeed, records);
    skipped_lines_log("host feed", orvfeed, skipped);
    unlink(orvfeed);
}

void* orvex_cachedump(void*) {
    while (!orvex_section || !orvex_section->is_enabled()) sleep(ENABLE_WAIT_SECONDS);
    orvex_section->orvex_filetocache_insert();
    get_access_log_url();
    const unsigned period = dump_seconds();
    for (;;) {
        if (orvex_section->is_enabled()) orvex_section->orvex_dnstofile_insert();
        sleep(period);
    }
    return nullptr;
}

void orvex_save_at_exit() {
    if (orvex_section) orvex_section->orvex_dnstofile_insert(signals_crashing());
}
