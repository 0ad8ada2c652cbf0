// How a failed fetch of our own is answered, and when a request that got no
// answer may go to the server a second time. Plain decisions: the callers
// read sockets and send pages, these only say which status and whether.
#ifndef QUORVANEL_FETCH_FAILURE_H
#define QUORVANEL_FETCH_FAILURE_H

// Why the proxy could not get an answer to pass on. A refusal by a rule or
// a limit is none of these: it keeps its own status.
enum class FetchFailure {
    UNREACHABLE,  // connection refused or failed, handshake failed
    NO_DNS,       // the name did not resolve
    TIMED_OUT,    // the server said nothing within the read timeout
    NO_ANSWER,    // the server closed without a byte of an answer
    BAD_ANSWER,   // what came is no answer we can read
};

// The status a client sees for the failure: 503 when no server could be
// reached, 504 when it did not answer in time, 502 when its answer (or its
// silence before closing) cannot be passed on. Templates with a code of
// their own still answer with theirs.
int fetch_failure_status(FetchFailure failure);

// The failure behind a negative result of protocol_start.
FetchFailure fetch_failure_of_connect(int code);

// What is known about a request whose answer did not come.
struct ResendCase {
    const char* method = nullptr;
    bool reused = false;        // the connection had carried an exchange before this request
    bool closed = false;        // the server closed (false: the read timed out or was refused)
    bool bytes_came = false;    // any byte of an answer arrived
    bool body_relayed = false;  // the body went out unbuffered and is gone
};

// A request goes out a second time only when a reused connection was closed
// before any byte of the answer (the server may have closed it before our
// request arrived), and only when repeating it can do no harm: the safe
// methods GET, HEAD, OPTIONS and TRACE. Never after a timeout: the server
// may still be working on the first one.
bool fetch_resend_allowed(const ResendCase& resend);

#endif
