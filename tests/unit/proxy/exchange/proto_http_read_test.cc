// The exchange's reader on response bodies from the server, over local
// socket pairs: it counts what arrives, spends the download allowance in
// 64 bits and stops the body when it runs out, and is gone afterwards.
#include "proto_http_read.h"
#include "connection_body.h"
#include "connection_link.h"
#include "connection_transfer.h"
#include "filebuf.h"
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

namespace {

// The reader registered as at start-up, and taken away again.
class ResponseReader : public ::testing::Test {
protected:
    void SetUp() override { protocol_http_read_register(); }
    void TearDown() override { connection_response_hooks_set(ResponseHooks{}); }
};

TEST_F(ResponseReader, ResponseUntilClose) {
    ConnectionLink link;
    link.connection->rheader = ConnectionLink::response("HTTP/1.0 200 OK\r\n\r\n");
    std::string data(40000, 'q');
    std::thread origin([&] {
        ConnectionLink::send_all(link.server_peer, data);
        ConnectionLink::close_end(link.server_peer);
    });
    std::string got;
    std::thread browser([&] { got = ConnectionLink::read_some(link.client_peer, data.size()); });
    EXPECT_EQ(http_transfer(link.connection, SIDE_SERVER), int64_t(data.size()));
    origin.join();
    browser.join();
    EXPECT_EQ(got, data);
    EXPECT_EQ(link.connection->bytes_in, data.size());
}

TEST_F(ResponseReader, DownloadAllowanceStopsTheBody) {
    for (int64_t allowance : {int64_t(1000), int64_t(5000)}) {
        ConnectionLink link;
        link.connection->rheader = ConnectionLink::response("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n");
        link.connection->transfer_allowance = allowance;
        ConnectionLink::send_all(link.server_peer, std::string(5000, 'z'));
        std::unique_ptr<Filebuf> body(http_transfer_filebuf(link.connection, SIDE_SERVER));
        EXPECT_TRUE(link.connection->flags & CONN_TRANSFER_FAILED) << allowance;
        EXPECT_LT(body->size, 5000u) << allowance;
        EXPECT_EQ(link.connection->transfer_allowance, 0) << allowance;
        // The callback is gone once the transfer is over.
        EXPECT_TRUE(link.connection->server->callbacks.empty());
    }
}

TEST_F(ResponseReader, ReadCallbackCountsSixtyFourBits) {
    ConnectionLink link;
    char block[16] = {0};
    link.connection->bytes_in = uint64_t(1) << 32;
    link.connection->transfer_allowance = (int64_t(1) << 32) + 10;
    EXPECT_EQ(protocol_http_read_callback(link.connection, 16, block), 0);
    EXPECT_EQ(link.connection->bytes_in, (uint64_t(1) << 32) + 16);
    EXPECT_EQ(link.connection->transfer_allowance, (int64_t(1) << 32) - 6);
    // No limit never counts down, however much arrives.
    link.connection->transfer_allowance = -1;
    EXPECT_EQ(protocol_http_read_callback(link.connection, 0xffffffffu, block), 0);
    EXPECT_EQ(link.connection->transfer_allowance, -1);
    EXPECT_FALSE(link.connection->flags & CONN_TRANSFER_FAILED);
}

}  // namespace
