// Freeing a connection record the proxy made for its own request.
#include "owned_connection.h"
#include "filebuf.h"
#include "header.h"
#include "hstream.h"
#include "socket.h"

// Frees what hangs on the record before the record itself, clearing each pointer so that
// connection_free meets none dangling. A server connection already given to the pool is null here
// and survives.
void OwnedConnectionFree::operator()(CONNECTION_T* connection) const {
    delete connection->htmlstream;
    connection->htmlstream = nullptr;
    delete connection->body;
    connection->body = nullptr;
    delete connection->server;
    connection->server = nullptr;
    http_header_free(connection->rheader);
    connection->rheader = nullptr;
    http_header_free(connection->header);
    connection->header = nullptr;
    connection_free(connection);
}
