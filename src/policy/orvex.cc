// Category profiles. Minimal: the "Orvex" section does not exist yet, so the
// feature is never enabled and the dumper only waits.
#include "orvex.h"
#include <unistd.h>

void* orvex_cachedump(void*) {
    for (;;) sleep(10);
    return nullptr;
}
