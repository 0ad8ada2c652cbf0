// Which status a failed fetch gets, and whether a request may be sent again.
#include "fetch_failure.h"
#include "net_connect.h"
#include <cstring>

int fetch_failure_status(FetchFailure failure) {
    switch (failure) {
    case FetchFailure::UNREACHABLE:
    case FetchFailure::NO_DNS: return 503;
    case FetchFailure::TIMED_OUT: return 504;
    case FetchFailure::NO_ANSWER:
    case FetchFailure::BAD_ANSWER: return 502;
    }
    return 502;
}

FetchFailure fetch_failure_of_connect(int code) {
    return code == NET_NOT_RESOLVED ? FetchFailure::NO_DNS : FetchFailure::UNREACHABLE;
}

namespace {

// PUT and DELETE are idempotent by definition but not safe: a DELETE sent
// again after the first went through can act on what has changed since.
// Method names are case-sensitive: "get" is some other method.
bool method_safe(const char* method) {
    static const char* const SAFE[] = {"GET", "HEAD", "OPTIONS", "TRACE"};
    if (!method) return false;
    for (const char* safe : SAFE)
        if (strcmp(method, safe) == 0) return true;
    return false;
}

}  // namespace

bool fetch_resend_allowed(const ResendCase& resend) {
    return resend.reused && resend.closed && !resend.bytes_came && !resend.body_relayed && method_safe(resend.method);
}
