// A writer-preferring read/write lock for the log files.
#include "log_lock.h"

LogLock::LogLock() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    // glibc treats plain PREFER_WRITER_NP like reader preference, so only this kind makes new
    // readers queue behind a waiting writer. A thread already holding the shared side must
    // therefore not take it again: it could deadlock.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rwlock, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

LogLock::~LogLock() { pthread_rwlock_destroy(&rwlock); }

void LogLock::lock() { pthread_rwlock_wrlock(&rwlock); }
// Any nonzero result, such as EBUSY, becomes false.
bool LogLock::try_lock() { return pthread_rwlock_trywrlock(&rwlock) == 0; }
void LogLock::unlock() { pthread_rwlock_unlock(&rwlock); }
void LogLock::lock_shared() { pthread_rwlock_rdlock(&rwlock); }
bool LogLock::try_lock_shared() { return pthread_rwlock_tryrdlock(&rwlock) == 0; }
void LogLock::unlock_shared() { pthread_rwlock_unlock(&rwlock); }
