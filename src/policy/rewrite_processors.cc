// The rewrite section's processors: which text each stage hands over, and
// what each answers so that the stage goes on or buffers the body.
#include "connection.h"
#include "filebuf.h"
#include "interface_test.h"
#include "rewrite.h"

namespace {

// The web interface's own requests and answers are never rewritten.
bool rewrite_skips(CONNECTION_T* connection) { return !rewrite_section || connection_for_interface(connection); }

}  // namespace

int rewrite_reqheader(CONNECTION_T* connection, Filebuf* buffer) {
    if (rewrite_skips(connection)) return 0;
    rewrite_section->rewrite_do(connection, buffer, REWRITE_REQUEST_HEADER);
    return 1;
}

int rewrite_respheader(CONNECTION_T* connection, Filebuf* buffer) {
    if (rewrite_skips(connection)) return 0;
    rewrite_section->rewrite_do(connection, buffer, REWRITE_RESPONSE_HEADER);
    return 1;
}

// Never ends stage reqmod: the scanners after it still see the body.
int rewrite_reqmod(CONNECTION_T* connection, Filebuf* buffer) {
    if (rewrite_skips(connection)) return 0;
    if (buffer && buffer->size > 0) rewrite_section->rewrite_do(connection, buffer, REWRITE_REQUEST_BODY);
    return 0;
}

int rewrite_respmod(CONNECTION_T* connection, Filebuf* buffer) {
    if (rewrite_skips(connection)) return 0;
    rewrite_section->rewrite_do(connection, buffer, REWRITE_RESPONSE_BODY);
    return 1;
}

int rewrite_buffcheck(CONNECTION_T* connection, Filebuf*) {
    if (rewrite_skips(connection)) return 0;
    return rewrite_section->check_match(connection, REWRITE_RESPONSE_BODY);
}
