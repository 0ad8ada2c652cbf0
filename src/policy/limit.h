// Per-user download, upload, time and request limits: the once-a-second
// timer callback. There are no limit rules, so it has no counters to reset.
// (The header is not called limits.h, which would shadow <limits.h>.)
#ifndef QUORVANEL_LIMIT_H
#define QUORVANEL_LIMIT_H

// Timer callback, every second: resets the counters of the limit rules whose
// time window is no longer current.
void limits_reset(void* unused);

#endif
