// Appending one line to a log file shared by every thread: the activity log
// and the two access logs. A log with a queue has one writer at a time:
// whichever thread finds none at work writes every waiting line, its own and
// those queued meanwhile, in one system call; the others leave their line
// and go on, so no request waits for another's write. Opening the file and
// rotating it happen alone.
#ifndef QUORVANEL_LOG_FILE_H
#define QUORVANEL_LOG_FILE_H
#include "shard_lock.h"
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Lines waiting for a log's writer.
struct LogQueue {
    struct Line;
    std::atomic<Line*> pending{nullptr};  // newest first
    std::atomic<bool> writing{false};     // a thread is writing the pending lines
    std::atomic<size_t> bytes{0};         // queued or being written
    // Past this many bytes a thread waits for the writer before queueing
    // its line: a writer held up by a stalled disk must not let the queue
    // grow without end.
    size_t limit = 4u << 20;
};

// One log's state, referring to its process-wide variables.
struct LogFile {
    const char* path;              // empty: no log
    ShardLock* lock;               // guards *fd: shared to write, alone to open or rotate
    int* fd;                       // -1 while closed
    std::atomic<uint32_t>* size;   // bytes in the file
    std::atomic<unsigned>* opens;  // counts openings, to tell a reopened file from the one written
    const char* legend;            // written first into an empty file; nullptr for none
    LogQueue* queue = nullptr;     // nullptr: every line written by its own thread
};

// Writes the line at the end of the log, opening the file first when it is
// closed (mode 0640, created when missing). Rotates the log when the write
// fails or writes nothing, or when LOG_SIZE_LIMIT is positive and the size
// reaches it. Returns 0, or the errno of an open that failed (the line is
// dropped then); with a queue the thread that wrote the lines gets it.
int log_file_append(const LogFile& log, const char* data, size_t length);
// On the fatal-signal path: writes the lines still waiting in the queue,
// without the lock or the writer's turn (either may belong to the code that
// crashed). The lines are not freed.
void log_file_write_pending(const LogFile& log);
// Before the process ends: waits (at most `wait_ms`) until the queue's lines
// are written, writing them itself when no writer is at work.
void log_file_drain(const LogFile& log, int wait_ms);
// One write(2), started again when a signal interrupts it.
ssize_t log_write_retrying(int fd, const char* data, size_t length);

#endif
