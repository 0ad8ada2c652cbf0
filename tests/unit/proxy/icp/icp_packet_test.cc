// ICP messages on the wire: byte order and layout, malformed datagrams, the
// URL a query names, and one datagram through a real UDP socket.
#include "icp_packet.h"
#include "log_capture.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

IcpDecode decode(const std::string& wire, icp_packet* packet) {
    return icp_packet_decode(reinterpret_cast<const unsigned char*>(wire.data()), wire.size(), packet);
}

// A UDP socket bound to a loopback address on a free port.
struct Udp {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    explicit Udp(const char* ip = "127.0.0.1") {
        address.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &address.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    }
    ~Udp() { close(fd); }
};

}  // namespace

TEST(IcpPacket, OpcodeNames) {
    const std::pair<int, const char*> cases[] = {
        {0, "ICP_OP_INVALID"},  {1, "ICP_OP_QUERY"},    {2, "ICP_OP_HIT"},     {3, "ICP_OP_MISS"},
        {4, "ICP_OP_ERR"},      {10, "ICP_OP_SECHO"},   {11, "ICP_OP_DECHO"},  {21, "ICP_OP_MISS_NOFETCH"},
        {22, "ICP_OP_DENIED"},  {23, "ICP_OP_HIT_OBJ"}, {5, "ICP_OP_UNKNOWN"}, {255, "ICP_OP_UNKNOWN"},
        {-1, "ICP_OP_UNKNOWN"},
    };
    for (const auto& c : cases) EXPECT_STREQ(icp_opcode_name(c.first), c.second) << c.first;
}

TEST(IcpPacket, QueryIsWrittenInNetworkOrder) {
    icp_packet query = icp_query_build(0x01020304u, "192.0.2.1", "198.51.100.7", "http://a/");
    std::string wire = icp_packet_encode(query);
    std::string expected = bytes({1, 3, 0, 34, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1, 198, 51, 100, 7}) +
                           std::string("http://a/") + '\0';
    EXPECT_EQ(wire, expected);
    EXPECT_EQ(query.length, wire.size());

    icp_packet back;
    ASSERT_EQ(decode(wire, &back), IcpDecode::OK);
    EXPECT_EQ(back.opcode, ICP_OP_QUERY);
    EXPECT_EQ(back.version, 3);
    EXPECT_EQ(back.length, 34);
    EXPECT_EQ(back.request_number, 0x01020304u);
    EXPECT_EQ(back.sender_address, 0xc0000201u);
    EXPECT_EQ(back.payload, wire.substr(20));
}

TEST(IcpPacket, AddressesThatDoNotReadAreSentAsZero) {
    icp_packet query = icp_query_build(7, nullptr, "not-an-address", "http://a/");
    EXPECT_EQ(query.sender_address, 0u);
    EXPECT_EQ(query.payload.substr(0, 4), bytes({0, 0, 0, 0}));
}

TEST(IcpPacket, MalformedDatagramsAreRefused) {
    std::string header20 = bytes({2, 3, 0, 20, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    struct Case {
        const char* what;
        std::string wire;
        IcpDecode result;
        size_t payload;
    } cases[] = {
        {"nothing", "", IcpDecode::TOO_SMALL, 0},
        {"three bytes", bytes({1, 3, 0}), IcpDecode::TOO_SMALL, 0},
        {"a length of 0", bytes({1, 3, 0, 0}), IcpDecode::TOO_SHORT, 0},
        {"a length of 19", bytes({1, 3, 0, 19}) + std::string(40, 'x'), IcpDecode::TOO_SHORT, 0},
        {"four bytes claiming a header", bytes({1, 3, 0, 20}), IcpDecode::TRUNCATED, 0},
        {"shorter than its length", bytes({1, 3, 0, 30}) + std::string(21, 'x'), IcpDecode::TRUNCATED, 0},
        {"the bare header", header20, IcpDecode::OK, 0},
        {"bytes past the length are ignored", header20 + "trailing", IcpDecode::OK, 0},
        {"the largest length", bytes({1, 3, 0xff, 0xff}) + std::string(65531, 'x'), IcpDecode::OK, 65515},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        icp_packet packet;
        packet.payload = "untouched";
        EXPECT_EQ(decode(c.wire, &packet), c.result);
        if (c.result == IcpDecode::OK) EXPECT_EQ(packet.payload.size(), c.payload);
        else EXPECT_EQ(packet.payload, "untouched");
    }
}

TEST(IcpPacket, QueryWithAnOverlongUrlIsCutToOneDatagram) {
    // A URL with its port is sent as the request gave it, and a request line
    // may be longer than one UDP datagram can carry.
    for (size_t size : {size_t(65480), size_t(65511), size_t(70000)}) {
        SCOPED_TRACE(size);
        icp_packet query = icp_query_build(5, "192.0.2.1", "198.51.100.7", std::string(size, 'u'));
        std::string wire = icp_packet_encode(query);
        EXPECT_EQ(query.length, wire.size());
        EXPECT_EQ(wire.back(), '\0');
        Udp receiver, sender;
        EXPECT_EQ(icp_packet_send(sender.fd, receiver.address, query), static_cast<long>(query.length));
        icp_packet back;
        ASSERT_EQ(decode(wire, &back), IcpDecode::OK);
        EXPECT_EQ(back.payload, wire.substr(20));
    }
}

TEST(IcpPacket, QueryUrlLeavesOutOnlyTheDefaultPort) {
    std::string long_path = "/" + std::string(2000, 'p');
    struct Case {
        const char* scheme;
        const char* host;
        int port;
        std::string path;
        const char* full_url;
        std::string expected;
    } cases[] = {
        {"http", "example.com", 80, "/a?b", "http://example.com:80/a?b", "http://example.com/a?b"},
        {"http", "example.com", 8080, "/a", "http://example.com:8080/a", "http://example.com:8080/a"},
        {"ftp", "files.example", 21, "/pub/", "ftp://files.example:21/pub/", "ftp://files.example/pub/"},
        {"ftp", "files.example", 80, "/pub/", "ftp://files.example:80/pub/", "ftp://files.example:80/pub/"},
        {"http", "example.com", 80, long_path, "", ("http://example.com" + long_path).substr(0, 1023)},
        {nullptr, nullptr, 0, "", "whatever", "whatever"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.substr(0, 60));
        std::string url = icp_query_url(c.scheme, c.host, c.port, c.path.c_str(), c.full_url);
        EXPECT_EQ(url, c.expected);
        // Header, requester address, the URL and its NUL.
        EXPECT_EQ(icp_query_build(1, "", "", url).length, 25 + url.size());
    }
}

TEST(IcpPacket, ReceiveReadsOneDatagramAndLogsAShortLength) {
    Udp receiver, sender;
    LogCapture log;
    icp_packet query = icp_query_build(42, "127.0.0.1", "127.0.0.1", "http://x/");
    ASSERT_EQ(icp_packet_send(sender.fd, receiver.address, query), static_cast<long>(query.length));
    sockaddr_in from{};
    icp_packet got;
    EXPECT_EQ(icp_packet_receive(receiver.fd, &from, &got), static_cast<long>(query.length));
    EXPECT_EQ(got.request_number, 42u);
    EXPECT_EQ(from.sin_port, sender.address.sin_port);
    EXPECT_EQ(icp_address_text(from), "127.0.0.1");

    std::string short_length = bytes({2, 3, 0, 12}) + std::string(16, 0);
    sendto(sender.fd, short_length.data(), short_length.size(), 0, reinterpret_cast<const sockaddr*>(&receiver.address),
           sizeof receiver.address);
    EXPECT_EQ(icp_packet_receive(receiver.fd, &from, &got), -1);
    EXPECT_TRUE(log.has("ICP packet too short"));
    // Nothing waiting: no wait, no bytes.
    EXPECT_EQ(icp_packet_receive(receiver.fd, &from, &got), -1);
}
