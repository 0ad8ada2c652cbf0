// The registered test for requests to the web interface, asked by the
// filters that skip them.
#include "interface_check.h"

namespace {
// Written once at start-up, before the first connection.
interface_check_fn registered = nullptr;
}  // namespace

void interface_check_register(interface_check_fn check) { registered = check; }

int interface_check(CONNECTION_T* connection) { return registered && connection && registered(connection) ? 1 : 0; }
