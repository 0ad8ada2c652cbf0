// The activity log: putlog, its level bits, the in-memory buffer of recent
// lines and log rotation (shared with the access logs).
#ifndef QUORVANEL_LOG_H
#define QUORVANEL_LOG_H
#include "shard_lock.h"
#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>

enum LogLevel : int {
    LOG_ADVICE = 0,
    LOG_REQUEST = 1,
    LOG_NETWORK = 2,
    LOG_URLFILTER = 4,
    LOG_HEADER = 8,
    LOG_MIMEFILTER = 16,
    LOG_COOKIEFILTER = 32,
    LOG_REDIRECT = 64,
    LOG_TEMPLATE = 128,
    LOG_KEYWORD = 256,
    LOG_REWRITE = 512,
    LOG_LIMITS = 1024,
    LOG_CACHE = 2048,
    LOG_PREFETCH = 4096,
    LOG_ICP = 8192,
    LOG_FORWARD = 16384,
    LOG_SYNC = 32768,
    LOG_ANTIVIRUS = 65536,
    LOG_EXTERNAL = 131072,
    LOG_ICAP = 262144,
    LOG_DNSBL = 524288,
    LOG_URLBL = 1048576,
    LOG_URLCOMMAND = 2097152,
    LOG_MODULE = 4194304,
    LOG_SECURITY = 8388608,
    LOG_WARNING = 16777216,
    LOG_ERROR = 33554432,
    LOG_PROFILES = 67108864,
    LOG_DEBUG = 134217728,
    LOG_VERIFY = 268435456,
};

// A level bit, its name in the usage text (NULL when it has none) and the
// label putlog writes for it.
struct LOG_LEVEL_NAME {
    int level;
    const char* usage;
    const char* label;
};
extern const LOG_LEVEL_NAME log_level_names[];
extern const int LOG_LEVEL_NAMES;

// Longest line putlog writes, without its line feed.
constexpr int LOG_LINE_MAX = 8191;

void putlog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// True when putlog would drop a debug line of this level, so that callers
// can skip building costly arguments for it.
bool debug_line_dropped(int level);

// The fatal-signal path calls this first: from then on this thread's log
// lines do not wait for log locks, which the crashed code may hold.
void log_emergency_mode();

// Recent lines for the web interface, newest first through `older`.
struct LOGBUFFER_ENTRY {
    LOGBUFFER_ENTRY* older;
    LOGBUFFER_ENTRY* newer;
    char* line;  // owned, without its final line feed
};

struct LOGBUFFER {
    std::shared_mutex lock;  // guards every member below; readers take it shared
    int count = 0;           // lines held
    int capacity = 1000;     // most lines held; 0 stops collecting
    LOGBUFFER_ENTRY* newest = nullptr;
    LOGBUFFER_ENTRY* oldest = nullptr;
    // Lines added while another thread held the lock, newest first through
    // `older`; whoever holds the lock next links them in, so that adding a
    // line never waits for the lock.
    std::atomic<LOGBUFFER_ENTRY*> pending{nullptr};

    LOGBUFFER() = default;
    ~LOGBUFFER();
    LOGBUFFER(const LOGBUFFER&) = delete;
    LOGBUFFER& operator=(const LOGBUFFER&) = delete;
};

// Creates the process's buffer (capacity 1000) and makes putlog fill it.
LOGBUFFER* logbuffer_create();
// Frees a buffer made by logbuffer_create; putlog stops filling it first.
// The daemon keeps its buffer for life; tests make and free their own, and
// free one only while no other thread logs.
void logbuffer_free(LOGBUFFER* buffer);
void logbuffer_add(LOGBUFFER* buffer, const char* line);
// Links in the lines still pending; readers call it before taking the read
// lock, so that they see every line added before.
void logbuffer_settle(LOGBUFFER* buffer);
void logbuffer_resize(LOGBUFFER* buffer, int capacity);
void logbuffer_clear(LOGBUFFER* buffer);

// Open log files: descriptor (-1 while closed) and bytes in the file. Lines
// are written under the shared side of the log's lock, opening and rotation
// hold it alone (see log_file.h). A log's lock is taken alone, and nothing
// logs while holding one.
extern int logfd;
extern std::atomic<uint32_t> logsize;
extern ShardLock logfile_lock;
extern int slogfd;
extern std::atomic<uint32_t> slogsize;
extern ShardLock slogfile_lock;
extern int elogfd;
extern std::atomic<uint32_t> elogsize;
extern ShardLock elogfile_lock;

// What a rotation took from a log: the old file's descriptor, still open,
// and whether the file is kept (and so flushed to disk first).
struct RotatedLog {
    int fd = -1;
    bool kept = false;
};
// Rotates one log; the caller holds its lock alone. Takes *fd (leaving -1),
// then deletes, keeps or queues the file for gzip after PROCESS_OLD_LOGS.
// failed_write: the rotation answers a write that failed, so the file is
// never deleted. The caller hands the result to log_file_release once it
// has let the lock go.
RotatedLog log_file_rotate(const char* path, int* fd, int failed_write);
// Flushes a kept file to disk and closes the descriptor, without the log's
// lock: both can take milliseconds (closing a deleted file frees its
// blocks), and every thread that logs would wait for them.
void log_file_release(const RotatedLog& rotated);
// Rotates the three logs (those open) and drains the compression queue.
// Before the process ends: the activity log's queued lines written, waiting
// at most wait_ms for a writer at work.
void log_drain(int wait_ms);
void logrotate();
// Moves a log to "<dir>/<YYYYmmddHHMMSS>-<name>", with a ".N" suffix when that
// name (or its ".gz") is taken; the new name, or "" when the move failed.
std::string time_stamped_rename(const char* path);
int add_to_ziplist(std::string path);
// Compresses the first queued log to "<path>.gz" (timer callback).
void zip_files(void* unused);

#endif
