// PLACEHOLDER until the connection worker loop exists: a worker handed a
// connection closes it at once.
#include "connection.h"
#include "threads.h"

void process_entry(CONNECTION_T* connection) { net_close(connection); }
