/*
 * Checks the allocation helpers through what callers rely on: zero-filled new blocks, contents
 * kept when a block grows, string copies that accept null, and a fatal stop on a request for zero
 * bytes. The tests share no state, and each releases its results with plain free.
 */
#include "mem.h"
#include "fatal_death.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>

namespace {

bool all_zero(const void* block, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}


}  // namespace

TEST(Mem, XmallocAndXreallocFromNullAreZeroFilled) {
    void* a = xmalloc(64);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(all_zero(a, 64));
    void* b = xrealloc(nullptr, 16);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(all_zero(b, 16));
    free(a);
    free(b);
}

TEST(Mem, XreallocKeepsExistingBytes) {
    char* p = static_cast<char*>(xmalloc(8));
    // Eight bytes take in the terminating NUL, which the string comparison after the move to 4096
    // bytes needs.
    memcpy(p, "abcdefg", 8);
    p = static_cast<char*>(xrealloc(p, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abcdefg");
    free(p);
}

TEST(Mem, StringCopies) {
    EXPECT_EQ(xstrdup(nullptr), nullptr);
    char* empty = xstrndup(nullptr, 10);
    ASSERT_NE(empty, nullptr);
    // A null source gives an empty heap string here, whereas xstrdup passes null through.
    EXPECT_STREQ(empty, "");
    char* cut = xstrndup("abcdef", 3);
    EXPECT_STREQ(cut, "abc");
    char* stops = xstrndup("ab\0cd", 5);  // stops at the NUL
    EXPECT_STREQ(stops, "ab");
    char* dup = xstrdup("hello");
    EXPECT_STREQ(dup, "hello");
    for (char* p : {empty, cut, stops, dup}) free(p);
}

TEST(MemDeathTest, ZeroSizedRequestsAreFatal) {
    EXPECT_FATAL("mem", "xmalloc", xmalloc(0));
    EXPECT_FATAL("mem", "xrealloc", xrealloc(nullptr, 0));
}
