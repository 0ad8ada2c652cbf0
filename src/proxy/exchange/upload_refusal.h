// The answers to an upload that cannot go on: above the user's upload
// limit, the "uploadlimit" page, its variables and access-log record (the
// road refuses a body announced too large; the exchange one that grows too
// large while relayed); cut short or broken while read whole, the
// "badrequest" page (the road's reading, or the exchange's of a body held
// to go again), with 408 for a body too slow on any road.
#ifndef QUORVANEL_UPLOAD_REFUSAL_H
#define QUORVANEL_UPLOAD_REFUSAL_H
#include <cstdint>

struct CONNECTION_T;
class LogEntry;

// Answers with the upload page and records the refusal (403, the limit as
// the reason, size = the body's size as far as it is known); the connection
// ends with the answer, so the rest of the body is never read.
void upload_refuse(CONNECTION_T* connection, uint64_t size, uint64_t limit);
// A body cut short or broken goes nowhere: sent on, it would pass for the
// whole of what the client meant to send. A client still there gets the
// "badrequest" page; the connection ends either way, since the rest of the
// body cannot be told from a next request. Recorded as a 400. A body that
// fell below its pace is too slow instead (upload_body_too_slow).
void upload_body_unusable(CONNECTION_T* connection);
// A body that fell below the pace it must keep ends its request as a
// client's timeout does: a client still there gets the "badrequest" page
// with 408, and the connection ends, the rest of the body unread. Recorded
// as a 408, "request body timeout".
void upload_body_too_slow(CONNECTION_T* connection);
// Reads the client's body whole into the connection's body buffer, after a
// "100 Continue" to a client waiting for one. False when it came short or
// broken and the client has been answered (upload_body_unusable); where and
// line name the caller in the debug line.
bool upload_body_take(CONNECTION_T* connection, const char* where, int line);
// The access-log record of a request the proxy refused or gave up itself:
// TCP_DENIED, peer "quorvanel" reached directly, the status, size and
// filter fields.
void request_denied_record(LogEntry& log, int status, int64_t size, const char* filter, const char* reason);

#endif
