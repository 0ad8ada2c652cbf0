/*
 * Checks that appended text is kept and storage grows in steps: 7 + 65537 bytes need a second
 * 65536.
 */
#include "filebuf.h"
#include <gtest/gtest.h>
#include <string>

TEST(Filebuf, AddGrowsInSixtyFourKibSteps) {
    Filebuf buf;
    buf.Add("abc", 3);
    buf.Addf("%d-%s", 42, "x");
    EXPECT_EQ(std::string(buf.data, buf.size), "abc42-x");
    EXPECT_EQ(buf.allocated, 65536u);
    std::string big(65537, 'z');
    buf.Add(big.data(), big.size());
    EXPECT_EQ(buf.allocated, 131072u);
}
