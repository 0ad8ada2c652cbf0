// What a worker's slot in the thread table shows of the connection it serves:
// the one place that marks a slot busy with a connection's address and count.
#ifndef QUORVANEL_THREAD_SLOT_H
#define QUORVANEL_THREAD_SLOT_H
#include <ctime>

struct CONNECTION_T;

// Is the slot still the calling thread's? Only a table prepared again under
// a running worker (tests do that) takes it away. The caller holds
// threadlistlock.
bool slot_owned(int slot);
// Marks the slot THREAD_BUSY with the connection's request count and a copy
// of its client address. `started` (when not 0) becomes the slot's start
// time, so a new request restarts the clock and a connection closed unserved
// does not. A slot that is no longer the calling thread's is left alone.
void slot_mark_busy(int slot, const CONNECTION_T* connection, time_t started);
// The same for the calling thread's own slot, looked up under the same hold
// of threadlistlock: every request marks its slot.
void slot_mark_own_busy(const CONNECTION_T* connection, time_t started);

#endif
