// How the road takes a request body, decided from plain numbers: refused by
// the user's upload limit, read whole into memory, or relayed to the server
// as it arrives.
#ifndef QUORVANEL_UPLOAD_PLAN_H
#define QUORVANEL_UPLOAD_PLAN_H
#include <cstdint>

struct UploadInput {
    bool chunked = false;
    uint64_t content_length = 0;       // announced length; 0 with chunked false: no body
    uint64_t user_limit = UINT64_MAX;  // the user's upload limit (UINT64_MAX: none)
    uint64_t buffer_limit = 0;         // the general rule's upload buffer
    // Credentials that may need the body sent a second time (to the origin
    // or an authenticating upstream proxy).
    bool credentials = false;
    // With credentials, a body is held whole up to this, however small the
    // upload buffer, so that it can go a second time.
    uint64_t resend_limit = 0;
};

enum class UploadWay {
    NONE,    // no body
    REFUSE,  // announced above the user's limit: refused before a byte is read
    BUFFER,  // read whole into memory (a chunked body: at most buffer_cap bytes)
    RELAY,   // left on the wire for the exchange to relay
};

struct UploadPlan {
    UploadWay way = UploadWay::NONE;
    // BUFFER: the most a chunked body's data may hold in memory.
    uint64_t buffer_cap = 0;
    // BUFFER of a chunked body: true when data beyond buffer_cap is relayed
    // after what was read (up to the user's limit in all), false when it is
    // refused with the upload page.
    bool overflow_relayed = false;
    // BUFFER beyond the upload buffer, so that the body can go again: the
    // hold takes its share of the budget of such bodies (a length before it
    // is read, a chunked body's data past the upload buffer as it comes),
    // and a body the budget cannot take is relayed instead.
    bool budgeted = false;
};

UploadPlan upload_plan(const UploadInput& input);

#endif
