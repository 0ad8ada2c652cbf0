// PLACEHOLDERS so the thread table links before the units it calls exist.
// Each definition below moves to its owner, and this file is deleted:
//   process_entry       - the connection worker loop
//   handover_*          - the connection record (client_id, thread_slot,
//                         client socket error flag + net_close, performance log)
#include "threads.h"

// Serves nothing, closes nothing: the worker just ends.
void process_entry(CONNECTION_T*) {}

unsigned int handover_client_id(const CONNECTION_T*) { return 0; }
void handover_set_slot(CONNECTION_T*, int) {}
void handover_refuse(CONNECTION_T*) {}
void handover_counted(unsigned int) {}
