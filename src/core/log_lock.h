// The lock of one log file: every writer shares it, since a line goes out in
// one write to a file opened for appending; opening, rotating and closing
// take it alone. Writers wait behind a waiting rotation, so that a steady
// stream of lines cannot hold a rotation off.
#ifndef QUORVANEL_LOG_LOCK_H
#define QUORVANEL_LOG_LOCK_H
#include <pthread.h>

class LogLock {
public:
    LogLock();
    ~LogLock();
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
    pthread_rwlock_t rwlock;
};

#endif
