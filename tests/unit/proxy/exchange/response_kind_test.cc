#include "response_kind.h"
#include "proto_http.h"
#include <gtest/gtest.h>

TEST(ResponseKind, InterimFinalOrUnreadable) {
    const struct {
        const char* name;
        int status, version, interim_before;
        ResponseKind kind;
    } cases[] = {
        {"200", 200, 2, 0, ResponseKind::FINAL},
        {"200 after interim answers", 200, 2, 3, ResponseKind::FINAL},
        {"599", 599, 1, 0, ResponseKind::FINAL},
        {"100", 100, 2, 0, ResponseKind::INTERIM},
        {"103", 103, 2, 1, ResponseKind::INTERIM},
        {"199", 199, 2, 0, ResponseKind::INTERIM},
        {"last interim allowed", 100, 2, EXCHANGE_INTERIM_MAX - 1, ResponseKind::INTERIM},
        {"one interim too many", 100, 2, EXCHANGE_INTERIM_MAX, ResponseKind::UNREADABLE},
        {"switch", 101, 2, 0, ResponseKind::UNREADABLE},
        {"switch after an interim", 101, 1, 1, ResponseKind::UNREADABLE},
        {"HTTP/0.9", 200, 0, 0, ResponseKind::FINAL},
        {"no status line after an interim", 200, 0, 1, ResponseKind::UNREADABLE},
    };
    for (const auto& c : cases) EXPECT_EQ(response_kind(c.status, c.version, c.interim_before), c.kind) << c.name;
}
