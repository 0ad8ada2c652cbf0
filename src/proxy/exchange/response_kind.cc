// The exchange's reading of a parsed response header's status.
#include "response_kind.h"
#include "proto_http.h"

// Order matters: version 0 is settled first, having no status line to judge, and 101 before the
// 1xx range that would count it as interim.
ResponseKind response_kind(int status, int http_version, int interim_before) {
    if (http_version == 0) return interim_before > 0 ? ResponseKind::UNREADABLE : ResponseKind::FINAL;
    if (status == 101) return ResponseKind::UNREADABLE;
    if (status >= 100 && status <= 199)
        return interim_before < EXCHANGE_INTERIM_MAX ? ResponseKind::INTERIM : ResponseKind::UNREADABLE;
    return ResponseKind::FINAL;
}
