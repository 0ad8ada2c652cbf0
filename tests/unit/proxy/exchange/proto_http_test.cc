// The HTTP exchange over socket pairs with a scripted origin server: bodies
// relayed byte for byte, header-only answers, Expect: 100-continue, the
// keep-alive decisions, buffered processing and decoding, the download
// allowance, the answers when the server says nothing or too little, and an
// upstream proxy that refuses a body early: a held one goes again on a new
// connection, the refusal of one relayed once reaches the client whole, a
// failed reconnection is the request's one answer, and the new connection
// is kept exactly when its request and answer were whole.
#include "proto_http.h"
#include "base64.h"
#include "connection.h"
#include "connection_link.h"
#include "connection_transfer.h"
#include "fake_peer.h"
#include "filebuf.h"
#include "general.h"
#include "global.h"
#include "hash.h"
#include "header.h"
#include "hstream.h"
#include "log_capture.h"
#include "processors.h"
#include "proto_http_buffer.h"
#include "proto_http_read.h"
#include "shipped_description.h"
#include "socket.h"
#include "stats.h"
#include "templates.h"
#include "urlcommand.h"
#include "xml.h"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <strings.h>
#include <thread>
#include <unistd.h>

namespace {

std::string pattern(size_t n) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; i++) text[i] = char('a' + (i * 7 + i / 26) % 26);
    return text;
}

// One rule of the general section; `extra` elements come first and win.
std::string general_rule(const std::string& extra) {
    return "<rule>" + extra +
           "<enabled>1</enabled><comment/><ldapprofiles/><profiles/><ctimeout>0</ctimeout><timeout>0</timeout>"
           "<keeptimeout>0</keeptimeout><maxdbuffer>1M</maxdbuffer><maxubuffer>0</maxubuffer>"
           "<bufferwait>0</bufferwait><cportrange/><encodemime/><compressout>0</compressout>"
           "<compressin>0</compressin><xforwardedfor>0</xforwardedfor><via>0</via></rule>";
}

size_t header_end(const std::string& text) {
    size_t end = text.find("\r\n\r\n");
    return end == std::string::npos ? std::string::npos : end + 4;
}

// The value of a header line of a block, or "" (names without case).
std::string line_value(const std::string& block, const std::string& name) {
    size_t at = 0;
    while ((at = block.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (strncasecmp(block.c_str() + at, (name + ":").c_str(), name.size() + 1) == 0) {
            size_t start = block.find_first_not_of(' ', at + name.size() + 1);
            return block.substr(start, block.find("\r\n", start) - start);
        }
    }
    return "";
}

// Reads one request at the origin's end: its header block and, when wanted,
// as many body bytes as its Content-Length names.
std::string origin_read_request(int fd, bool with_body = true) {
    std::string got;
    char buf[65536];
    size_t want = std::string::npos;
    while (want == std::string::npos || got.size() < want) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 5000) <= 0) break;
        ssize_t n = read(fd, buf, want == std::string::npos ? sizeof buf : std::min(sizeof buf, want - got.size()));
        if (n <= 0) break;
        got.append(buf, size_t(n));
        size_t end = header_end(got);
        if (want == std::string::npos && end != std::string::npos) {
            std::string length = line_value(got.substr(0, end), "Content-Length");
            want = end + (with_body && !length.empty() ? size_t(std::stoul(length)) : 0);
        }
    }
    return got;
}

// The exchange of one request with a scripted origin on the far end of the
// connection's server socket.
class Exchange : public ::testing::Test {
protected:
    std::unique_ptr<ConnectionLink> link;
    CONNECTION_T* c = nullptr;
    std::unique_ptr<TemplateSection> templates;
    std::unique_ptr<GeneralSection> general;
    std::thread origin;
    std::string received;  // what the origin was sent

    void SetUp() override {
        shipped_description();
        protocol_http_read_register();  // as at start-up
        templates = std::make_unique<TemplateSection>();
        template_section = templates.get();
        general_with("");
        link = std::make_unique<ConnectionLink>();
        c = link->connection;
        c->client_id = 41;
        c->body = new Filebuf();
        c->flags |= CONN_PROCESS;  // as the driver sets it before the handlers
    }
    void TearDown() override {
        if (origin.joinable()) origin.join();
        delete c->body;
        c->body = nullptr;
        link.reset();
        template_section = nullptr;
        general_section = nullptr;
        connection_response_hooks_set(ResponseHooks{});
    }
    void general_with(const std::string& extra) {
        general = std::make_unique<GeneralSection>();
        TiXmlDocument doc;
        std::string text = "<quorvanel><general><hostname>p</hostname><tempdir>/tmp</tempdir><linelength>0</linelength>"
                           "<poolsize>1</poolsize><pooltimeout>1</pooltimeout>" +
                           general_rule(extra) + "</general></quorvanel>";
        doc.Parse(text.c_str());
        ASSERT_EQ(general->load(&doc, 1), 1);
        general_section = general.get();
    }
    // The request as the driver leaves it: parsed, keep-alive decided.
    void request(const std::string& text) {
        c->header = ConnectionLink::request(text);
        ASSERT_NE(c->header, nullptr);
        if (strcasecmp(c->header->method, "HEAD") == 0) c->flags |= CONN_NO_BODY;
        keepalive_check_client(c);
    }
    // The origin reads the request and answers; close_after ends its side.
    void serve(const std::string& answer, bool close_after = false) {
        int fd = link->server_peer;
        origin = std::thread([this, fd, answer, close_after] {
            received = origin_read_request(fd);
            ConnectionLink::send_all(fd, answer);
            if (close_after) shutdown(fd, SHUT_WR);
        });
    }
    int run() {
        int result = protocol_http(c);
        if (origin.joinable()) origin.join();
        return result;
    }
    std::string client_got() { return ConnectionLink::read_now(link->client_peer); }
};

const char* const GET = "GET http://origin.test/a HTTP/1.1\r\nHost: origin.test\r\nConnection: keep-alive\r\n\r\n";

// --- relaying bodies ----------------------------------------------------

struct RelayCase {
    const char* name;
    std::string head;          // response header block
    std::string wire_body;     // as the origin sends it
    std::string client_body;   // as the client must get it
    bool origin_closes;
    int server_keepalive;
    int keepalive;
};

TEST_F(Exchange, BodiesAreRelayedByteForByte) {
    std::string data = pattern(20000);
    std::string chunked = "1000\r\n" + data.substr(0, 4096) + "\r\n3e20\r\n" + data.substr(4096) + "\r\n0\r\n\r\n";
    const RelayCase cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n", data, data, false, 1, 1},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked, chunked, false, 1, 1},
        {"close", "HTTP/1.0 200 OK\r\n\r\n", data, data, true, 0, 0},
    };
    for (const RelayCase& k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        request(GET);
        serve(k.head + k.wire_body, k.origin_closes);
        EXPECT_EQ(run(), 1);
        std::string got = client_got();
        size_t end = header_end(got);
        ASSERT_NE(end, std::string::npos) << got;
        EXPECT_EQ(got.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0);
        EXPECT_EQ(got.substr(end), k.client_body);
        EXPECT_EQ(c->server_keepalive, k.server_keepalive);
        EXPECT_EQ(c->keepalive, k.keepalive);
        EXPECT_EQ(c->log_entry.status, 200);
        EXPECT_EQ(c->log_entry.size, int64_t(data.size()));
        EXPECT_EQ(c->rheader, nullptr);  // the exchange frees what it parsed
        // The origin got the request in origin form, once.
        EXPECT_EQ(received.rfind("GET /a HTTP/1.1\r\n", 0), 0u) << received;
    }
}

struct HeaderOnlyCase {
    const char* name;
    const char* request;
    const char* answer;
};

TEST_F(Exchange, HeadAndBodilessStatusesGetTheHeaderAlone) {
    const HeaderOnlyCase cases[] = {
        {"HEAD", "HEAD http://origin.test/a HTTP/1.1\r\nHost: origin.test\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"},
        {"204", GET, "HTTP/1.1 204 No Content\r\n\r\n"},
        {"304", GET, "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n"},
    };
    for (const HeaderOnlyCase& k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        request(k.request);
        serve(k.answer);
        EXPECT_EQ(run(), 1);
        std::string got = client_got();
        size_t end = header_end(got);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(got.size(), end) << "no body: " << got;
        EXPECT_EQ(c->server_keepalive, 0);
    }
}

// --- Expect: 100-continue -----------------------------------------------

const char* const POST_EXPECT =
    "POST http://origin.test/form HTTP/1.1\r\nHost: origin.test\r\nContent-Length: 5\r\n"
    "Expect: 100-continue\r\nConnection: keep-alive\r\n\r\n";

TEST_F(Exchange, ContinueThenBodyThenOnlyTheFinalAnswerReachesTheClient) {
    request(POST_EXPECT);
    c->body->Add("hello", 5);
    c->header->hdr_flags &= ~HDR_HAS_BODY;  // the driver buffered it
    int fd = link->server_peer;
    origin = std::thread([this, fd] {
        received = origin_read_request(fd, false);
        ConnectionLink::send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        received += ConnectionLink::read_some(fd, 5);
        ConnectionLink::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(received.substr(received.size() - 5), "hello");
    std::string got = client_got();
    EXPECT_EQ(got.find("100"), std::string::npos) << got;
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(got.substr(header_end(got)), "ok");
}

struct FinalCase {
    const char* name;
    bool direct;  // the body is still unread at the client
};

TEST_F(Exchange, FinalAnswerInsteadOfContinueIsDeliveredAndTheBodyWithheld) {
    for (FinalCase k : {FinalCase{"buffered body", false}, FinalCase{"unbuffered body", true}}) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        request(POST_EXPECT);
        if (k.direct) {
            c->flags |= CONN_DIRECT_POST;
        } else {
            c->body->Add("hello", 5);
            c->header->hdr_flags &= ~HDR_HAS_BODY;
        }
        int fd = link->server_peer;
        origin = std::thread([this, fd] {
            received = origin_read_request(fd, false);
            ConnectionLink::send_all(fd, "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 4\r\n\r\nnope");
        });
        EXPECT_EQ(run(), 1);
        std::string got = client_got();
        EXPECT_EQ(got.rfind("HTTP/1.1 417 ", 0), 0u) << got;
        EXPECT_EQ(got.substr(header_end(got)), "nope");
        EXPECT_EQ(ConnectionLink::read_now(link->server_peer), "") << "the body must not follow";
        EXPECT_EQ(c->server_keepalive, 0);
        // An unread body would otherwise be taken for the next request.
        EXPECT_EQ(c->keepalive, k.direct ? 0 : 1);
    }
}

// --- answers while the request body goes ---------------------------------

// A chunked body whose start the road read, refused by the origin at once:
// the start stops at the refusal and the rest is not attempted (its first
// write would wait for room the origin never makes).
TEST_F(Exchange, AChunkedBodyStoppedInItsStartGoesNoFurther) {
    request(
        "POST http://origin.test/up HTTP/1.1\r\nHost: origin.test\r\nTransfer-Encoding: chunked\r\n"
        "Connection: keep-alive\r\n\r\n");
    c->flags |= CONN_DIRECT_POST;
    std::string start = pattern(4000000);  // the part read: more than the connection takes unread
    c->body->Add(start.data(), unsigned(start.size()));
    c->upload_chunk_left = 1000;
    c->header->hdr_flags |= HDR_HAS_BODY;
    int fd = link->server_peer;
    std::promise<void> done;
    std::shared_future<void> ended = done.get_future().share();
    origin = std::thread([&, fd] {
        received = FakePeer::read_header(fd);
        ConnectionLink::send_all(fd, "HTTP/1.1 413 Too Large\r\nConnection: close\r\nContent-Length: 4\r\n\r\nnope");
        // A writer that waits for room has to be let go, or the test would hang.
        if (ended.wait_for(std::chrono::seconds(3)) != std::future_status::ready) shutdown(fd, SHUT_RDWR);
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(protocol_http(c), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    done.set_value();
    origin.join();
    std::string got = client_got();
    EXPECT_EQ(got.rfind("HTTP/1.1 413 ", 0), 0u) << got.substr(0, 200);
    EXPECT_EQ(got.substr(header_end(got)), "nope");
    EXPECT_EQ(c->keepalive, 0);  // the rest of the body is unread
    EXPECT_EQ(c->server_keepalive, 0);
}

// The part held of a body relayed once (the start of a chunked body, or
// what came of one with a length before its hold let it go) goes to a
// server that takes nothing more; the client leaving meanwhile ends the
// exchange at once, as it ends the sending of a held body, rather than
// after the server's timeout for room and then for an answer.
struct PartHeldCase {
    const char* name;
    const char* framing;  // the request's body line
    uint64_t chunk_left;  // of a chunked body, unread in the chunk its start stopped in
};

class PartHeldExchange : public Exchange, public ::testing::WithParamInterface<PartHeldCase> {};

TEST_P(PartHeldExchange, AClientLeavingWhileItGoesEndsTheExchange) {
    request(std::string("POST http://origin.test/up HTTP/1.1\r\nHost: origin.test\r\n") + GetParam().framing +
            "Connection: keep-alive\r\n\r\n");
    c->flags |= CONN_DIRECT_POST;
    std::string part = pattern(4000000);  // more than the connection takes unread
    c->body->Add(part.data(), unsigned(part.size()));
    c->upload_chunk_left = GetParam().chunk_left;
    c->header->hdr_flags |= HDR_HAS_BODY;
    int fd = link->server_peer;
    std::promise<void> done;
    std::shared_future<void> ended = done.get_future().share();
    origin = std::thread([&, fd] {
        received = FakePeer::read_header(fd);
        // A writer that does not watch the client waits for room: let go.
        if (ended.wait_for(std::chrono::seconds(8)) != std::future_status::ready) shutdown(fd, SHUT_RDWR);
    });
    std::thread leaving([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ConnectionLink::close_end(link->client_peer);
    });
    LogCapture log;
    auto started = std::chrono::steady_clock::now();
    protocol_http(c);
    auto took = std::chrono::steady_clock::now() - started;
    done.set_value();
    leaving.join();
    origin.join();
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_TRUE(log.has("client gone while its request body went to the server")) << log.all();
    EXPECT_EQ(c->server_keepalive, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Exchange, PartHeldExchange,
    ::testing::Values(PartHeldCase{"chunked_start", "Transfer-Encoding: chunked\r\n", 1000},
                      PartHeldCase{"with_a_length", "Content-Length: 5000000\r\n", 0}),
    [](const ::testing::TestParamInfo<PartHeldCase>& info) { return std::string(info.param.name); });

// A server that never answers Expect (HTTP/1.0), or answers it only after
// the wait: the body goes after a moment, not after the read timeout, and
// a 100 that comes late is dropped like any interim answer.
TEST_F(Exchange, ExpectWaitsOnlyAMomentForTheContinue) {
    struct Case {
        const char* name;
        bool late_continue;
    };
    for (const Case& k : {Case{"never", false}, Case{"after the wait", true}}) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        request(POST_EXPECT);
        c->body->Add("hello", 5);
        c->header->hdr_flags &= ~HDR_HAS_BODY;
        c->timeout = 5;
        int fd = link->server_peer;
        origin = std::thread([this, fd, &k] {
            received = origin_read_request(fd, false);
            received += ConnectionLink::read_some(fd, 5, 3000);
            if (k.late_continue) ConnectionLink::send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
            ConnectionLink::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        });
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(run(), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - started,
                  std::chrono::milliseconds(EXPECT_CONTINUE_WAIT * 1000 + 1000));
        EXPECT_EQ(received.substr(received.size() - 5), "hello");
        std::string got = client_got();
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
        EXPECT_EQ(got.substr(header_end(got)), "ok");
    }
}

// --- keep-alive decisions -------------------------------------------------

struct ServerKeepCase {
    const char* response;
    int server_keepalive;
    int keepalive;  // the client's, starting from 1
};

TEST(ExchangeDecisions, ServerKeepAlive) {
    const ServerKeepCase cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", 1, 1},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 1, 1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\n", 0, 1},
        {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", 0, 1},
        {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\n", 1, 1},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\n", 0, 1},
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 1\r\n\r\n", 1, 1},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 1\r\n\r\n", 1, 1},
        // Delimited by the close: neither connection can carry more.
        {"HTTP/1.1 200 OK\r\n\r\n", 0, 0},
        {"HTTP/1.1 404 Not Found\r\n\r\n", 0, 0},
    };
    for (const ServerKeepCase& k : cases) {
        SCOPED_TRACE(k.response);
        ConnectionLink link;
        link.connection->keepalive = 1;
        link.connection->rheader = ConnectionLink::response(k.response);
        ASSERT_NE(link.connection->rheader, nullptr);
        EXPECT_EQ(keepalive_check_server(link.connection), k.server_keepalive);
        EXPECT_EQ(link.connection->server_keepalive, k.server_keepalive);
        EXPECT_EQ(link.connection->keepalive, k.keepalive);
    }
}

TEST(ExchangeDecisions, AnAnswerThatCannotHaveABodyKeepsTheClientConnection) {
    // Nothing ends such an answer's body by the close, so the client's
    // connection goes on; the server's is not reused without framing.
    struct Case {
        const char* request;
        const char* response;
        int keepalive;
    };
    const char* const get = "GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n";
    const Case cases[] = {
        {get, "HTTP/1.1 304 Not Modified\r\n\r\n", 1},
        {get, "HTTP/1.1 204 No Content\r\n\r\n", 1},
        {get, "HTTP/1.1 103 Early Hints\r\n\r\n", 1},
        // The client would go on in the protocol it switched to.
        {get, "HTTP/1.1 101 Switching Protocols\r\n\r\n", 0},
        {"HEAD http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n", 1},
        {get, "HTTP/1.1 200 OK\r\n\r\n", 0},
        {"POST http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.request) + k.response);
        ConnectionLink link;
        link.connection->keepalive = 1;
        link.connection->header = ConnectionLink::request(k.request);
        link.connection->rheader = ConnectionLink::response(k.response);
        ASSERT_NE(link.connection->header, nullptr);
        ASSERT_NE(link.connection->rheader, nullptr);
        EXPECT_EQ(keepalive_check_server(link.connection), 0);
        EXPECT_EQ(link.connection->server_keepalive, 0);
        EXPECT_EQ(link.connection->keepalive, k.keepalive);
    }
    // A failed transfer ends the client's connection all the same.
    ConnectionLink link;
    link.connection->keepalive = 1;
    link.connection->flags |= CONN_TRANSFER_FAILED;
    link.connection->header = ConnectionLink::request(get);
    link.connection->rheader = ConnectionLink::response("HTTP/1.1 304 Not Modified\r\n\r\n");
    keepalive_check_server(link.connection);
    EXPECT_EQ(link.connection->keepalive, 0);
}

TEST(ExchangeDecisions, ClosedServerOrFailedTransferIsNeverReused) {
    ConnectionLink link;
    link.connection->rheader = ConnectionLink::response("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n");
    link.connection->server->closed = true;
    EXPECT_EQ(keepalive_check_server(link.connection), 0);
    link.connection->server->closed = false;
    link.connection->flags |= CONN_TRANSFER_FAILED;
    link.connection->keepalive = 1;
    EXPECT_EQ(keepalive_check_server(link.connection), 0);
    EXPECT_EQ(link.connection->keepalive, 0);
}

struct ClientKeepCase {
    const char* request;
    const char* response;  // or null
    int keepalive;
};

TEST(ExchangeDecisions, ClientKeepAlive) {
    // The client's hop follows the request alone; the server's answer only
    // concerns the server connection.
    const ClientKeepCase cases[] = {
        {"GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", nullptr, 1},
        {"GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", 1},
        {"GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 1},
        {"GET http://h/ HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", 0},
        {"GET http://h/ HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n", nullptr, 1},
        {"GET http://h/ HTTP/1.1\r\nHost: h\r\nKeep-Alive: 300\r\n\r\n", nullptr, 1},
        {"GET http://h/ HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", 0},
        {"GET http://h/ HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nProxy-Connection: close\r\n\r\n", nullptr,
         0},
        {"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\nConnection: keep-alive\r\n\r\n", nullptr, 0},
    };
    for (const ClientKeepCase& k : cases) {
        SCOPED_TRACE(k.request);
        ConnectionLink link;
        link.connection->header = ConnectionLink::request(k.request);
        ASSERT_NE(link.connection->header, nullptr);
        if (k.response) link.connection->rheader = ConnectionLink::response(k.response);
        keepalive_check_client(link.connection);
        EXPECT_EQ(link.connection->keepalive, k.keepalive);
    }
}

TEST(ExchangeDecisions, StatusesThatEndServerReuse) {
    for (int status : {400, 403, 404, 405, 406, 408, 412, 416, 500, 503, 505})
        EXPECT_EQ(resp_code_check(status), 0) << status;
    for (int status : {200, 204, 206, 301, 302, 304, 401, 402, 407, 417, 501 + 5})
        EXPECT_EQ(resp_code_check(status), 1) << status;
}

TEST_F(Exchange, KeepAliveResponseLeavesTheServerConnectionReusable) {
    request(GET);
    serve("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(c->server_keepalive, 1);
    // The next request goes out on the same connection.
    http_header_free(c->header);
    c->header = nullptr;
    request("GET http://origin.test/b HTTP/1.1\r\nHost: origin.test\r\nConnection: keep-alive\r\n\r\n");
    serve("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ndef");
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(received.rfind("GET /b HTTP/1.1\r\n", 0), 0u);
    std::string got = client_got();
    EXPECT_EQ(got.substr(got.size() - 3), "def");
}

struct ChallengeCase {
    const char* answer;
    const char* challenge_line;
};

TEST_F(Exchange, ChallengesPassedToTheClientMakeTheServerConnectionPrivate) {
    const ChallengeCase cases[] = {
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"o\"\r\nContent-Length: 0\r\n\r\n",
         "WWW-Authenticate: Basic realm=\"o\""},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"u\"\r\n"
         "Content-Length: 0\r\n\r\n",
         "Proxy-Authenticate: Basic realm=\"u\""},
    };
    for (const ChallengeCase& k : cases) {
        SCOPED_TRACE(k.challenge_line);
        TearDown();
        SetUp();
        request(GET);
        serve(k.answer);
        c->forward_mode = FORWARD_HTTP;
        EXPECT_EQ(run(), 1);
        EXPECT_NE(client_got().find(k.challenge_line), std::string::npos);
        EXPECT_EQ(c->pool_owner, c->client_id);
    }
}

TEST_F(Exchange, ATemplateNamedAfterTheStatusReplacesTheResponse) {
    char directory[] = "/tmp/qvxchXXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::string file = std::string(directory) + "/missing.html";
    FILE* out = fopen(file.c_str(), "w");
    fputs("our own page", out);
    fclose(out);
    TiXmlDocument doc;
    std::string text = "<quorvanel><templates><directory/><template><enabled>true</enabled><comment/>"
                       "<ldapprofiles/><profiles/><name>404</name><file>" + file +
                       "</file><mime>text/html</mime><code>-1</code><type>file</type><parse>false</parse>"
                       "</template></templates></quorvanel>";
    doc.Parse(text.c_str());
    ASSERT_EQ(templates->load(&doc, 1), 1);
    request(GET);
    serve("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
    EXPECT_EQ(run(), 1);
    std::string got = client_got();
    EXPECT_EQ(got.rfind("HTTP/1.1 404 ", 0), 0u) << got;
    EXPECT_EQ(got.substr(header_end(got)), "our own page");
    EXPECT_EQ(c->server_keepalive, 0);  // its own body was never read
    unlink(file.c_str());
    rmdir(directory);
}

// --- failures of the server -------------------------------------------------

TEST_F(Exchange, SilenceAfterTheRequestBodyGetsAnErrorPageAndNoResend) {
    request("POST http://origin.test/form HTTP/1.1\r\nHost: origin.test\r\nContent-Length: 5\r\n\r\n");
    c->body->Add("hello", 5);
    c->header->hdr_flags &= ~HDR_HAS_BODY;
    c->timeout = 1;
    int fd = link->server_peer;
    origin = std::thread([this, fd] { received = origin_read_request(fd); });
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(received.substr(received.size() - 5), "hello");
    // Nothing else arrives at the origin: the request went once.
    EXPECT_EQ(ConnectionLink::read_now(link->server_peer), "");
    std::string got = client_got();
    EXPECT_EQ(got.rfind("HTTP/1.1 504 ", 0), 0u) << got;  // timed out
    EXPECT_EQ(c->log_entry.status, 504);
    EXPECT_EQ(c->server_keepalive, 0);
}

TEST_F(Exchange, AnUnreadableResponseGetsTheBadResponsePage) {
    const char* const ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const char* const upgrade =
        "GET http://origin.test/ws HTTP/1.1\r\nHost: origin.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    const struct {
        const char* name;
        const char* request;
        std::string answer;
    } cases[] = {
        {"status 0", GET, "HTTP/1.1 0 Zero\r\nContent-Length: 2\r\n\r\nok"},
        {"status 1000", GET, "HTTP/1.1 1000 Unknown\r\nContent-Length: 2\r\n\r\nok"},
        {"status 10", GET, "HTTP/1.1 10 Ten\r\nContent-Length: 2\r\n\r\nok"},
        {"interim body run into the final answer", GET,
         std::string("HTTP/1.1 100 Continue\r\nContent-Length: 5\r\n\r\nhello") + ok},
        {"interim body line before the final answer", GET,
         std::string("HTTP/1.1 103 Early Hints\r\n\r\nhello\r\n") + ok},
        {"switch", GET, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
        // The request's Upgrade went no further than the proxy.
        {"switch to a client that asked", upgrade,
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        request(k.request);
        serve(k.answer);
        EXPECT_EQ(run(), -1);
        std::string got = client_got();
        EXPECT_NE(got.find("X-Template: badresponse"), std::string::npos) << got;
        EXPECT_EQ(got.rfind("HTTP/1.1 502 ", 0), 0u) << got;
        EXPECT_EQ(c->log_entry.status, 502);
        EXPECT_EQ(c->server_keepalive, 0);
        EXPECT_EQ(c->rheader, nullptr);
    }
}

// A 101 given for the 100 that an Expect line waits for is no leave to send
// the body: it is the server's answer, and refused as such.
TEST_F(Exchange, ASwitchInsteadOfContinueIsRefusedAndTheBodyWithheld) {
    request(POST_EXPECT);
    c->body->Add("hello", 5);
    c->header->hdr_flags &= ~HDR_HAS_BODY;
    int fd = link->server_peer;
    origin = std::thread([this, fd] {
        received = origin_read_request(fd, false);
        ConnectionLink::send_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n");
    });
    EXPECT_EQ(run(), -1);
    std::string got = client_got();
    EXPECT_EQ(got.rfind("HTTP/1.1 502 ", 0), 0u) << got;
    EXPECT_EQ(ConnectionLink::read_now(link->server_peer), "") << "the body must not follow";
}

TEST_F(Exchange, InterimAnswersAreDroppedAndTheFinalOneDelivered) {
    for (const char* interim : {"HTTP/1.1 102 Processing\r\n\r\n", "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"}) {
        SCOPED_TRACE(interim);
        TearDown();
        SetUp();
        request(GET);
        c->keepalive = 1;
        serve(std::string(interim) + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        EXPECT_EQ(run(), 1);
        std::string got = client_got();
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
        EXPECT_EQ(got.substr(header_end(got)), "ok");
        EXPECT_EQ(c->keepalive, 1);
    }
}

TEST_F(Exchange, EndlessInterimAnswersEndAsABadResponse) {
    request(GET);
    std::string answers;
    for (int i = 0; i <= EXCHANGE_INTERIM_MAX; i++) answers += "HTTP/1.1 100 Continue\r\n\r\n";
    serve(answers + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(c->log_entry.status, 502);
}

// --- buffered processing --------------------------------------------------

int upper_case_body(CONNECTION_T*, Filebuf* body) {
    for (uint32_t i = 0; i < body->size; i++) body->data[i] = char(toupper((unsigned char)body->data[i]));
    return 0;
}
int always(CONNECTION_T*, Filebuf*) { return 1; }
int block_body(CONNECTION_T* connection, Filebuf* body) {
    if (!body || memmem(body->data, body->size, "virus", 5) == nullptr) return 0;
    connection->client->PutSock("HTTP/1.1 403 Forbidden\r\nContent-Length: 7\r\n\r\nblocked");
    return 1;
}

// Registers processors for one test and removes them again.
struct Registered {
    std::vector<processor_fn> functions;
    Registered(std::initializer_list<std::pair<processor_fn, int>> list) {
        for (auto& [function, stage] : list) {
            processors.Add(function, stage);
            functions.push_back(function);
        }
    }
    ~Registered() {
        for (processor_fn function : functions) processors.Remove(function);
    }
};

TEST_F(Exchange, BufferedBodyPassesTheProcessorsAndGoesOutWithItsNewLength) {
    Registered stages{{always, buffcheck}, {block_body, respcheck}, {upper_case_body, respmod}};
    request(GET);
    serve("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
          "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(c->flags & CONN_BUFFERED);
    std::string got = client_got();
    std::string head = got.substr(0, header_end(got));
    EXPECT_EQ(line_value(head, "Content-Length"), "11");
    EXPECT_EQ(line_value(head, "Transfer-Encoding"), "");
    EXPECT_EQ(got.substr(head.size()), "HELLO WORLD");
}

TEST_F(Exchange, BlockedBufferedBodyNeverReachesTheClient) {
    Registered stages{{always, buffcheck}, {block_body, respcheck}, {upper_case_body, respmod}};
    request(GET);
    serve("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\na virus! ok");
    EXPECT_EQ(run(), 1);
    std::string got = client_got();
    EXPECT_EQ(got, "HTTP/1.1 403 Forbidden\r\nContent-Length: 7\r\n\r\nblocked");
    EXPECT_EQ(c->log_entry.status, 403);
    EXPECT_EQ(c->log_entry.cachecode(), std::string("TCP_DENIED"));
    EXPECT_EQ(c->server_keepalive, 0);
}

// A held body the server ends early reaches the client as nothing, and the
// record says a fetch failed, with no byte sent; a whole one is delivered.
TEST_F(Exchange, BufferedBodyTheServerCutsIsRecordedAsAFailedFetch) {
    const std::string data = pattern(5000);
    for (size_t sent : {size_t(0), size_t(2500), data.size() - 1, data.size()}) {
        SCOPED_TRACE(sent);
        TearDown();
        SetUp();
        Registered stages{{always, buffcheck}};
        request(GET);
        serve("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5000\r\n\r\n" + data.substr(0, sent),
              true);
        EXPECT_EQ(run(), 1);
        std::string got = client_got();
        if (sent < data.size()) {
            EXPECT_EQ(got, "");
            EXPECT_EQ(c->log_entry.status, 502);
            EXPECT_EQ(c->log_entry.size, 0);
            EXPECT_EQ(c->keepalive, 0);
        } else {
            EXPECT_EQ(got.substr(header_end(got)), data);
            EXPECT_EQ(c->log_entry.status, 200);
            EXPECT_EQ(c->log_entry.size, 5000);
        }
    }
}

TEST_F(Exchange, GzipIsDecodedForAClientThatCannotTakeIt) {
    std::string plain = "<html>" + pattern(5000) + "</html>";
    Filebuf packed;
    packed.Add(plain.data(), unsigned(plain.size()));
    ASSERT_EQ(packed.Compress(1), 1);
    std::string wire(packed.data, packed.size);
    request(GET);  // no Accept-Encoding
    auto stream = std::make_unique<HTMLStream>();
    c->htmlstream = stream.get();
    serve("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\nContent-Length: " +
          std::to_string(wire.size()) + "\r\n\r\n" + wire);
    EXPECT_EQ(run(), 1);
    c->htmlstream = nullptr;
    EXPECT_TRUE(c->flags & CONN_BUFFERED);
    // The HTML stream sees the decoded document, not the coded bytes.
    EXPECT_EQ(std::string(stream->text.data, stream->text.size), plain);
    std::string got = client_got();
    std::string head = got.substr(0, header_end(got));
    EXPECT_EQ(line_value(head, "Content-Encoding"), "");
    EXPECT_EQ(line_value(head, "Content-Length"), std::to_string(plain.size()));
    EXPECT_EQ(got.substr(head.size()), plain);
}

TEST_F(Exchange, ChunkedResponseToAnOldClientGoesOutWithALength) {
    request("GET http://origin.test/a HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n");
    serve("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(run(), 1);
    std::string got = client_got();
    std::string head = got.substr(0, header_end(got));
    EXPECT_EQ(line_value(head, "Content-Length"), "3");
    EXPECT_EQ(got.substr(head.size()), "abc");
}

TEST(ExchangeDecisions, ResponsesTooLargeToBufferAreStreamedUnlessProcessAsked) {
    ConnectionLink link;
    CONNECTION_T* c = link.connection;
    c->header = ConnectionLink::request("GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n");
    c->rheader = ConnectionLink::response(
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 2000000\r\n\r\n");
    general_section = nullptr;  // no rule: nothing may be buffered
    EXPECT_FALSE(buffer_check(c));
    char host[] = "xx--process.h";
    c->url_commands = url_command_parse(host);
    ASSERT_NE(c->url_commands, nullptr);
    EXPECT_TRUE(buffer_check(c));  // gzip for a client without Accept-Encoding
    url_command_free(c->url_commands);
    c->url_commands = nullptr;
    c->rheader->hdr_flags &= ~HDR_HAS_LENGTH;
    EXPECT_TRUE(buffer_check(c));
}

struct DeadlineCase {
    const char* name;
    uint32_t flags;
    time_t deadline_offset;  // from now; 0: no deadline
    bool detached;
};

TEST(ExchangeDecisions, AClientWaitingPastTheBufferDeadlineIsDetached) {
    const uint32_t both = CONN_BUFFERED | CONN_STORING;
    const DeadlineCase cases[] = {
        {"passed", both, -1, true},
        {"in the future", both, 60, false},
        {"no deadline", both, 0, false},
        {"not buffered", CONN_STORING, -1, false},
        {"not stored", CONN_BUFFERED, -1, false},
    };
    for (const DeadlineCase& k : cases) {
        SCOPED_TRACE(k.name);
        ConnectionLink link;
        CONNECTION_T* c = link.connection;
        int object = 0;  // stands for the cache object; never looked into here
        c->cachemap = reinterpret_cast<CACHEMAP*>(&object);
        c->flags = k.flags;
        c->keepalive = 1;
        c->buffer_deadline = k.deadline_offset ? time(nullptr) + k.deadline_offset : 0;
        buffertimeout_check(c);
        c->cachemap = nullptr;
        EXPECT_EQ(bool(c->flags & CONN_CLIENT_GONE), k.detached);
        EXPECT_EQ(c->client->closed, k.detached);
        EXPECT_EQ(c->keepalive, k.detached ? 0 : 1);
        if (k.detached) {
            char byte;
            EXPECT_EQ(read(link.client_peer, &byte, 1), 0);  // the client sees the end
        }
    }
}

TEST_F(Exchange, TheBufferDeadlineComesFromTheRule) {
    general_with("<bufferwait>10</bufferwait>");
    time_t before = time(nullptr);
    EXPECT_EQ(buffertimeout_set(c), 10);
    EXPECT_GE(c->buffer_deadline, before + 10);
    EXPECT_LE(c->buffer_deadline, time(nullptr) + 10);
    general_with("");
    EXPECT_EQ(buffertimeout_set(c), 0);
    EXPECT_EQ(c->buffer_deadline, 0);
}

// --- download allowance -------------------------------------------------------

TEST_F(Exchange, AnnouncedLengthBeyondTheAllowanceIsRefused) {
    request(GET);
    c->transfer_allowance = 4000;
    serve("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + pattern(5000));
    EXPECT_EQ(run(), 1);
    std::string got = client_got();
    EXPECT_NE(got.find("X-Template: downloadlimit"), std::string::npos) << got.substr(0, 300);
    EXPECT_EQ(c->variables["DOWNLOADLIMIT"], "4000");
    EXPECT_EQ(c->log_entry.status, 403);
    EXPECT_EQ(c->log_entry.size, 5000);
    EXPECT_EQ(c->keepalive, 0);
    EXPECT_EQ(c->server_keepalive, 0);
}

TEST_F(Exchange, NoAllowanceLimitNeverRefuses) {
    request(GET);
    c->transfer_allowance = -1;
    serve("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + pattern(5000));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(c->log_entry.status, 200);
}

TEST_F(Exchange, AllowanceCutsABodyWithoutLength) {
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "streamed");
        TearDown();
        SetUp();
        Registered stages{{always, buffcheck}};
        if (!buffered) processors.Remove(always);
        request(GET);
        c->transfer_allowance = 1000;
        std::string data = pattern(5000);
        serve("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + data + "\r\n0\r\n\r\n");
        EXPECT_EQ(run(), 1);
        EXPECT_TRUE(c->flags & CONN_TRANSFER_FAILED);
        EXPECT_EQ(c->keepalive, 0);
        std::string got = client_got();
        if (buffered) {
            // A cut body is never presented as whole.
            EXPECT_EQ(got.find(data.substr(0, 1000)), std::string::npos);
            EXPECT_NE(got.find("X-Template: downloadlimit"), std::string::npos);
        } else {
            // The block that used the allowance up goes no further.
            size_t end = header_end(got);
            ASSERT_NE(end, std::string::npos);
            EXPECT_LE(got.size() - end, 1000u);
        }
    }
}

// --- an upstream proxy that refuses a body early ---------------------------

void text_set(char** member, const char* value) {
    free(*member);
    *member = value ? strdup(value) : nullptr;
}

std::string gzip_of(const std::string& text) {
    Filebuf buffer;
    buffer.Add(text.data(), unsigned(text.size()));
    EXPECT_EQ(buffer.Compress(1), 1);
    return std::string(buffer.data, buffer.size);
}

// One answer as it reaches the client: its header and the body its
// Content-Length announces (less when the connection ends first).
std::string answer_read(int fd) {
    std::string got;
    while (header_end(got) == std::string::npos) {
        std::string more = ConnectionLink::read_some(fd, 1);
        if (more.empty()) return got;
        got += more;
    }
    std::string length = line_value(got.substr(0, header_end(got)), "Content-Length");
    size_t want = header_end(got) + (length.empty() ? 0 : size_t(std::stoul(length)));
    if (got.size() < want) got += ConnectionLink::read_some(fd, want - got.size());
    return got;
}

const char* const BASIC_REFUSAL =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
    "Content-Type: text/html\r\nConnection: keep-alive\r\nContent-Length: 6\r\n\r\ndenied";

class ParentExchange : public Exchange {
protected:
    void SetUp() override {
        Exchange::SetUp();
        global_create();
        if (!global->dnscache) global->dnscache = hash_create(8111);
        globalstats_init();
        c->forward_mode = FORWARD_HTTP;
        text_set(&c->forward_host, "127.0.0.1");
        c->forward_port = 9;  // nothing there: a test that needs a second connection names its peer
        text_set(&c->forward_user, "user");
        text_set(&c->forward_password, "secret");
        done = std::promise<void>();
        ended = done.get_future().share();
    }
    // The parent behind the first connection: it reads the request header
    // only and answers at once, then reads nothing more (as squid does with
    // a body it refuses) until the test is over or a bound has passed.
    void refuse_early(const std::string& answer) {
        int fd = link->server_peer;
        origin = std::thread([this, fd, answer] {
            received = FakePeer::read_header(fd);
            ConnectionLink::send_all(fd, answer);
            if (ended.wait_for(std::chrono::seconds(3)) != std::future_status::ready) shutdown(fd, SHUT_RDWR);
        });
    }
    int run_to_end() {
        int result = protocol_http(c);
        done.set_value();
        if (origin.joinable()) origin.join();
        return result;
    }
    std::promise<void> done;  // the exchange is over: the parent may let go
    std::shared_future<void> ended;
};

TEST_F(ParentExchange, AHeldBodyRefusedEarlyGoesWholeOnANewConnection) {
    struct Case {
        const char* name;
        bool expect;  // the client asked for "100 Continue"
    };
    const std::string body = pattern(1000000);  // more than the first connection can take unread
    for (const Case& one : {Case{"plain", false}, Case{"Expect: 100-continue", true}}) {
        SCOPED_TRACE(one.name);
        TearDown();
        SetUp();
        request(std::string("POST http://origin.test/up HTTP/1.1\r\nHost: origin.test\r\nContent-Length: 1000000\r\n") +
                (one.expect ? "Expect: 100-continue\r\n" : "") + "Connection: keep-alive\r\n\r\n");
        c->body->Add(body.data(), unsigned(body.size()));
        c->header->hdr_flags &= ~HDR_HAS_BODY;  // held whole before the request goes
        std::string second, second_body;
        FakePeer parent({[&](int fd) {
            second = FakePeer::read_header(fd);
            if (one.expect) FakePeer::send_text(fd, "HTTP/1.1 100 Continue\r\n\r\n");
            second_body = FakePeer::read_exactly(fd, body.size());
            FakePeer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }});
        c->forward_port = parent.port;
        refuse_early(BASIC_REFUSAL);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(run_to_end(), 1);
        parent.join();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        EXPECT_EQ(parent.accepted(), 1);
        EXPECT_EQ(FakePeer::line_value(second, "Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");
        EXPECT_TRUE(second_body == body) << second_body.size();
        std::string got = client_got();
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200);
        EXPECT_EQ(got.substr(header_end(got)), "ok");
        EXPECT_EQ(c->log_entry.status, 200);
        EXPECT_EQ(c->keepalive, 1);  // the body was read whole: the client may go on
    }
}

// The parent's 407 carrying an NTLM challenge: a type 2 message of 48
// bytes with an empty target name.
std::string ntlm_challenge_refusal() {
    std::string challenge("NTLMSSP\0\2\0\0\0\0\0\0\0\x30\0\0\0\x01\x82\0\0\x01\x23\x45\x67\x89\xab\xcd\xef", 32);
    challenge += std::string(8, '\0') + std::string("\0\0\0\0\x30\0\0\0", 8);
    std::vector<char> encoded(challenge.size() * 2 + 8);
    to64frombits(encoded.data(), challenge.data(), int(challenge.size()));
    return std::string("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM ") + encoded.data() +
           "\r\nContent-Length: 0\r\n\r\n";
}

const char* const NTLM_REFUSAL =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
    "Connection: keep-alive\r\nContent-Length: 0\r\n\r\n";

// A parent that passes on the origin's "100 Continue", sent unasked as soon
// as it had the header: the held body, watched for the parent's answer,
// still goes whole, and only the final answer reaches the client.
TEST_F(ParentExchange, AHeldBodyGoesOnPastAnUnaskedContinue) {
    const std::string body = pattern(1000000);  // more than the connection takes unread
    request(
        "POST http://origin.test/up HTTP/1.1\r\nHost: origin.test\r\nContent-Length: 1000000\r\n"
        "Connection: keep-alive\r\n\r\n");
    c->body->Add(body.data(), unsigned(body.size()));
    c->header->hdr_flags &= ~HDR_HAS_BODY;
    std::string got_body;
    int fd = link->server_peer;
    origin = std::thread([&, fd] {
        received = FakePeer::read_header(fd);
        ConnectionLink::send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        got_body = FakePeer::read_exactly(fd, body.size());
        ConnectionLink::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    EXPECT_EQ(run_to_end(), 1);
    EXPECT_TRUE(got_body == body) << got_body.size();
    std::string got = client_got();
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200);
    EXPECT_EQ(got.substr(header_end(got)), "ok");
    EXPECT_EQ(c->keepalive, 1);
}

TEST_F(ParentExchange, NtlmHandshakeAndTheHeldBodyGoOnOneNewConnection) {
    const std::string body = pattern(300000);
    request(
        "POST http://origin.test/up HTTP/1.1\r\nHost: origin.test\r\nContent-Length: 300000\r\n"
        "Connection: keep-alive\r\n\r\n");
    c->body->Add(body.data(), unsigned(body.size()));
    c->header->hdr_flags &= ~HDR_HAS_BODY;
    std::string type1, type3, got_body;
    FakePeer parent({[&](int fd) {
        type1 = FakePeer::read_header(fd);
        FakePeer::send_text(fd, ntlm_challenge_refusal());
        type3 = FakePeer::read_header(fd);
        got_body = FakePeer::read_exactly(fd, body.size());
        FakePeer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }});
    c->forward_port = parent.port;
    refuse_early(NTLM_REFUSAL);
    EXPECT_EQ(run_to_end(), 1);
    parent.join();
    EXPECT_EQ(parent.accepted(), 1);
    EXPECT_EQ(type1.rfind("GET http://origin.test", 0), 0u) << type1;
    EXPECT_EQ(FakePeer::line_value(type1, "Proxy-Authorization").rfind("NTLM ", 0), 0u) << type1;
    EXPECT_EQ(type3.rfind("POST http://origin.test", 0), 0u) << type3;
    EXPECT_EQ(FakePeer::line_value(type3, "Proxy-Authorization").rfind("NTLM ", 0), 0u) << type3;
    EXPECT_TRUE(got_body == body) << got_body.size();
    EXPECT_EQ(client_got().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(ParentExchange, TheRefusalOfABodyRelayedOnceIsDeliveredHoweverItIsSent) {
    struct Case {
        const char* name;
        bool chunked;  // the body is relayed in chunks after a part the road read
        bool scanned;  // a buffcheck processor wants the whole answer
        bool coded;    // the refusal comes gzip-coded to a client that cannot take it
    };
    const Case cases[] = {
        {"streamed", false, false, false},
        {"buffered for a processor", false, true, false},
        {"buffered to be decoded", false, false, true},
        {"chunked, buffered for a processor", true, true, false},
    };
    const std::string page = "<html>" + pattern(3000) + "</html>";
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        TearDown();
        SetUp();
        std::unique_ptr<Registered> stages;
        if (one.scanned) stages.reset(new Registered{{always, buffcheck}});
        // Past the hold: relayed as it comes, only until the parent answers.
        request(std::string("POST http://origin.test/up HTTP/1.1\r\nHost: origin.test\r\n") +
                (one.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 5000000\r\n") +
                "Connection: keep-alive\r\n\r\n");
        c->flags |= CONN_DIRECT_POST;
        if (one.chunked) {
            c->body->Add("start", 5);  // the road read this much of the first chunk
            c->upload_chunk_left = 4999995;
        }
        // A chunked body is first read on towards the hold: it takes more
        // than the hold before it is known to go only once.
        std::thread client([this, &one] {
            std::string data = pattern(one.chunked ? 4500000 : 200000);
            size_t done = 0;
            while (done < data.size()) {
                ssize_t n = write(link->client_peer, data.data() + done, data.size() - done);
                if (n <= 0) break;
                done += size_t(n);
            }
        });
        std::string wire = one.coded ? gzip_of(page) : page;
        refuse_early("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Type: text/html\r\n" +
                     std::string(one.coded ? "Content-Encoding: gzip\r\n" : "") +
                     "Proxy-Authenticate: Basic realm=\"p\"\r\nConnection: keep-alive\r\nContent-Length: " +
                     std::to_string(wire.size()) + "\r\n\r\n" + wire);
        EXPECT_EQ(run_to_end(), 1);
        std::string got = answer_read(link->client_peer);
        shutdown(link->client_peer, SHUT_RDWR);
        client.join();
        ASSERT_NE(header_end(got), std::string::npos) << got.substr(0, 200);
        EXPECT_EQ(got.rfind("HTTP/1.1 407 ", 0), 0u) << got.substr(0, 200);
        EXPECT_EQ(line_value(got.substr(0, header_end(got)), "Proxy-Authenticate"), "");
        EXPECT_EQ(got.substr(header_end(got)), page);
        EXPECT_FALSE(c->flags & CONN_TRANSFER_FAILED);
        EXPECT_EQ(c->log_entry.status, 407);
        // The rest of the body waits unread, and the parent has a part of it.
        EXPECT_EQ(c->keepalive, 0);
        EXPECT_EQ(c->server_keepalive, 0);
    }
}

// Each answer the client got, in order: a header and the body its
// Content-Length announces.
std::vector<std::string> answers_in(const std::string& wire) {
    std::vector<std::string> answers;
    size_t at = 0;
    while (at < wire.size()) {
        size_t end = header_end(wire.substr(at));
        if (end == std::string::npos) {
            answers.push_back(wire.substr(at));
            break;
        }
        std::string length = line_value(wire.substr(at, end), "Content-Length");
        size_t size = std::min(wire.size() - at, end + (length.empty() ? 0 : size_t(std::stoul(length))));
        answers.push_back(wire.substr(at, size));
        at += size;
    }
    return answers;
}

TEST_F(ParentExchange, AFailedReconnectEndsTheExchangeAfterItsPage) {
    struct Case {
        const char* name;
        const char* request;
        const char* body;   // held whole before the request goes
        bool revalidating;  // a held object waits for the server's word
    };
    const char* const POST =
        "POST http://origin.test/up HTTP/1.1\r\nHost: origin.test\r\nContent-Length: 5\r\n"
        "Connection: keep-alive\r\n\r\n";
    const Case cases[] = {
        {"a request without a body", GET, nullptr, false},
        {"a held body", POST, "hello", false},
        {"a revalidation", GET, nullptr, true},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        TearDown();
        SetUp();
        request(one.request);
        if (one.body) {
            c->body->Add(one.body, unsigned(strlen(one.body)));
            c->header->hdr_flags &= ~HDR_HAS_BODY;
        }
        int object = 0;  // stands for the held object; nothing here looks into it
        if (one.revalidating) {
            c->cachemap = reinterpret_cast<CACHEMAP*>(&object);
            c->flags |= CONN_REVALIDATE;
        }
        // The refused connection takes no more requests, and nothing listens
        // where the new one would go.
        refuse_early(
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
            "Connection: close\r\nContent-Length: 6\r\n\r\ndenied");
        run_to_end();
        c->cachemap = nullptr;
        std::vector<std::string> answers = answers_in(client_got());
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers[0].rfind("HTTP/1.1 503 ", 0), 0u) << answers[0].substr(0, 200);
        EXPECT_EQ(answers.size(), 1u) << "then: " << answers.back().substr(0, 200);
        EXPECT_EQ(c->log_entry.status, 503);
        EXPECT_EQ(c->log_entry.cache_code, TCP_CONNECTION_FAILED);
        EXPECT_EQ(c->server, nullptr);
    }
}

// The parent behind the second connection: what it was sent, and the answer
// it gives once it has the header and as much of the body as it reads; it
// keeps the connection open until the exchange is over.
struct SecondParent {
    std::string answer;
    size_t reads = 0;   // body bytes it reads before it answers
    bool ntlm = false;  // a challenge comes first, then the request with the body
    std::string got;
};

FakePeer::Script second_parent(SecondParent& parent, std::shared_future<void> ended) {
    return [&parent, ended](int fd) {
        if (parent.ntlm) {
            parent.got = FakePeer::read_header(fd);
            FakePeer::send_text(fd, ntlm_challenge_refusal());
        }
        parent.got += FakePeer::read_header(fd);
        parent.got += FakePeer::read_exactly(fd, parent.reads);
        FakePeer::send_text(fd, parent.answer);
        ended.wait_for(std::chrono::seconds(5));
    };
}

TEST_F(ParentExchange, TheSecondConnectionIsKeptExactlyWhenItsRequestAndAnswerWereWhole) {
    struct Case {
        const char* name;
        bool ntlm;
        size_t body;             // held whole; 0: a GET
        const char* answer;      // the second connection's
        int server_keepalive;    // the second connection is kept (pooled, or with its client)
        bool private_to_client;  // kept for this client only
    };
    const char* const OK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok";
    const char* const REFUSED_AGAIN =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
        "Connection: keep-alive\r\nContent-Length: 6\r\n\r\ndenied";
    // The first sending of a body of this size stops at the parent's early
    // refusal: that connection is spent, the second one sound.
    const size_t LARGE = 1000000;
    const Case cases[] = {
        {"Basic, a body the first connection could not take", false, LARGE, OK, 1, false},
        {"NTLM, a body the first connection could not take", true, LARGE, OK, 1, true},
        // The parent refused the body again, and may have left it unread
        // whatever it says of keep-alive.
        {"Basic refused again with a body", false, 70000, REFUSED_AGAIN, 0, true},
        {"Basic refused again, a GET", false, 0, REFUSED_AGAIN, 1, true},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        TearDown();
        SetUp();
        const std::string body = pattern(one.body);
        if (one.body) {
            request("POST http://origin.test/up HTTP/1.1\r\nHost: origin.test\r\nContent-Length: " +
                    std::to_string(one.body) + "\r\nConnection: keep-alive\r\n\r\n");
            c->body->Add(body.data(), unsigned(body.size()));
            c->header->hdr_flags &= ~HDR_HAS_BODY;
        } else {
            request(GET);
        }
        SecondParent behind;
        behind.answer = one.answer;
        behind.ntlm = one.ntlm;
        // It takes the whole body before it answers, so that the sending is
        // whole: nothing tells us whether it read it or left it waiting.
        behind.reads = one.body;
        // A GET goes again on the connection it was refused on.
        std::vector<FakePeer::Script> scripts;
        if (one.body) scripts.push_back(second_parent(behind, ended));
        FakePeer parent(scripts);
        c->forward_port = parent.port;
        const char* first = one.ntlm ? NTLM_REFUSAL : BASIC_REFUSAL;
        if (one.body) {
            refuse_early(first);
        } else {
            int fd = link->server_peer;
            origin = std::thread([this, fd, first, &one] {
                received = FakePeer::read_header(fd);
                ConnectionLink::send_all(fd, first);
                received += FakePeer::read_header(fd);
                ConnectionLink::send_all(fd, one.answer);
                ended.wait_for(std::chrono::seconds(5));
            });
        }
        EXPECT_EQ(run_to_end(), 1);
        parent.join();
        std::string got = client_got();
        EXPECT_EQ(got.rfind(one.answer == OK ? "HTTP/1.1 200 " : "HTTP/1.1 407 ", 0), 0u) << got.substr(0, 200);
        EXPECT_EQ(c->server_keepalive, one.server_keepalive);
        EXPECT_EQ(c->pool_owner == c->client_id, one.private_to_client);
        EXPECT_EQ(c->keepalive, 1);  // the client's body was read whole
        if (one.answer == OK) {
            EXPECT_EQ(behind.got.substr(behind.got.size() - body.size()), body);
        }
    }
}

}  // namespace
