// Limits: without limit rules there are no counters to reset.
#include "limit.h"

void limits_reset(void*) {}
