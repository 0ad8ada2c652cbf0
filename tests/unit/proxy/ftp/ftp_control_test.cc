// When a wait on an FTP server is given up for the client's sake.
#include "ftp_control.h"
#include "connection.h"
#include <gtest/gtest.h>

namespace {

TEST(FtpControl, ExchangeIsAbandonedOnlyForAClientThatHungUpAndIsWaitedFor) {
    const struct {
        const char* what;
        unsigned flags;
        bool hung_up;
        bool abandoned;
    } cases[] = {
        {"client there", 0, false, false},
        {"client hung up", 0, true, true},
        {"client hung up while the body is buffered", CONN_BUFFERED | CONN_STORING, true, true},
        {"prefetch, nobody to hang up", CONN_CLIENT_GONE | CONN_PREFETCH, true, false},
        {"prefetch flag alone", CONN_PREFETCH, true, false},
        {"buffered download let go on purpose", CONN_BUFFERED | CONN_STORING | CONN_CLIENT_GONE, true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ftp_exchange_abandoned(c.flags, c.hung_up), c.abandoned) << c.what;
}

}  // namespace
