// The registered test for requests to the web interface; set once at
// start-up, before any worker runs, then only read.
#include "interface_test.h"

namespace {
interface_test_fn registered_test = nullptr;
}

void connection_interface_test_set(interface_test_fn test) { registered_test = test; }

int connection_for_interface(CONNECTION_T* connection) {
    return registered_test && connection && registered_test(connection) ? 1 : 0;
}
