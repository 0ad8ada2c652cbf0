// Lines are written under the shared side of the log's lock: an O_APPEND
// write of a whole line is not interleaved with another one, so writers need
// not queue behind each other across the system call. Only opening and
// rotation need the descriptor to themselves.
#include "log_file.h"
#include "log.h"
#include "settings.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>

ssize_t log_write_retrying(int fd, const char* data, size_t length) {
    ssize_t written;
    do {
        written = write(fd, data, length);
    } while (written < 0 && errno == EINTR);
    return written;
}

namespace {

bool size_limit_reached(uint64_t size) { return LOG_SIZE_LIMIT > 0 && size >= (uint64_t)LOG_SIZE_LIMIT; }

// Opens a closed log; the caller holds the lock alone. 0 or the errno.
int open_alone(const LogFile& log) {
    if (*log.fd != -1) return 0;
    int fd = open(log.path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd == -1) return errno;
    off_t end = lseek(fd, 0, SEEK_END);
    uint64_t size = end > 0 ? (uint64_t)end : 0;
    if (size == 0 && log.legend) {
        ssize_t written = log_write_retrying(fd, log.legend, strlen(log.legend));
        if (written > 0) size = (uint64_t)written;
    }
    log.size->store(size > UINT32_MAX ? UINT32_MAX : (uint32_t)size);
    *log.fd = fd;
    log.opens->fetch_add(1);
    return 0;
}

struct Attempt {
    bool open = false;     // the file was open
    bool failed = false;   // the write failed or wrote nothing
    bool full = false;     // the size limit is reached
    unsigned opening = 0;  // which opening of the file was written to
};

// Writes the line to the open log; the caller holds the lock, shared or alone.
Attempt write_line(const LogFile& log, const char* data, size_t length) {
    Attempt attempt;
    attempt.open = true;
    attempt.opening = log.opens->load();
    ssize_t written = log_write_retrying(*log.fd, data, length);
    if (written <= 0) {
        attempt.failed = true;
        return attempt;
    }
    uint64_t after = (uint64_t)log.size->fetch_add((uint32_t)written) + (uint64_t)written;
    attempt.full = size_limit_reached(after);
    return attempt;
}

Attempt write_shared(const LogFile& log, const char* data, size_t length) {
    std::shared_lock<ShardLock> shared(*log.lock);
    if (*log.fd == -1) return Attempt();
    return write_line(log, data, length);
}

// Rotates after a write when it asks for it; the caller holds the lock
// alone. The file may have been rotated and reopened by another writer
// since, which this one must leave alone.
RotatedLog rotate_alone(const LogFile& log, const Attempt& attempt) {
    if (*log.fd == -1) return RotatedLog();
    if (attempt.failed) {
        if (log.opens->load() == attempt.opening) return log_file_rotate(log.path, log.fd, 1);
    } else if (attempt.full && size_limit_reached(log.size->load())) {
        return log_file_rotate(log.path, log.fd, 0);
    }
    return RotatedLog();
}

// Opens the log and writes the line while holding the lock alone.
int append_alone(const LogFile& log, const char* data, size_t length) {
    RotatedLog rotated;
    {
        std::lock_guard<ShardLock> alone(*log.lock);
        if (int error = open_alone(log)) return error;
        rotated = rotate_alone(log, write_line(log, data, length));
    }
    log_file_release(rotated);
    return 0;
}

}  // namespace

int log_file_append(const LogFile& log, const char* data, size_t length) {
    Attempt attempt = write_shared(log, data, length);
    if (!attempt.open) return append_alone(log, data, length);
    if (attempt.failed || attempt.full) {
        RotatedLog rotated;
        {
            std::lock_guard<ShardLock> alone(*log.lock);
            rotated = rotate_alone(log, attempt);
        }
        log_file_release(rotated);
    }
    return 0;
}
