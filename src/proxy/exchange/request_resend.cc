// How a request body goes out when an upstream proxy may ask for
// credentials: held within the bound, else relayed only until the proxy
// answers (a proxy that wants credentials answers before reading it, and
// may never read the rest).
#include "request_resend.h"

ResendWay request_resend_way(const ResendInput& input) {
    if (!input.credentials_offered || !input.relayed) return ResendWay::SEND;
    if (!input.chunked && input.length <= REQUEST_RESEND_MAX) return ResendWay::HOLD;
    return ResendWay::RELAY_TO_ANSWER;
}
