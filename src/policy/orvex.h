// Category profiles: the service thread that would dump the per-host
// category-score cache. There is no category section, so the feature is
// never enabled and the thread only waits.
#ifndef QUORVANEL_ORVEX_H
#define QUORVANEL_ORVEX_H

// Service-thread body that never returns: waits in 10-second steps until the
// category feature is enabled, then writes the score cache every 60 seconds.
void* orvex_cachedump(void* unused);

#endif
