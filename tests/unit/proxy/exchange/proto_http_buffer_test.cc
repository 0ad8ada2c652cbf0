// In which form the rest of a chunked response buffered up to its cap
// reaches the client.
#include "proto_http_buffer.h"
#include <gtest/gtest.h>

namespace {

TEST(ProtoHttpBuffer, RestPlainForClientsBeforeHttp11) {
    const struct {
        int http_version;  // as parsed: 0 HTTP/0.9, 1 HTTP/1.0, 2 HTTP/1.1
        bool plain;
    } cases[] = {{0, true}, {1, true}, {2, false}};
    for (const auto& c : cases) EXPECT_EQ(buffer_rest_plain(c.http_version), c.plain) << c.http_version;
}

}  // namespace
