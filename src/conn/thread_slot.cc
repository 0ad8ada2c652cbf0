// Marking a worker's slot busy. The copy of the address is made before
// threadlistlock is taken, since nothing allocates or logs under it. A slot
// that is busy already only changes what it shows, under its own lock.
#include "thread_slot.h"
#include "connection.h"
#include "mem.h"
#include "threads.h"
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <utility>

bool slot_owned(int slot) {
    return slot >= 0 && threads[slot].state != THREAD_FREE && pthread_equal(threads[slot].tid, pthread_self());
}

namespace {

// The shown request count, address and start; takes `ip`.
void texts_set(thread_entry_t& entry, const CONNECTION_T* connection, char* ip, time_t started) {
    {
        std::lock_guard<std::mutex> texts(entry.texts_lock);
        entry.requests = connection->requests;
        std::swap(entry.ip, ip);
        if (started) entry.started = started;
    }
    free(ip);
}

// slot_mark_busy with slot -1 standing for the caller's own.
void mark_busy(int slot, const CONNECTION_T* connection, time_t started) {
    char* ip = xstrdup(connection->client_ip);
    // Only the slot's own thread moves it away from busy, so a thread that
    // finds its own slot busy changes what it shows without the table.
    int own = thread_own_slot();
    if (own >= 0 && (slot == -1 || slot == own) && threads[own].state == THREAD_BUSY) {
        texts_set(threads[own], connection, ip, started);
        return;
    }
    pthread_mutex_lock(&threadlistlock);
    if (slot == -1) slot = thread_find_locked();
    if (slot_owned(slot)) {
        threads[slot].state = THREAD_BUSY;
        texts_set(threads[slot], connection, ip, started);
        ip = nullptr;
    }
    pthread_mutex_unlock(&threadlistlock);
    free(ip);
}

}  // namespace

void slot_mark_busy(int slot, const CONNECTION_T* connection, time_t started) {
    if (slot >= 0) mark_busy(slot, connection, started);
}

void slot_mark_own_busy(const CONNECTION_T* connection, time_t started) { mark_busy(-1, connection, started); }
