// Category profiles: without a category section the feature is never
// enabled, so the dumper only waits.
#include "orvex.h"
#include <unistd.h>

void* orvex_cachedump(void*) {
    for (;;) sleep(10);
    return nullptr;
}
