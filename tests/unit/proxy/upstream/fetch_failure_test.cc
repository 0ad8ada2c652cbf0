// Which status a failed fetch answers with, and when a request with no
// answer may go to the server again.
#include "fetch_failure.h"
#include "net_connect.h"
#include <gtest/gtest.h>

namespace {

// The table pairs each failure with one status: 503 when no connection came about, 504 when time
// ran out, 502 when the server's answer was absent or unusable. The failure is printed as a number
// so that a mismatch shows which row it came from.
TEST(FetchFailureStatus, EachFailureHasItsServerErrorStatus) {
    struct {
        FetchFailure failure;
        int status;
    } cases[] = {
        {FetchFailure::UNREACHABLE, 503}, {FetchFailure::NO_DNS, 503},     {FetchFailure::TIMED_OUT, 504},
        {FetchFailure::NO_ANSWER, 502},   {FetchFailure::BAD_ANSWER, 502},
    };
    for (const auto& k : cases) EXPECT_EQ(fetch_failure_status(k.failure), k.status) << int(k.failure);
}

// Only the unresolved name keeps a failure of its own; the other three codes fold into
// UNREACHABLE. By the table above both end as 503, so the difference does not show in the status.
TEST(FetchFailureStatus, ConnectCodesAreUnreachableOrUnresolved) {
    EXPECT_EQ(fetch_failure_of_connect(NET_NOT_RESOLVED), FetchFailure::NO_DNS);
    EXPECT_EQ(fetch_failure_of_connect(NET_CONNECT_FAILED), FetchFailure::UNREACHABLE);
    EXPECT_EQ(fetch_failure_of_connect(NET_BAD_ARGUMENTS), FetchFailure::UNREACHABLE);
    EXPECT_EQ(fetch_failure_of_connect(NET_SOCKS_REFUSED), FetchFailure::UNREACHABLE);
}

// The false rows for a GET differ from the allowed GET in one field each, so a wrong result points
// at the condition that was missed.
TEST(FetchResend, OnlyASafeRequestOnAReusedConnectionClosedBeforeAnyByte) {
    struct Case {
        const char* name;
        ResendCase resend;
        bool allowed;
    };
    // Builds the case that may be resent if the method allows it. The fields not set here keep the
    // defaults of ResendCase, which have to stand for no bytes received and no body relayed, or
    // the GET row would fail.
    auto closed = [](const char* method) {
        ResendCase r;
        r.method = method;
        r.reused = true;
        r.closed = true;
        return r;
    };
    // Takes the case by value and returns the changed copy. The pointer to member lets one helper
    // flip whichever bool a row is about.
    auto with = [](ResendCase r, bool ResendCase::*field, bool value) {
        r.*field = value;
        return r;
    };
    const Case cases[] = {
        {"GET on a reused connection closed silently", closed("GET"), true},
        {"HEAD", closed("HEAD"), true},
        {"OPTIONS", closed("OPTIONS"), true},
        {"TRACE", closed("TRACE"), true},
        // Not safe: the first may have been carried out.
        {"POST", closed("POST"), false},
        {"PATCH", closed("PATCH"), false},
        {"PUT", closed("PUT"), false},
        {"DELETE", closed("DELETE"), false},
        {"method names are case-sensitive", closed("get"), false},
        {"an unknown method", closed("PURGE"), false},
        {"no method", closed(nullptr), false},
        // The server may still be working on it.
        {"GET after a timeout", with(closed("GET"), &ResendCase::closed, false), false},
        {"GET on a fresh connection", with(closed("GET"), &ResendCase::reused, false), false},
        {"GET after part of an answer", with(closed("GET"), &ResendCase::bytes_came, true), false},
        {"GET whose body went out unbuffered", with(closed("GET"), &ResendCase::body_relayed, true), false},
    };
    for (const Case& k : cases) EXPECT_EQ(fetch_resend_allowed(k.resend), k.allowed) << k.name;
}

}  // namespace
