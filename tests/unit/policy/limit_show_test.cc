// The allowances the "limits" page shows: unlimited as 4.0 GB, every real
// allowance from its own 64-bit value.
#include "limit_show.h"
#include <gtest/gtest.h>

TEST(LimitSizeText, RealAllowancesAboveFourGigabytesAreShownAsTheyAre) {
    const struct {
        int64_t allowance;
        const char* shown;
    } cases[] = {
        {-1, "4.0 GB"},
        {0, "0.0 B"},
        {1048576, "1.0 MB"},
        {4294967295LL, "4.0 GB"},
        {10LL * 1073741824LL, "10.0 GB"},
        {1024LL * 1073741824LL, "1024.0 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(limit_size_text(c.allowance), c.shown) << c.allowance;
}
