// Marking a worker's slot busy. The copy of the address is made before
// threadlistlock is taken, since nothing allocates or logs under it.
#include "thread_slot.h"
#include "connection.h"
#include "mem.h"
#include "threads.h"
#include <cstdlib>
#include <pthread.h>

bool slot_owned(int slot) {
    return slot >= 0 && threads[slot].state != THREAD_FREE && pthread_equal(threads[slot].tid, pthread_self());
}

namespace {

// slot_mark_busy with slot -1 standing for the caller's own.
void mark_busy(int slot, const CONNECTION_T* connection, time_t started) {
    char* ip = xstrdup(connection->client_ip);
    pthread_mutex_lock(&threadlistlock);
    if (slot == -1) slot = thread_find_locked();
    if (slot_owned(slot)) {
        thread_entry_t& entry = threads[slot];
        entry.state = THREAD_BUSY;
        entry.requests = connection->requests;
        free(entry.ip);
        entry.ip = ip;
        ip = nullptr;
        if (started) entry.started = started;
    }
    pthread_mutex_unlock(&threadlistlock);
    free(ip);
}

}  // namespace

void slot_mark_busy(int slot, const CONNECTION_T* connection, time_t started) {
    if (slot >= 0) mark_busy(slot, connection, started);
}

void slot_mark_own_busy(const CONNECTION_T* connection, time_t started) { mark_busy(-1, connection, started); }
