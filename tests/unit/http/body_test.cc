// Chunk-size lines: the parse of hostile and broken sizes, and reading one
// from a socket.
#include "body.h"
#include "socket_link.h"
#include <gtest/gtest.h>

namespace {

struct SizeCase {
    const char* line;
    int64_t size;
};

class ChunkSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ChunkSize, Parse) {
    EXPECT_EQ(chunk_size_parse(GetParam().line), GetParam().size) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Body, ChunkSize,
    ::testing::Values(SizeCase{"1a\r\n", 26}, SizeCase{"1A\n", 26}, SizeCase{"0\r\n", 0}, SizeCase{"000\r\n", 0},
                      SizeCase{"5;name=value\r\n", 5}, SizeCase{"5 ; ext\r\n", 5}, SizeCase{"a \t\r\n", 10},
                      SizeCase{"100000064\r\n", (int64_t(1) << 32) + 100},
                      SizeCase{"7fffffffffffffff\r\n", INT64_MAX},
                      // hostile or broken
                      SizeCase{"8000000000000000\r\n", -1}, SizeCase{"ffffffffffffffffffff\r\n", -1},
                      SizeCase{"-5\r\n", -1}, SizeCase{"+5\r\n", -1}, SizeCase{" 5\r\n", -1},
                      SizeCase{"0x10\r\n", -1}, SizeCase{"1x\r\n", -1}, SizeCase{"\r\n", -1}, SizeCase{"", -1},
                      SizeCase{"5", -1}, SizeCase{"5\r", -1}, SizeCase{"5\r\r\n", -1}, SizeCase{"5\rX\n", -1},
                      // a line cut at 63 characters while its digits still ran
                      SizeCase{"000000000000000000000000000000000000000000000000000000000000001", -1}));

TEST(Body, NextChunksize) {
    SocketLink server;
    server.peer_sends("1F;x\r\nnope\r\n");
    EXPECT_EQ(chunk_size_next(server.socket, 5), 31);
    EXPECT_EQ(chunk_size_next(server.socket, 5), -1);
}

}  // namespace
