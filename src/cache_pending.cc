// Stand-in for the cache's journal until its unit exists: objects are not
// yet recorded for a restart.
#include "cache.h"

int CacheSection::journal_add(CACHEMAP* object) {
    (void)object;
    return 1;
}
