// The upload decision: a length known in advance is judged at once; a
// chunked body's size shows only while it is read, so its plan says how far
// to read and what to do with the rest.
#include "upload_plan.h"
#include <algorithm>

UploadPlan upload_plan(const UploadInput& input) {
    UploadPlan plan;
    // A body that may have to go twice is held up to its own bound, also
    // when the upload buffer is smaller; never without a bound.
    uint64_t held = input.credentials ? std::max(input.buffer_limit, input.resend_limit) : input.buffer_limit;
    if (input.chunked) {
        plan.way = UploadWay::BUFFER;
        // Held up to the lower of the user's limit and the bound held; what
        // the user's limit stops is refused, what goes past the bound is
        // relayed after the part read, as a body announced past it is.
        plan.overflow_relayed = input.user_limit > held;
        plan.buffer_cap = std::min(input.user_limit, held);
        plan.budgeted = plan.buffer_cap > input.buffer_limit;
        return plan;
    }
    if (input.content_length == 0) return plan;
    if (input.content_length > input.user_limit) plan.way = UploadWay::REFUSE;
    else if (input.content_length <= held) plan.way = UploadWay::BUFFER;
    else plan.way = UploadWay::RELAY;
    plan.buffer_cap = plan.way == UploadWay::BUFFER ? input.content_length : 0;
    plan.budgeted = plan.way == UploadWay::BUFFER && input.content_length > input.buffer_limit;
    return plan;
}
