// The proxy's own header members from the connection: Via and X-Cache tags
// and header lines as request variables.
#include "proxy_headers.h"
#include "connection_link.h"
#include "header_writer.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>

namespace {

TEST(ProxyHeaders, TagsAppendAndAreCut) {
    ConnectionLink link;
    link.connection->header = ConnectionLink::request("GET http://h/ HTTP/1.1\r\nVia: 1.1 first\r\n\r\n");
    via_header_update(link.connection);
    EXPECT_EQ(std::string(link.connection->header->via),
              std::string("1.1 first, 10.0.0.1:3128 (Quorvanel ") + header_version_label() + ")");
    link.connection->rheader = header_new();
    xcache_header_update(link.connection, 0);
    EXPECT_EQ(std::string(link.connection->rheader->x_cache), std::string("HIT from Quorvanel ") + header_version_label());
    header_text_set(&link.connection->header->via, std::string(2000, 'v').c_str());
    via_header_update(link.connection);
    EXPECT_EQ(strlen(link.connection->header->via), HEADER_TAG_MAX);
}

TEST(ProxyHeaders, HeaderLinesBecomeVariables) {
    ConnectionLink link;
    link.connection->header =
        ConnectionLink::request("GET http://h/ HTTP/1.1\r\nUser-Agent: UA/1\r\nX-Mixed-Case: one\r\nx-mixed-case: two\r\n\r\n");
    header_variables(link.connection, "CLIENT", link.connection->header->header_list);
    EXPECT_EQ(link.connection->variables["CLIENT[user-agent]"], "UA/1");
    EXPECT_EQ(link.connection->variables["CLIENT[x-mixed-case]"], "two");
}

}  // namespace
