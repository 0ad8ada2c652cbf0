// How far a chunked response is buffered before the rest is relayed
// unscored, and in which form that rest reaches the client.
#include "proto_http_buffer.h"
#include "transfer.h"
#include <gtest/gtest.h>

namespace {

TEST(ProtoHttpBuffer, ChunkedCap) {
    const struct {
        unsigned maxdbuffer;
        bool process_command;
        uint64_t cap;
    } cases[] = {
        {65536, false, 65536},
        {0, false, 0},                    // no buffer: everything is relayed
        {65536, true, FILEBUF_CAPACITY},  // "process" asks for the whole body
    };
    for (const auto& c : cases)
        EXPECT_EQ(buffer_chunked_cap(c.maxdbuffer, c.process_command), c.cap)
            << c.maxdbuffer << " process " << c.process_command;
}

TEST(ProtoHttpBuffer, RestPlainForClientsBeforeHttp11) {
    const struct {
        int http_version;  // as parsed: 0 HTTP/0.9, 1 HTTP/1.0, 2 HTTP/1.1
        bool plain;
    } cases[] = {{0, true}, {1, true}, {2, false}};
    for (const auto& c : cases) EXPECT_EQ(buffer_rest_plain(c.http_version), c.plain) << c.http_version;
}

}  // namespace
