// Stand-ins for the cache's journal and cleaning run until their unit
// exists: objects are not yet recorded for a restart, and memory and store
// limits are not yet enforced by cleaning.
#include "cache.h"

int CacheSection::journal_add(CACHEMAP* object) {
    (void)object;
    return 1;
}

void CacheSection::clean() {}
