// The ICP query exchange against scripted peers on loopback: what a query
// carries, ranking by HIT and MISS, dead marks for silent peers, and
// replies from anyone but the peer asked.
#include "cache.h"
#include "connection.h"
#include "forward.h"
#include "header.h"
#include "icp_packet.h"
#include "icp_rank.h"
#include "log_capture.h"
#include "settings.h"
#include "shipped_description.h"
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The port stays 0 from the zeroed address, so the kernel picks a free one and parallel test runs
// do not collide. The caller owns the descriptor and has to close it.
int udp_bound() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// Reads back the port the kernel chose in udp_bound, in host byte order, which is the form the
// configuration text needs.
int port_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// An ICP peer that answers every query with one opcode (none: silent),
// from its own socket or from another one.
class FakeIcpPeer {
public:
    // OTHER_PORT answers through a second socket, so the reply has the right address and number
    // but a source port that was not asked.
    enum class From { SAME_PORT, OTHER_PORT };
    // Taken out of the opcode range by this class: serve() still records the query but sends
    // nothing back.
    static constexpr uint8_t SILENT = 255;

    // The sockets are bound by the member initialisers, so the port is known as soon as the
    // constructor returns. The thread is started in the body, when the lock, the vector and the
    // flag it uses already exist.
    FakeIcpPeer(uint8_t opcode, From from = From::SAME_PORT, bool wrong_number = false)
        : opcode_(opcode), from_(from), wrong_number_(wrong_number) {
        port = port_of(fd_);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: serve() uses both descriptors until its loop ends, so they may be closed
    // only after the join. Closed earlier, a number could be reused by another socket while the
    // thread still polls it.
    ~FakeIcpPeer() {
        stop_ = true;
        thread_.join();
        close(fd_);
        close(other_);
    }
    // Returns a copy made under the lock, because serve() may append while the test looks at the
    // result.
    std::vector<icp_packet> queries() {
        std::lock_guard<std::mutex> hold(lock_);
        return queries_;
    }

    int port = 0;

private:
    void serve() {
        while (!stop_) {
            pollfd wait = {fd_, POLLIN, 0};
            // The 20 ms limit makes the loop look at stop_ again when no query comes; without it
            // the join in the destructor could wait forever.
            if (poll(&wait, 1, 20) != 1) continue;
            sockaddr_in from{};
            icp_packet query;
            if (icp_packet_receive(fd_, &from, &query) < 0) continue;
            {
                // The query is stored before the reply goes out, so a test that has seen the
                // answer's effect also finds the query in queries().
                std::lock_guard<std::mutex> hold(lock_);
                queries_.push_back(query);
            }
            if (opcode_ == SILENT) continue;
            icp_packet reply = query;
            reply.opcode = opcode_;
            // A query's payload begins with the four-byte requester address, which a reply does
            // not have. Both the payload and the length drop those four bytes: a query of length
            // 51 gets a reply of length 47.
            reply.payload = query.payload.substr(4);
            reply.length = static_cast<uint16_t>(query.length - 4);
            // Moves the number one past the query's, so the reply comes from the right socket but
            // matches no number this peer was sent in that query.
            if (wrong_number_) reply.request_number++;
            icp_packet_send(from_ == From::SAME_PORT ? fd_ : other_, from, reply);
        }
    }

    uint8_t opcode_;
    From from_;
    bool wrong_number_;
    int fd_ = udp_bound();
    int other_ = udp_bound();
    // Written by the destroying thread and read by serve(), hence atomic.
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<icp_packet> queries_;  // guarded by lock_
    std::thread thread_;
};

struct ConnectionFree {
    void operator()(CONNECTION_T* c) const { connection_free(c); }
};

// A parsed request for http://origin.example/page as the driver hands it over.
struct Request {
    // The header is declared before the connection and so is destroyed after it. The connection
    // only borrows it.
    HeaderPtr header{header_new()};
    std::unique_ptr<CONNECTION_T, ConnectionFree> connection{connection_new()};
    explicit Request(int port = 80) {
        header->request_kind = HDR_ABSOLUTE;
        header_text_set(&header->scheme, "http");
        header_text_set(&header->host, "origin.example");
        header_text_set(&header->path, "/page");
        header->port = static_cast<uint32_t>(port);
        // The port is spelled out even when it is 80. The query test relies on this: it expects
        // the ICP URL to leave out :80 but to keep :8080.
        std::string full = "http://origin.example:" + std::to_string(port) + "/page";
        header_text_set(&header->full_url, full.c_str());
        connection->header = header.get();
        // The two addresses end up in different places of the query: the client's in the first
        // four payload bytes, the interface's in the sender address field.
        connection->client_ip = strdup("192.0.2.7");
        connection->interface_ip = strdup("198.51.100.1");
    }
    // Takes the borrowed header away before connection_free runs, so that HeaderPtr stays its only
    // owner.
    ~Request() { connection->header = nullptr; }
    CONNECTION_T* get() { return connection.get(); }
    std::string host() const { return connection->forward_host ? connection->forward_host : ""; }
    int port() const { return connection->forward_port; }
};

// Each test runs with its own cache and forward sections. The cache section is needed because the
// ICP timeout is a cache setting, and it is reached through the global cache_section.
class ForwardIcpTest : public ::testing::Test {
protected:
    std::unique_ptr<CacheSection> cache;
    std::unique_ptr<ForwardSection> section;
    CacheSection* saved_cache = nullptr;
    int saved_loglevel = loglevel;

    void SetUp() override {
        shipped_description();
        saved_cache = cache_section;
        cache = std::make_unique<CacheSection>();
        cache_section = cache.get();
        section = std::make_unique<ForwardSection>();
        // Adds the two log bits to the current level, for the tests that search the captured log
        // for ICP lines.
        loglevel |= LOG_ICP | LOG_FORWARD;
    }
    void TearDown() override {
        loglevel = saved_loglevel;
        section.reset();
        // The global pointer is put back before the test's cache section is destroyed, so it does
        // not point at freed memory in between.
        cache_section = saved_cache;
        cache.reset();
        sectionxml = nullptr;
    }
    // Loads a complete cache section in which only the ICP timeout varies. Tests with answering
    // peers pass 5000, so a slow machine does not lose a reply; tests without a usable reply pass
    // 100 or 300, because there the wait has to run out.
    void timeout(int milliseconds) {
        auto config = document_from(
            "<quorvanel><cache><enabled>0</enabled><violations>0</violations><memorysize>1M</memorysize>"
            "<memoryextra>0</memoryextra><minsize>0</minsize><maxsize>0</maxsize><prefetchwindow>0</prefetchwindow>"
            "<icpport>0</icpport><icptimeout>" +
            std::to_string(milliseconds) +
            "</icptimeout><storeselection>0</storeselection><journallimit>0</journallimit>"
            "<cleaninterval>0</cleaninterval></cache></quorvanel>");
        ASSERT_EQ(cache->load(config.get(), 1), 1);
    }
    // ICP peers on loopback; each one's HTTP port is 1000 + its index, so
    // the choice shows which was taken.
    struct Peer {
        const char* mode;
        int icp_port;
    };
    // Builds one rule per peer, with CARP off so that the ICP answers decide. Each call loads the
    // rules anew, so a pointer obtained from rule() before it must not be used after it.
    void peers(const std::vector<Peer>& list) {
        std::string text = "<quorvanel><forward><enabled>true</enabled><carp>false</carp>";
        for (size_t i = 0; i < list.size(); i++)
            text +=
                "<forward><enabled>true</enabled><comment/><ldap_profiles/><profiles/><host>127.0.0.1</host>"
                "<user/><password/><domain/><port>" +
                std::to_string(1000 + i) + "</port><icp>" + list[i].mode + "</icp><icp_port>" +
                std::to_string(list[i].icp_port) +
                "</icp_port><type>http</type><protocols>http,ftp,connect</protocols></forward>";
        text += "</forward></quorvanel>";
        auto config = document_from(text);
        ASSERT_EQ(section->load(config.get(), 1), 1);
    }
    // The index counts candidates, which equals the position in the list given to peers() as long
    // as every rule accepts a plain http request. With fewer candidates at() throws instead of
    // reading past the end.
    Forward* rule(size_t index) {
        std::shared_lock<Section> hold(*section);
        Request r;
        return section->candidates_gather(r.get()).at(index).forward;
    }
};

}  // namespace

// Two requests, one on the default port and one on 8080, go to the same peer, so the queries can
// be compared with each other as well as with the expected bytes.
TEST_F(ForwardIcpTest, QueryCarriesTheRequestAndTheAddresses) {
    timeout(5000);
    FakeIcpPeer peer(ICP_OP_MISS);
    peers({{"parent", peer.port}});
    for (int port : {80, 8080}) {
        Request r(port);
        section->forward_do(r.get());
    }
    std::vector<icp_packet> got = peer.queries();
    ASSERT_EQ(got.size(), 2u);
    const char* urls[] = {"http://origin.example/page", "http://origin.example:8080/page"};
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(urls[i]);
        EXPECT_EQ(got[i].opcode, ICP_OP_QUERY);
        EXPECT_EQ(got[i].version, 3);
        // 25 is the 20-byte ICP header, the four-byte requester address and the closing zero byte.
        // The first URL has 26 characters, which gives 51.
        EXPECT_EQ(got[i].length, 25 + strlen(urls[i]));
        EXPECT_EQ(got[i].options, 0u);
        EXPECT_EQ(got[i].sender_address, ntohl(inet_addr("198.51.100.1")));
        EXPECT_EQ(got[i].payload, std::string("\xc0\x00\x02\x07", 4) + urls[i] + '\0');
    }
    // Different numbers are what lets a reply be matched to its own query.
    EXPECT_NE(got[0].request_number, got[1].request_number);
}

TEST_F(ForwardIcpTest, ChoiceFollowsTheAnswers) {
    timeout(5000);
    using From = FakeIcpPeer::From;
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, uint8_t>> peers;  // mode and answer
        const char* host;
        int port;
        int peer_code;
    } cases[] = {
        {"two parents: the HIT wins",
         {{"parent", ICP_OP_MISS}, {"parent", ICP_OP_HIT}},
         "127.0.0.1",
         1001,
         PEER_PARENT_HIT},
        {"a parent's MISS is still taken", {{"parent", ICP_OP_MISS}}, "127.0.0.1", 1000, PEER_FIRST_PARENT_MISS},
        {"a sibling's HIT outranks a parent's",
         {{"parent", ICP_OP_HIT}, {"sibling", ICP_OP_HIT}},
         "127.0.0.1",
         1001,
         PEER_SIBLING_HIT},
        {"a sibling's MISS sends the request direct", {{"sibling", ICP_OP_MISS}}, "", 0, 0},
        {"a denial ranks nothing", {{"parent", ICP_OP_DENIED}}, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Held by pointer because a peer owns a thread and a mutex and cannot be moved when the
        // vector grows.
        std::vector<std::unique_ptr<FakeIcpPeer>> fakes;
        std::vector<Peer> list;
        for (const auto& p : c.peers) {
            fakes.push_back(std::make_unique<FakeIcpPeer>(p.second, From::SAME_PORT));
            list.push_back({p.first, fakes.back()->port});
        }
        peers(list);
        Request r;
        section->forward_do(r.get());
        EXPECT_EQ(r.host(), c.host);
        EXPECT_EQ(r.port(), c.port);
        EXPECT_EQ(r.get()->log_entry.peer_code, c.peer_code);
        // Each peer is asked exactly once, whatever the others answer.
        for (auto& fake : fakes) EXPECT_EQ(fake->queries().size(), 1u);
        // A status of 0 means no dead mark. Any answer counts as a sign of life, so a peer that
        // said MISS or DENIED is not marked even where the request goes direct.
        for (size_t i = 0; i < list.size(); i++) EXPECT_EQ(section->get_status(rule(i)), 0) << i;
    }
}

// Three requests follow one mark through its life: the first waits in vain and sets it, the second
// falls within its time, the third comes after it has run out.
TEST_F(ForwardIcpTest, SilentPeerIsLeftOutForThirtySeconds) {
    timeout(100);
    LogCapture log;
    FakeIcpPeer silent(FakeIcpPeer::SILENT);
    peers({{"parent", silent.port}});
    Request first;
    section->forward_do(first.get());
    EXPECT_EQ(first.host(), "");
    EXPECT_EQ(silent.queries().size(), 1u);
    EXPECT_EQ(log.count("[IP:192.0.2.7] no ICP response received from 127.0.0.1"), 1);
    Forward* marked = rule(0);
    // The status is the time at which the mark was set, kept to check that the second request does
    // not renew it.
    time_t since = section->get_status(marked);
    EXPECT_NE(since, 0);

    Request within;
    section->forward_do(within.get());
    EXPECT_EQ(silent.queries().size(), 1u);  // not asked, not waited for
    EXPECT_EQ(section->get_status(marked), since);

    // Thirty seconds on (no other thread touches the mark here).
    marked->dead_since = since - ICP_DEAD_SECONDS;
    // The mark was moved back instead of sleeping. Now the peer is asked again, stays silent
    // again, and gets a second log line and a new mark.
    Request after;
    section->forward_do(after.get());
    EXPECT_EQ(silent.queries().size(), 2u);
    EXPECT_EQ(log.count("no ICP response received from 127.0.0.1"), 2);
    // Not strictly greater: the times are whole seconds, and the whole test may run within one of
    // them.
    EXPECT_GE(section->get_status(marked), since);
}

// Each case breaks one half of the match, the source port or the number, and leaves the other
// right, so both checks are shown to be needed. The answer is a HIT from a sibling, which would
// win if it were accepted.
TEST_F(ForwardIcpTest, RepliesFromOthersThanThePeerAskedAreIgnored) {
    timeout(300);
    using From = FakeIcpPeer::From;
    struct Case {
        const char* what;
        From from;
        bool wrong_number;
        const char* logged;
    } cases[] = {
        {"the right number from another port", From::OTHER_PORT, false,
         "carries the number of the query to 127.0.0.1:"},
        {"the right port with another number", From::SAME_PORT, true, "received unknown ICP response number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        FakeIcpPeer spoofer(ICP_OP_HIT, c.from, c.wrong_number);
        peers({{"sibling", spoofer.port}});
        Request r;
        section->forward_do(r.get());
        EXPECT_EQ(r.host(), "");  // the HIT did not count
        EXPECT_TRUE(log.has(c.logged)) << log.all();
        // An ignored reply does not end the wait or count as an answer: the peer asked is logged
        // as silent and marked dead, just as if nothing had arrived.
        EXPECT_TRUE(log.has("no ICP response received from 127.0.0.1"));
        EXPECT_NE(section->get_status(rule(0)), 0);
    }
}
