// The answer to an upload above the user's upload limit: the "uploadlimit"
// page, its variables and access-log record. The road refuses a body
// announced too large; the exchange one that grows too large while relayed.
#ifndef QUORVANEL_UPLOAD_REFUSAL_H
#define QUORVANEL_UPLOAD_REFUSAL_H
#include <cstdint>

struct CONNECTION_T;

// Answers with the upload page and records the refusal (403, the limit as
// the reason, size = the body's size as far as it is known); the connection
// ends with the answer, so the rest of the body is never read.
void upload_refuse(CONNECTION_T* connection, uint64_t size, uint64_t limit);

#endif
