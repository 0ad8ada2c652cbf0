// Per-user download, upload, time and request limits. Minimal for now: the
// timer callback only, since no limit rules exist yet. (The header is not
// called limits.h, which would shadow the system's <limits.h>.)
#ifndef QUORVANEL_LIMIT_H
#define QUORVANEL_LIMIT_H

// Timer callback, every second: resets the counters of the limit rules whose
// time window is no longer current.
void limits_reset(void* unused);

#endif
