// The access check as the processor of stage auth. Until access rules can
// be configured every client gets what the built-in default rule grants.
#include "access.h"
#include "connection.h"
#include "processors.h"
#include "urlcommand.h"

int access_auth(CONNECTION_T* connection, Filebuf* body) {
    (void)body;
    connection->permissions = UINT32_MAX;
    connection->bypass = 0;
    bypass_check(connection);
    return 0;
}

void access_register() {
    processors.Add(access_auth, auth);
}
