// The ICP server: what each datagram gets, who may ask, and the server's
// socket answering only admitted senders and only queries.
#include "icp_server.h"
#include "access/access_fixture.h"
#include "log_capture.h"
#include "log_throttle.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Options and option data get nonzero values so that the check on echoed fields cannot pass merely
// because both sides are zero.
icp_packet query_for(const std::string& url, uint32_t number = 0x0a0b0c0d) {
    icp_packet query = icp_query_build(number, "192.0.2.1", "198.51.100.7", url);
    query.options = 0x11;
    query.option_data = 0x22;
    return query;
}

// Fills the packet by hand, so a test can make datagrams that icp_query_build would not, such as a
// query with no URL. The length field is kept in step with the payload: an empty payload gives the
// 20 bytes of the bare header, a payload of four gives 24. The field has 16 bits, so header and
// payload together must stay below 65536.
icp_packet with_payload(uint8_t opcode, const std::string& payload) {
    icp_packet packet;
    packet.opcode = opcode;
    packet.version = 2;
    packet.request_number = 5;
    packet.payload = payload;
    packet.length = static_cast<uint16_t>(ICP_HEADER_SIZE + payload.size());
    return packet;
}

// Stands in the first four payload bytes of a query, ahead of the URL. None of the bytes is NUL,
// so in the row with an unterminated URL the whole payload holds no terminator.
const std::string REQUESTER("\xc6\x33\x64\x07", 4);

}  // namespace

TEST(IcpServerAnswer, EachDatagramGetsItsAnswer) {
    struct Case {
        const char* what;
        icp_packet datagram;
        bool send;
        // Compared only when send is true; the 0 in the unanswered rows is a filler.
        uint8_t opcode;
        // Compared with the whole log line, not searched for within it.
        const char* line;
    } cases[] = {
        {"a HIT is no query", with_payload(ICP_OP_HIT, "http://a/" + std::string(1, '\0')), false, 0,
         "unhandled ICP opcode: ICP_OP_HIT"},
        {"a MISS is no query", with_payload(ICP_OP_MISS, ""), false, 0, "unhandled ICP opcode: ICP_OP_MISS"},
        {"an opcode 0 answer", with_payload(ICP_OP_INVALID, ""), false, 0, "unhandled ICP opcode: ICP_OP_INVALID"},
        {"an unknown opcode", with_payload(99, ""), false, 0, "unhandled ICP opcode: ICP_OP_UNKNOWN"},
        {"a query of exactly 24 bytes", with_payload(ICP_OP_QUERY, REQUESTER), true, ICP_OP_INVALID,
         "received ICP QUERY with no payload"},
        {"a query of 20 bytes", with_payload(ICP_OP_QUERY, ""), true, ICP_OP_INVALID,
         "received ICP QUERY with no payload"},
        {"a URL without its NUL", with_payload(ICP_OP_QUERY, REQUESTER + "http://a/"), true, ICP_OP_INVALID,
         "received ICP QUERY with no payload"},
        {"a NUL only in the requester address", with_payload(ICP_OP_QUERY, std::string(4, '\0') + "http://a/"), true,
         ICP_OP_INVALID, "received ICP QUERY with no payload"},
        {"a URL that does not parse", query_for("no-scheme-here"), true, ICP_OP_INVALID,
         "received invalid URL in query"},
        {"a cached URL", query_for("http://Cached.example/x"), true, ICP_OP_HIT, "hit: http://cached.example:80/x"},
        {"an uncached URL", query_for("http://other.example:8080/y"), true, ICP_OP_MISS,
         "miss: http://other.example:8080/y"},
    };
    // Keeps each key the lookup is asked for, in order, so the end of the test can prove which
    // datagrams got as far as the cache.
    std::vector<std::string> asked;
    auto cached = [&](const char* key) {
        asked.push_back(key);
        return std::string(key) == "http://cached.example:80/x";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IcpAnswer answer = icp_server_answer(c.datagram, cached);
        EXPECT_EQ(answer.send, c.send);
        EXPECT_EQ(answer.line, c.line);
        // Tests just the LOG_ICP bit, so the level may carry other bits as well.
        EXPECT_NE(answer.level & LOG_ICP, 0);
        // Without an answer the packet has no agreed content, so the row ends after the send flag
        // and the log line.
        if (!c.send) continue;
        const icp_packet& out = answer.packet;
        EXPECT_EQ(out.opcode, c.opcode);
        EXPECT_EQ(out.version, c.datagram.version);
        // The number has to come back unchanged, since the asker uses it to match an answer to its
        // query.
        EXPECT_EQ(out.request_number, c.datagram.request_number);
        EXPECT_EQ(out.options, c.datagram.options);
        EXPECT_EQ(out.option_data, c.datagram.option_data);
        EXPECT_EQ(out.sender_address, c.datagram.sender_address);
        // An error answer is a bare header: nothing of the faulty payload is sent back.
        if (c.opcode == ICP_OP_INVALID) {
            EXPECT_EQ(out.length, ICP_HEADER_SIZE);
            EXPECT_EQ(out.payload, "");
        } else {
            // The requester address is dropped; the URL moves up.
            EXPECT_EQ(out.length, c.datagram.length - 4);
            EXPECT_EQ(out.payload, c.datagram.payload.substr(4));
            // The length field must agree with the bytes that really go on the wire.
            EXPECT_EQ(icp_packet_encode(out).size(), out.length);
        }
    }
    // Two lookups for eleven datagrams: the ones that are no query, have no usable URL or do not
    // parse must be settled before the cache is asked.
    EXPECT_EQ(asked, (std::vector<std::string>{"http://cached.example:80/x", "http://other.example:8080/y"}));
}

class IcpServerAccess : public AccessFixture {
protected:
    // Puts the question to the policy, lists and default rule that configure last loaded, so
    // configure has to run first. The default port is the one that the interfaces rule for *:3130
    // has to match.
    bool admits(const char* address, int port = 3130) {
        return icp_access_admits(*section->policy, section->allow_list, section->deny_list, section->default_rule,
                                 address, port);
    }
};

// A datagram carries no login, so a rule that demands one cannot admit it even when the address
// matches. The interface rows compare the rule's port with the port passed to admits: *:3130
// matches, *:8080 does not.
TEST_F(IcpServerAccess, OnlyAnonymousRulesAdmitADatagram) {
    const std::string loopback = "<client_ranges>127.0.0.1</client_ranges><permissions>127</permissions>";
    struct Case {
        const char* what;
        int policy;
        std::string entries;
        const char* address;
        bool admitted;
    } cases[] = {
        {"an allowed address", 1, access_entry("allow", loopback), "127.0.0.1", true},
        {"another address", 1, access_entry("allow", loopback), "127.0.0.2", false},
        {"no rules under policy 1", 1, "", "127.0.0.1", false},
        {"no rules under policy 0: the default rule", 0, "", "10.9.9.9", true},
        {"a denied address under policy 0", 0,
         access_entry("deny", "<client_ranges>10.0.0.0-10.255.255.255</client_ranges>"), "10.1.2.3", false},
        {"a rule that wants a password", 1,
         access_entry("allow", loopback + "<user>peer</user><password>secret</password>"), "127.0.0.1", false},
        {"a rule that wants a system login", 1, access_entry("allow", loopback + "<auth_mode>1</auth_mode>"),
         "127.0.0.1", false},
        {"a rule for the ICP port", 1, access_entry("allow", loopback + "<interfaces>*:3130</interfaces>"), "127.0.0.1",
         true},
        {"a rule for a listener's port", 1, access_entry("allow", loopback + "<interfaces>*:8080</interfaces>"),
         "127.0.0.1", false},
        {"an address that does not read", 1, access_entry("allow", loopback), "not an address", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        configure(c.policy, c.entries);
        EXPECT_EQ(admits(c.address), c.admitted);
    }
}

namespace {

// Holds one bound socket for the life of the object and closes it at the end, so it must not be
// copied: two copies would close the same descriptor.
struct Udp {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    // Port 0 lets the kernel choose a free port.
    explicit Udp(const char* ip, int port = 0) {
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, ip, &address.sin_addr);
        // A fatal assertion cannot be used in a constructor, so a failed bind marks the test as
        // failed and the code carries on.
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << ip;
        socklen_t length = sizeof address;
        // Writes the port the kernel chose back into address, where free_udp_port reads it.
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    }
    ~Udp() { close(fd); }
    void send(const std::string& wire, int port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The datagrams waiting now, without waiting for more.
    std::vector<icp_packet> waiting() {
        std::vector<icp_packet> got;
        sockaddr_in from{};
        icp_packet packet;
        while (icp_packet_receive(fd, &from, &packet) > 0) got.push_back(packet);
        return got;
    }
};

// The port is read before probe is destroyed, and the socket closes on return, which leaves the
// number free for the server to bind.
int free_udp_port() {
    Udp probe("127.0.0.1");
    return ntohs(probe.address.sin_port);
}

}  // namespace

// The server handles its datagrams in the order they come and answers each
// at once, so once the answer to a later query is in, an answer to anything
// sent before it would be waiting too.
TEST_F(IcpServerAccess, ServerAnswersOnlyQueriesFromAdmittedSenders) {
    configure(1, access_entry("allow", "<client_ranges>127.0.0.1</client_ranges><permissions>127</permissions>"));
    int port = free_udp_port();
    int server = icp_server_socket(port);
    ASSERT_GE(server, 0);
    LogCapture log;
    log_repeats_forget();
    Udp admitted("127.0.0.1"), stranger("127.0.0.2");
    // Waits up to five seconds for a datagram, then handles exactly one. Without the wait the
    // server could look before the datagram is there. A failed assertion leaves the lambda, not
    // the test.
    auto serve = [&]() {
        pollfd wait = {server, POLLIN, 0};
        ASSERT_EQ(poll(&wait, 1, 5000), 1);
        icp_server_datagram(server, port);
    };

    // The three datagrams carry the numbers 1, 5 and 3, so the number in an answer tells which one
    // caused it.
    stranger.send(icp_packet_encode(query_for("http://a.example/", 1)), port);
    serve();
    admitted.send(icp_packet_encode(with_payload(ICP_OP_HIT, "http://a.example/" + std::string(1, '\0'))), port);
    serve();
    admitted.send(icp_packet_encode(query_for("http://a.example/", 3)), port);
    serve();

    std::vector<icp_packet> answers = admitted.waiting();
    // Fatal, because the next lines index the first answer.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].request_number, 3u);
    EXPECT_EQ(answers[0].opcode, ICP_OP_MISS);  // no cache in this test
    EXPECT_TRUE(stranger.waiting().empty());
    EXPECT_TRUE(log.has("[IP:127.0.0.2] access policy has refused an ICP datagram")) << log.all();
    EXPECT_TRUE(log.has("unhandled ICP opcode: ICP_OP_HIT"));
    close(server);
}

TEST(IcpServerSocket, PortsOutsideTheRangeDoNotStart) {
    LogCapture log;
    // One value just below the range of port numbers and one just above it, since 65535 is the
    // highest. Each must give -1 and its own log line, hence the count of 2.
    for (int port : {-1, 65536}) EXPECT_EQ(icp_server_socket(port), -1) << port;
    EXPECT_EQ(log.count("failed to start ICP thread"), 2);
}
