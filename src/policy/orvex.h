// Category profiles: per-host category scores from an outside service, kept
// in a cache that is warmed from the host feed file and dumped to disk.
// Minimal for now: the dumper thread body only.
#ifndef QUORVANEL_ORVEX_H
#define QUORVANEL_ORVEX_H

// Service-thread body that never returns: waits in 10-second steps until the
// category feature is enabled, then writes the score cache every 60 seconds.
void* orvex_cachedump(void* unused);

#endif
