// Stand-ins for the cache's journal and cleaning run until their unit
// exists: objects are not yet recorded for a restart, and memory and store
// limits are not yet enforced by cleaning.
#include "cache.h"

void CacheSection::clean() {}
