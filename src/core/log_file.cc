// Lines are written under the shared side of the log's lock: an O_APPEND
// write of a whole line is not interleaved with another one. Only opening and
// rotation need the descriptor to themselves. A log with a queue is written
// by one thread at a time, which takes the lines of the others with its own:
// appends to one file are serialised by the system anyway (the file position
// and the inode are locked for each write, and a write can wait for the
// file system's journal), and a request thread waiting there stalls every
// other one behind it.
#include "log_file.h"
#include "log.h"
#include "poll_within.h"
#include "settings.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sched.h>
#include <shared_mutex>
#include <string>
#include <time.h>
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
    uint64_t after = 0;
    // A write cut short (a full disk, a signal) is followed by one for the
    // rest, or the end of the line would be lost.
    while (length > 0) {
        ssize_t written = log_write_retrying(*log.fd, data, length);
        if (written <= 0) {
            attempt.failed = true;
            break;
        }
        after = (uint64_t)log.size->fetch_add((uint32_t)written) + (uint64_t)written;
        data += written;
        length -= (size_t)written;
    }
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

int append_now(const LogFile& log, const char* data, size_t length) {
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

}  // namespace

struct LogQueue::Line {
    Line* next;              // in the queue, then in the writer's batch
    Line* mine;              // the making thread's earlier lines
    std::atomic<bool> done;  // the writer is through with it
    size_t length;
    char* text() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

using Line = LogQueue::Line;

void line_free(Line* line) {
    line->~Line();
    ::operator delete(line);
}

// The lines a thread made, freed by that thread once written: a line freed
// by the writer would go back to the allocator of the thread that made it,
// under that allocator's lock, and stall it. A thread that ends waits for
// the writer to be through with its lines.
class OwnLines {
public:
    OwnLines() = default;
    OwnLines(const OwnLines&) = delete;
    OwnLines& operator=(const OwnLines&) = delete;
    ~OwnLines() {
        while (release_written()) sched_yield();
    }

    Line* make(const char* data, size_t length) {
        release_written();
        Line* line = new (::operator new(sizeof(Line) + length)) Line{nullptr, newest, {false}, length};
        memcpy(line->text(), data, length);
        newest = line;
        return line;
    }

private:
    Line* newest = nullptr;

    // Frees the written lines; true while some are still waiting.
    bool release_written() {
        Line** link = &newest;
        while (Line* line = *link) {
            if (line->done.load(std::memory_order_acquire)) {
                *link = line->mine;
                line_free(line);
            } else {
                link = &line->mine;
            }
        }
        return newest != nullptr;
    }
};

thread_local OwnLines own_lines;

void line_push(LogQueue& queue, Line* line) {
    line->next = queue.pending.load();
    while (!queue.pending.compare_exchange_weak(line->next, line)) {}
}

// The queue holds the newest line first; the file gets the oldest first.
Line* lines_oldest_first(Line* newest) {
    Line* oldest = nullptr;
    while (newest) {
        Line* next = newest->next;
        newest->next = oldest;
        oldest = newest;
        newest = next;
    }
    return oldest;
}

// Hands the lines back to their threads; none is touched afterwards.
void lines_done(Line* line) {
    while (line) {
        Line* next = line->next;
        line->done.store(true, std::memory_order_release);
        line = next;
    }
}

// The queue this thread is writing, while it holds a writer's turn.
thread_local const LogQueue* writing_queue = nullptr;

size_t lines_bytes(const Line* line) {
    size_t total = 0;
    for (; line; line = line->next) total += line->length;
    return total;
}

// Writes a batch of `bytes` as one piece (several lines are copied out
// first, so that they go back at once); 0 or the errno of an open that failed.
int append_batch(const LogFile& log, Line* oldest, size_t bytes) {
    if (!oldest->next) {
        int error = append_now(log, oldest->text(), oldest->length);
        lines_done(oldest);
        return error;
    }
    std::string piece;
    piece.reserve(bytes);
    for (Line* line = oldest; line; line = line->next) piece.append(line->text(), line->length);
    lines_done(oldest);
    return append_now(log, piece.data(), piece.size());
}

// Writes what waits while this thread holds the writer's turn. The turn is
// given back before the last look at the queue: a line queued after that
// look finds the turn free and its thread writes it.
int write_waiting(const LogFile& log) {
    LogQueue& queue = *log.queue;
    int error = 0;
    while (!queue.writing.exchange(true)) {
        const LogQueue* outer = writing_queue;
        writing_queue = &queue;
        while (Line* newest = queue.pending.exchange(nullptr)) {
            Line* oldest = lines_oldest_first(newest);
            size_t bytes = lines_bytes(oldest);
            if (int failed = append_batch(log, oldest, bytes)) error = failed;
            queue.bytes.fetch_sub(bytes);
        }
        writing_queue = outer;
        queue.writing.store(false);
        if (!queue.pending.load()) break;
    }
    return error;
}

// Waits while the queue is full and a writer is at work, as the thread
// would have waited for the disk itself. The writer's own lines (a rotation
// logs) never wait for it.
void room_wait(const LogQueue& queue) {
    if (writing_queue == &queue) return;
    while (queue.bytes.load() >= queue.limit && queue.writing.load()) {
        struct timespec pause = {0, 200 * 1000};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace

int log_file_append(const LogFile& log, const char* data, size_t length) {
    if (!log.queue) return append_now(log, data, length);
    room_wait(*log.queue);
    log.queue->bytes.fetch_add(length);
    line_push(*log.queue, own_lines.make(data, length));
    return write_waiting(log);
}

void log_file_drain(const LogFile& log, int wait_ms) {
    if (!log.queue || writing_queue == log.queue) return;
    const LogQueue& queue = *log.queue;
    poll_within(wait_ms, [&] {
        write_waiting(log);
        return !queue.pending.load() && !queue.writing.load();
    });
}

void log_file_write_pending(const LogFile& log) {
    if (!log.queue || *log.fd == -1) return;
    for (Line* line = lines_oldest_first(log.queue->pending.exchange(nullptr)); line; line = line->next)
        log_write_retrying(*log.fd, line->text(), line->length);
}
