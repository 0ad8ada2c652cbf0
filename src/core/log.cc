// The activity log: formats every line of the daemon, keeps the recent ones
// in memory for the web interface, writes the log file and rotates logs by
// size or on request, compressing old ones with gzip when asked to.
#include "log.h"
#include "log_file.h"
#include "threads.h"
#include "compat.h"
#include "fatal.h"
#include "settings.h"
#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdio_ext.h>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>


const LOG_LEVEL_NAME log_level_names[] = {
    {LOG_ADVICE, nullptr, "advice: "},
    {LOG_REQUEST, "requests", "request: "},
    {LOG_NETWORK, "network", "network: "},
    {LOG_URLFILTER, "url filtering", "url filter: "},
    {LOG_HEADER, "header filtering", "header: "},
    {LOG_MIMEFILTER, "mime filtering", "mime filter: "},
    {LOG_COOKIEFILTER, "cookie filtering", "cookie filter: "},
    {LOG_REDIRECT, "redirections", "redirect: "},
    {LOG_TEMPLATE, "templates", "template: "},
    {LOG_KEYWORD, "keyword filtering", "keyword filter: "},
    {LOG_REWRITE, "rewriting", "rewriting: "},
    {LOG_LIMITS, "limits", "limits: "},
    {LOG_CACHE, "caching", "cache: "},
    {LOG_PREFETCH, "prefetching", "prefetch: "},
    {LOG_ICP, "ICP", "ICP: "},
    {LOG_FORWARD, "forwarding", "forwarding: "},
    {LOG_SYNC, "config syncronization", "sync: "},
    {LOG_ANTIVIRUS, "antivirus", "antivirus: "},
    {LOG_EXTERNAL, "external parsers", "external: "},
    {LOG_ICAP, "ICAP", "ICAP: "},
    {LOG_DNSBL, "DNS blacklist", "dnsbl: "},
    {LOG_URLBL, "URL blacklist", "URL blacklist: "},
    {LOG_URLCOMMAND, "URL commands", "URL command: "},
    {LOG_MODULE, "modules", "module: "},
    {LOG_SECURITY, "security", "security: "},
    {LOG_WARNING, "warnings", "warn: "},
    {LOG_ERROR, "errors", "error: "},
    {LOG_PROFILES, "profiles", "profiles: "},
    {LOG_DEBUG, "debug", "debug: "},
    {LOG_VERIFY, nullptr, "verify: "},
};
const int LOG_LEVEL_NAMES = sizeof log_level_names / sizeof log_level_names[0];

int logfd = -1;
std::atomic<uint32_t> logsize{0};
ShardLock logfile_lock;
int slogfd = -1;
std::atomic<uint32_t> slogsize{0};
ShardLock slogfile_lock;
int elogfd = -1;
std::atomic<uint32_t> elogsize{0};
ShardLock elogfile_lock;

namespace {

std::atomic<LOGBUFFER*> active_buffer{nullptr};

// Set while this thread asks the thread table for its client id: a failed
// lookup ends in a fatal assertion whose own lines must not ask again.
thread_local bool clientid_lookup_active = false;
// Set on the fatal-signal path of this thread (log_emergency_mode).
thread_local bool emergency = false;

std::mutex ziplist_lock;           // guards zip_list
std::deque<std::string> zip_list;  // rotated logs waiting for gzip, oldest first
// One compression at a time: the timer and logrotate may both drain the queue.
std::mutex zip_run_lock;

const char* level_label(int level) {
    for (const LOG_LEVEL_NAME& row : log_level_names)
        if (row.level == level) return row.label;
    return "";
}

// Time, client id, prefixes and label; returns the characters written.
size_t line_head(int level, char* line, size_t room) {
    // The stamp changes once a second; each thread keeps its last one, so
    // that a busy second does not convert the time (under the C library's
    // time-zone lock) for every line.
    thread_local time_t stamped = (time_t)-1;
    thread_local char stamp[32];
    thread_local size_t stamp_len = 0;
    time_t now = time(nullptr);
    if (now != stamped) {
        struct tm local;
        localtime_r(&now, &local);
        stamp_len = strftime(stamp, sizeof stamp, "%Y %m %d %H:%M:%S", &local);
        stamped = now;
    }
    size_t len = std::min(stamp_len, room - 1);
    memcpy(line, stamp, len);
    line[len] = '\0';

    unsigned clientid = 0;
    if (!clientid_lookup_active) {
        clientid_lookup_active = true;
        clientid = thread_get_clientid();
        clientid_lookup_active = false;
    }
    len += snprintf(line + len, room - len, " [%u] ", clientid);

    static const int prefixed[] = {LOG_DEBUG, LOG_ERROR, LOG_WARNING};
    unsigned rest = (unsigned)level;
    for (int bit : prefixed) {
        if (!(rest & (unsigned)bit)) continue;
        len += snprintf(line + len, room - len, "%s", level_label(bit));
        rest &= ~(unsigned)bit;
    }
    if (rest == 0)
        len += snprintf(line + len, room - len, "%s", level_label(LOG_ADVICE));
    else if ((rest & (rest - 1)) == 0)  // exactly one category bit
        len += snprintf(line + len, room - len, "%s", level_label((int)rest));
    return len;
}

// Whether the foreground copy of each line goes anywhere: run in the
// foreground with its output thrown away (as a supervisor that keeps the log
// files does), the daemon need not pay a system call per line for nothing.
// Standard output is settled before the first line.
bool stdout_kept() {
    static const bool kept = [] {
        struct stat out, null;
        return !(fstat(STDOUT_FILENO, &out) == 0 && S_ISCHR(out.st_mode) && stat("/dev/null", &null) == 0 &&
                 out.st_rdev == null.st_rdev);
    }();
    return kept;
}

// Counts openings of the activity log (see LogFile::opens).
std::atomic<unsigned> logfile_opens{0};

LogQueue logfile_queue;

LogFile activity_log() {
    return LogFile{logfile, &logfile_lock, &logfd, &logsize, &logfile_opens, nullptr, &logfile_queue};
}

void logfile_write(const char* line, size_t length) {
    const LogFile log = activity_log();
    if (!emergency) {
        log_file_append(log, line, length);
    } else if (logfile_lock.try_lock_shared()) {
        // Lines other threads left for a writer go first.
        log_file_write_pending(log);
        if (logfd != -1) log_write_retrying(logfd, line, length);
        logfile_lock.unlock_shared();
    } else if (logfd != -1) {
        // The lock may be held by the code that crashed; the line matters more.
        log_file_write_pending(log);
        log_write_retrying(logfd, line, length);
    }
}

std::string time_stamped_name(const char* path, time_t when) {
    struct tm local;
    localtime_r(&when, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    const char* slash = strrchr(path, '/');
    std::string name;
    if (slash)
        name = std::string(path, slash - path) + "/" + stamp + "-" + (slash + 1);
    else
        name = std::string(stamp) + "-" + path;  // a log named without directory stays in the working directory
    if (name.size() > 254) name.resize(254);
    return name;
}

bool name_taken(const std::string& name) {
    struct stat st;
    return lstat(name.c_str(), &st) == 0 || lstat((name + ".gz").c_str(), &st) == 0;
}

// Renames without replacing an existing file; false when target exists.
bool rename_noreplace(const char* from, const std::string& to, int* error) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EINVAL || errno == ENOSYS) {
        // The file system cannot refuse a replacement; the name was checked free.
        if (rename(from, to.c_str()) == 0) return true;
    }
    *error = errno;
    return false;
}

void buffer_entry_free(LOGBUFFER_ENTRY* entry) {
    free(entry->line);
    delete entry;
}

// Takes the oldest entry out of the list; the caller holds the write lock
// and keeps `count`.
LOGBUFFER_ENTRY* buffer_unlink_oldest(LOGBUFFER* buffer) {
    LOGBUFFER_ENTRY* entry = buffer->oldest;
    buffer->oldest = entry->newer;
    if (buffer->oldest)
        buffer->oldest->older = nullptr;
    else
        buffer->newest = nullptr;
    return entry;
}

// Unlinks the oldest entry; the caller holds the write lock. False when its
// text is missing, which the caller reports after releasing the lock.
bool buffer_drop_oldest(LOGBUFFER* buffer) {
    LOGBUFFER_ENTRY* entry = buffer_unlink_oldest(buffer);
    bool had_text = entry->line != nullptr;
    buffer_entry_free(entry);
    return had_text;
}

// Keeps the `keep` newest entries; the caller holds the write lock.
bool buffer_trim(LOGBUFFER* buffer, int keep) {
    bool sound = true;
    while (buffer->count > keep && buffer->oldest) {
        sound = buffer_drop_oldest(buffer) && sound;
        buffer->count--;
    }
    return sound;
}

// Links the pending lines in as the newest, oldest of them first; the caller
// holds the write lock. Entries pushed out (all of them at capacity 0) are
// chained on *dropped through `newer`, to be freed once the lock is released.
void pending_link(LOGBUFFER* buffer, LOGBUFFER_ENTRY** dropped) {
    LOGBUFFER_ENTRY* taken = buffer->pending.exchange(nullptr, std::memory_order_acquire);
    LOGBUFFER_ENTRY* oldest_first = nullptr;
    while (taken) {
        LOGBUFFER_ENTRY* older = taken->older;
        taken->newer = oldest_first;
        oldest_first = taken;
        taken = older;
    }
    while (oldest_first) {
        LOGBUFFER_ENTRY* entry = oldest_first;
        oldest_first = entry->newer;
        entry->newer = nullptr;
        entry->older = buffer->newest;
        if (buffer->newest) buffer->newest->newer = entry;
        buffer->newest = entry;
        if (!buffer->oldest) buffer->oldest = entry;
        buffer->count++;
        while (buffer->count > buffer->capacity && buffer->oldest) {
            LOGBUFFER_ENTRY* oldest = buffer_unlink_oldest(buffer);
            buffer->count--;
            oldest->newer = *dropped;
            *dropped = oldest;
        }
    }
}

// Frees a chain made by pending_link; false when an entry had no text.
bool entries_free(LOGBUFFER_ENTRY* dropped) {
    bool sound = true;
    while (dropped) {
        LOGBUFFER_ENTRY* next = dropped->newer;
        sound = dropped->line != nullptr && sound;
        buffer_entry_free(dropped);
        dropped = next;
    }
    return sound;
}

// Links the pending lines in unless another thread holds the lock: a writer
// does it itself once it lets go, a reader leaves them to the next line or
// to logbuffer_settle. Every thread logs, so no line waits for the lock.
bool pending_link_while_free(LOGBUFFER* buffer) {
    bool sound = true;
    while (buffer->pending.load(std::memory_order_acquire)) {
        if (!buffer->lock.try_lock()) break;
        LOGBUFFER_ENTRY* dropped = nullptr;
        pending_link(buffer, &dropped);
        buffer->lock.unlock();
        sound = entries_free(dropped) && sound;
    }
    return sound;
}

// Runs `edit` (true when sound) under the write lock once the pending lines
// are linked in; then frees what was pushed out and links in the lines added
// meanwhile. False when an entry had no text.
template <class Edit>
bool buffer_edit(LOGBUFFER* buffer, Edit edit) {
    LOGBUFFER_ENTRY* dropped = nullptr;
    bool sound;
    {
        std::unique_lock<std::shared_mutex> guard(buffer->lock);
        pending_link(buffer, &dropped);
        sound = edit();
    }
    sound = entries_free(dropped) && sound;
    return pending_link_while_free(buffer) && sound;
}

// Compresses the first queued log. True when the path left the queue, false
// when the queue is empty or the path waits for the next attempt.
bool zip_first() {
    std::lock_guard<std::mutex> run(zip_run_lock);
    std::string path;
    {
        std::lock_guard<std::mutex> guard(ziplist_lock);
        if (zip_list.empty()) return false;
        path = zip_list.front();
    }
    auto unqueue = [&path] {
        std::lock_guard<std::mutex> guard(ziplist_lock);
        for (auto it = zip_list.begin(); it != zip_list.end();)
            it = (*it == path) ? zip_list.erase(it) : it + 1;
    };
    const std::string gzname = path + ".gz";

    FILE* in = fopen(path.c_str(), "rb");
    if (!in) {
        int e = errno;
        printf("fopen failed to get infile[%s] pointer", path.c_str());
        fflush(stdout);
        if (e != ENOENT) return false;
        unqueue();  // nothing left to compress; keeping it would stall every later log
        return true;
    }
    gzFile out = gzopen(gzname.c_str(), "wb");
    if (!out) {
        printf("fopen failed to get outfile[%s] pointer", gzname.c_str());
        fflush(stdout);
        fclose(in);
        return false;
    }

    putlog(LOG_DEBUG, "compressing: log file %s", path.c_str());
    char block[256];
    long long sum = 0;
    bool complete = true;
    size_t got;
    while ((got = fread(block, 1, sizeof block, in)) > 0) {
        int put = gzwrite(out, block, (unsigned)got);
        if (put != (int)got) {
            complete = false;
            break;
        }
        sum += put;
    }
    if (ferror(in)) complete = false;
    int read_errno = errno;
    fclose(in);
    if (gzclose(out) != Z_OK) complete = false;
    if (!complete) {
        // Keep the source and retry later; a partial archive is worth nothing.
        unlink(gzname.c_str());
        putlog(LOG_ERROR, "[system: gzwrite:%d:%s], in %s, failed to compress log file %s", read_errno,
               wsa_strerror(read_errno), "zip_files", path.c_str());
        return false;
    }
    putlog(LOG_DEBUG, "generated: compressed log file %s", gzname.c_str());
    if (sum != 0) unlink(path.c_str());
    unqueue();
    return true;
}

}  // namespace

// Debug lines need the debug bit and one more shared bit in the mask.
bool debug_line_dropped(int level) {
    if (!(level & LOG_DEBUG)) return false;
    return !(loglevel & LOG_DEBUG) || !(level & loglevel & ~LOG_DEBUG);
}

void log_emergency_mode() { emergency = true; }

void putlog(int level, const char* format, ...) {
    if (debug_line_dropped(level)) return;

    char line[LOG_LINE_MAX + 2];  // the line, a line feed and the terminator
    const size_t room = LOG_LINE_MAX + 1;
    size_t len = line_head(level, line, room);
    if (len > LOG_LINE_MAX) len = LOG_LINE_MAX;
    va_list ap;
    va_start(ap, format);
    int message = vsnprintf(line + len, room - len, format, ap);
    va_end(ap);
    if (message > 0) len += (size_t)message;
    if (len > LOG_LINE_MAX) len = LOG_LINE_MAX;
    line[len] = 0;

    // On the fatal-signal path the buffer is skipped: the process is leaving
    // and its lock may be held by the code that crashed.
    LOGBUFFER* buffer = active_buffer.load();
    if (buffer && !(level & LOG_DEBUG) && !emergency) logbuffer_add(buffer, line);
    if (len == 0 || line[len - 1] != '\n') {
        line[len++] = '\n';
        line[len] = 0;
    }
    if (level != 0 && !(level & loglevel)) return;

    if (daemonize == 0 && stdout_kept()) {
        // One write of the whole line, without holding the stdio lock
        // across the system call; whatever stdio holds goes first. Only
        // then is that lock taken: every thread logs, nearly always with
        // nothing pending there.
        if (__fpending(stdout) > 0) fflush(stdout);
        log_write_retrying(STDOUT_FILENO, line, len);
    }
    if (logfile[0]) logfile_write(line, len);
}

LOGBUFFER::~LOGBUFFER() {
    LOGBUFFER_ENTRY* waiting = pending.exchange(nullptr);
    while (waiting) {
        LOGBUFFER_ENTRY* older = waiting->older;
        buffer_entry_free(waiting);
        waiting = older;
    }
    while (oldest) buffer_drop_oldest(this);
    count = 0;
}

LOGBUFFER* logbuffer_create() {
    LOGBUFFER* buffer = new (std::nothrow) LOGBUFFER;
    if (!buffer) FATAL_ALLOC("logbuffer_create", (unsigned)sizeof(LOGBUFFER));
    active_buffer.store(buffer);
    return buffer;
}

void logbuffer_free(LOGBUFFER* buffer) {
    LOGBUFFER* active = buffer;
    active_buffer.compare_exchange_strong(active, nullptr);
    delete buffer;
}

void logbuffer_add(LOGBUFFER* buffer, const char* line) {
    LOGBUFFER_ENTRY* entry = new (std::nothrow) LOGBUFFER_ENTRY{nullptr, nullptr, nullptr};
    if (!entry) FATAL_ALLOC("logbuffer_add", (unsigned)sizeof(LOGBUFFER_ENTRY));
    entry->line = strdup(line);
    if (!entry->line) FATAL_ALLOC("logbuffer_add", (unsigned)strlen(line) + 1);
    entry->older = buffer->pending.load(std::memory_order_relaxed);
    while (!buffer->pending.compare_exchange_weak(entry->older, entry, std::memory_order_release,
                                                  std::memory_order_relaxed)) {
    }
    FATAL_ASSERT(pending_link_while_free(buffer), "logbuffer_add");
}

void logbuffer_settle(LOGBUFFER* buffer) {
    FATAL_ASSERT(buffer_edit(buffer, [] { return true; }), "logbuffer_settle");
}

void logbuffer_resize(LOGBUFFER* buffer, int capacity) {
    if (capacity < 0) return;
    bool sound = buffer_edit(buffer, [buffer, capacity] {
        bool trimmed = buffer_trim(buffer, capacity);
        buffer->capacity = capacity;
        return trimmed;
    });
    FATAL_ASSERT(sound, "logbuffer_resize");
}

void logbuffer_clear(LOGBUFFER* buffer) {
    FATAL_ASSERT(buffer_edit(buffer, [buffer] { return buffer_trim(buffer, 0); }), "logbuffer_clear");
}

RotatedLog log_file_rotate(const char* path, int* fd, int failed_write) {
    int action = PROCESS_OLD_LOGS;
    if (failed_write && action == 0) action = 2;
    RotatedLog rotated;
    bool empty = false;
    if (*fd != -1) {
        struct stat st;
        empty = fstat(*fd, &st) == 0 && st.st_size == 0;
        rotated.fd = *fd;
        rotated.kept = action != 0;
        *fd = -1;
    }
    // A write that failed says nothing about the lines already written: keep
    // them, and leave an empty file where it is rather than piling up copies.
    if (failed_write && empty) return rotated;
    if (action == 0) {
        unlink(path);
        return rotated;
    }
    std::string moved = time_stamped_rename(path);
    if (action == 1 && !moved.empty()) add_to_ziplist(moved);
    return rotated;
}

void log_file_release(const RotatedLog& rotated) {
    if (rotated.fd == -1) return;
    if (rotated.kept) fsync(rotated.fd);
    close(rotated.fd);
}

std::string time_stamped_rename(const char* path) {
    const std::string base = time_stamped_name(path, time(nullptr));
    for (unsigned suffix = 0; suffix < 1000; suffix++) {
        std::string name = suffix ? base + "." + std::to_string(suffix) : base;
        if (name_taken(name)) continue;
        int error = 0;
        if (rename_noreplace(path, name, &error)) return name;
        if (error != EEXIST) return "";
    }
    return "";
}

int add_to_ziplist(std::string path) {
    std::lock_guard<std::mutex> guard(ziplist_lock);
    zip_list.push_back(std::move(path));
    return (int)zip_list.size();
}

void zip_files(void*) { zip_first(); }

void log_drain(int wait_ms) {
    if (logfile[0]) log_file_drain(activity_log(), wait_ms);
}

void logrotate() {
    struct {
        ShardLock* lock;
        const char* path;
        int* fd;
    } logs[] = {
        {&logfile_lock, logfile, &logfd},
        {&slogfile_lock, slogfile, &slogfd},
        {&elogfile_lock, elogfile, &elogfd},
    };
    for (auto& log : logs) {
        RotatedLog rotated;
        {
            std::lock_guard<ShardLock> guard(*log.lock);
            if (*log.fd != -1) rotated = log_file_rotate(log.path, log.fd, 0);
        }
        log_file_release(rotated);
    }
    while (zip_first()) {
    }
}
