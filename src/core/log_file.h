// Appending one line to a log file shared by every thread: the activity log
// and the two access logs. Lines go out in one write each, side by side;
// opening the file and rotating it happen alone.
#ifndef QUORVANEL_LOG_FILE_H
#define QUORVANEL_LOG_FILE_H
#include "shard_lock.h"
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// One log's state, referring to its process-wide variables.
struct LogFile {
    const char* path;              // empty: no log
    ShardLock* lock;               // guards *fd: shared to write, alone to open or rotate
    int* fd;                       // -1 while closed
    std::atomic<uint32_t>* size;   // bytes in the file
    std::atomic<unsigned>* opens;  // counts openings, to tell a reopened file from the one written
    const char* legend;            // written first into an empty file; nullptr for none
};

// Writes the line at the end of the log, opening the file first when it is
// closed (mode 0640, created when missing). Rotates the log when the write
// fails or writes nothing, or when LOG_SIZE_LIMIT is positive and the size
// reaches it. Returns 0, or the errno of an open that failed (the line is
// dropped then).
int log_file_append(const LogFile& log, const char* data, size_t length);
// One write(2), started again when a signal interrupts it.
ssize_t log_write_retrying(int fd, const char* data, size_t length);

#endif
