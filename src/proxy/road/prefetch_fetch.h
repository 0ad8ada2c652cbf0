// One prefetch fetch: a queued URL run through the road for the client that
// queued it; the prefetch workers call it.
#ifndef QUORVANEL_PREFETCH_FETCH_H
#define QUORVANEL_PREFETCH_FETCH_H

struct PREFETCH_QUEUE;

// Fetches one queued URL into the cache: 1 after a fetch (refused or not),
// 0 when the URL was cached already.
int protocol_prefetch(PREFETCH_QUEUE* node);

#endif
