// The client keep-alive rule by protocol version and the Connection,
// Proxy-Connection and Keep-Alive headers of the request.
#include "keepalive.h"
#include "connection_link.h"
#include "header.h"
#include <gtest/gtest.h>

namespace {

// Parses raw request text and compares the keep-alive verdict on the parsed header with the one in
// the table. The verdict takes the header alone, so no connection state plays a part, and each row
// is parsed, judged and freed before the next.
struct KeepCase {
    const char* request;
    bool wanted;
};

}  // namespace

TEST(KeepaliveClient, PersistentByDefaultInHttp11AndOnlyWhenAskedBefore) {
    // A close outweighs a keep-alive in the other header, and also in a second Connection line, as
    // the last HTTP/1.0 row shows. CONNECT gets false even when it asks for keep-alive.
    const KeepCase cases[] = {
        {"GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", true},
        {"GET http://h/ HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false},
        {"GET http://h/ HTTP/1.1\r\nHost: h\r\nProxy-Connection: close\r\n\r\n", false},
        {"GET http://h/ HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nProxy-Connection: close\r\n\r\n", false},
        {"GET http://h/ HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", true},
        {"GET http://h/ HTTP/1.0\r\n\r\n", false},
        {"GET http://h/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
        {"GET http://h/ HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n", true},
        {"GET http://h/ HTTP/1.0\r\nKeep-Alive: 300\r\n\r\n", true},
        {"GET http://h/ HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", false},
        {"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", false},
        {"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\nConnection: keep-alive\r\n\r\n", false},
    };
    for (const KeepCase& k : cases) {
        SCOPED_TRACE(k.request);
        HEADER* request = ConnectionLink::request(k.request);
        // Stops the whole test, because the next line dereferences the pointer.
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(keepalive_client_wanted(*request), k.wanted);
        http_header_free(request);
    }
}
