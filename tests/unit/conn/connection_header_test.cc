// Header blocks over a connection: a vanished peer recorded on the
// connection, the writer's choices taken from the connection, and writing
// to one side.
#include "connection_header.h"
#include "connection_link.h"
#include "filebuf.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Takes ownership of a malloc'd string and frees it after copying. A null becomes "(null)", so a
// failed read shows up as an ordinary mismatch instead of building a std::string from null.
std::string take(char* text) {
    std::string copy = text ? text : "(null)";
    free(text);
    return copy;
}

// Renders the header into memory without touching a socket, so a test can compare what different
// destinations get from the same header. An empty buffer may have no data pointer, hence the
// guard.
std::string written(HEADER* header, CONNECTION_T* connection, int destination) {
    Filebuf out;
    header_send_filebuf(&out, header, connection, destination);
    return std::string(out.data ? out.data : "", out.size);
}

// Matches a whole line including its value, either after a line end or at the very start of the
// text, so a longer value or a name with a prefix does not count.
bool has_line(const std::string& text, const std::string& line) {
    return text.find("\r\n" + line + "\r\n") != std::string::npos || text.rfind(line + "\r\n", 0) == 0;
}

// The line end before the name keeps a search for one header from matching the tail of another, as
// "Connection" would inside "Proxy-Connection".
bool mentions(const std::string& text, const std::string& name) {
    return text.find("\r\n" + name + ":") != std::string::npos;
}

TEST(HeaderGet, VanishedServerIsDroppedFromTheConnection) {
    ConnectionLink link;
    // The server end closes before the request is sent, so the loss is already there to be noticed
    // while the client's header is read. The request must still arrive whole, and keep-alive stays
    // at its undecided -1.
    ConnectionLink::close_end(link.server_peer);
    ConnectionLink::send_all(link.client_peer, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(take(header_get(link.connection, SIDE_CLIENT, 5)), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(link.connection->server, nullptr);
    EXPECT_EQ(link.connection->keepalive, -1);
}

TEST(HeaderGet, ClientGoneEndsKeepAliveAndServerReuse) {
    ConnectionLink link;
    ConnectionLink::close_end(link.client_peer);
    // The read is from the server, which is still open and silent; the client's departure is what
    // ends it with null.
    EXPECT_EQ(header_get(link.connection, SIDE_SERVER, 5), nullptr);
    EXPECT_EQ(link.connection->keepalive, 0);
    EXPECT_EQ(link.connection->server_keepalive, 0);
}

TEST(HeaderWriter, OriginFormClientGetsConnectionLine) {
    ConnectionLink link;
    link.connection->header = ConnectionLink::request("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    HEADER* response = header_new();
    response->request_kind = HDR_RESPONSE;
    response->status_code = 200;
    std::string text = written(response, link.connection, SEND_CLIENT);
    // An undecided keep-alive (-1) is written as keep-alive.
    EXPECT_TRUE(has_line(text, "Connection: keep-alive")) << text;
    EXPECT_FALSE(mentions(text, "Proxy-Connection"));
    http_header_free(response);
}

TEST(HeaderWriter, OriginNeverGetsTheClientsProxyCredentials) {
    ConnectionLink link;
    link.connection->header = ConnectionLink::request("GET http://h/ HTTP/1.1\r\nProxy-Authorization: Basic Y2xpZW50\r\n\r\n");
    EXPECT_FALSE(mentions(written(link.connection->header, link.connection, SEND_ORIGIN), "Proxy-Authorization"));
    // Without credentials of our own an upstream proxy gets the client's.
    EXPECT_TRUE(
        has_line(written(link.connection->header, link.connection, SEND_PROXY), "Proxy-Authorization: Basic Y2xpZW50"));
    // Our own upstream credentials win over the client's.
    link.connection->proxy_authorization = strdup("Basic b3Vycw==");
    EXPECT_TRUE(has_line(written(link.connection->header, link.connection, SEND_PROXY), "Proxy-Authorization: Basic b3Vycw=="));
}

TEST(HeaderWriter, SendWritesToTheSideButNotToADetachedClient) {
    ConnectionLink link;
    link.connection->header = ConnectionLink::request("GET http://h.example/ HTTP/1.1\r\n\r\n");
    // The expected bytes come from the in-memory writer, so this checks that both routes produce
    // the same text and not what that text is.
    std::string expected = written(link.connection->header, link.connection, SEND_ORIGIN);
    header_send(link.connection->header, link.connection, SIDE_SERVER, SEND_ORIGIN);
    EXPECT_EQ(ConnectionLink::read_some(link.server_peer, expected.size()), expected);

    // The client's socket is still open here, so an empty read proves that the flag alone holds
    // the write back.
    link.connection->flags |= CONN_CLIENT_GONE;
    header_send(link.connection->header, link.connection, SIDE_CLIENT, SEND_CLIENT);
    EXPECT_EQ(ConnectionLink::read_now(link.client_peer), "");
}

}  // namespace
