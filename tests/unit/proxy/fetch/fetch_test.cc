// The proxy's own HTTP client against scripted servers on loopback: one
// request with the URL's credentials, the body read whole and bounded, the
// deadline over a trickling server, and what goes back to the server pool.
#include "fetch.h"
#include "fake_peer.h"
#include "filebuf.h"
#include "global.h"
#include "hash.h"
#include "header.h"
#include "serverpool.h"
#include "socket.h"
#include "stats.h"
#include "url.h"
#include <gtest/gtest.h>
#include <csignal>
#include <ctime>
#include <memory>
#include <string>

namespace {

using UrlPtr = std::unique_ptr<URL, decltype(&url_free)>;
using ResponsePtr = std::unique_ptr<HTTPRESPONSE, decltype(&httpresponse_free)>;

class HttpFetch : public ::testing::Test {
protected:
    ServerPool pool;
    ServerPool* saved_pool = nullptr;

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        global_create();
        if (!global->dnscache) global->dnscache = hash_create(8111);
        globalstats_init();
        saved_pool = global->serverpool;
        global->serverpool = &pool;
    }
    void TearDown() override {
        pool.Clean(1);
        global->serverpool = saved_pool;
    }
    static UrlPtr url(const std::string& text) { return UrlPtr(url_parse(text.c_str()), url_free); }
    static std::string body_of(const HTTPRESPONSE* response) {
        return std::string(response->body->data, response->body->size);
    }
    // Takes the pooled connection to the peer, if one was parked.
    bool pooled(int port) {
        Socket* socket = pool.Find("http", "127.0.0.1", port, nullptr, nullptr, (unsigned)-1);
        delete socket;
        return socket != nullptr;
    }
};

TEST_F(HttpFetch, CredentialsGoOnceAsBasicAndTheConnectionIsPooled) {
    std::string received;
    FakePeer peer({[&](int fd) {
        received = FakePeer::read_header(fd);
        FakePeer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
        FakePeer::wait_close(fd);
    }});
    UrlPtr target = url("http://admin:secret@127.0.0.1:" + std::to_string(peer.port) + "/cfg.xml");
    ResponsePtr response(http_fetch(target.get(), nullptr), httpresponse_free);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header->status_code, 200);
    EXPECT_EQ(body_of(response.get()), "body");
    EXPECT_EQ(received.rfind("GET /cfg.xml HTTP/1.1\r\n", 0), 0u) << received;
    EXPECT_EQ(FakePeer::line_value(received, "Authorization"), "Basic YWRtaW46c2VjcmV0");
    EXPECT_EQ(FakePeer::line_value(received, "User-Agent"),
              "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)");
    EXPECT_TRUE(pooled(peer.port));
    peer.join();
    EXPECT_EQ(peer.accepted(), 1);
}

TEST_F(HttpFetch, BodiesAreReadWholeWithinTheirBound) {
    const struct {
        const char* answer;
        uint64_t body_max;
        bool fetched;
        const char* body;
        bool kept;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", 64, true, "body", true},
        // A 404 is returned like a 200 (not pooled: such a status ends the connection's use).
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", 64, true, "gone", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 64, true, "abcde",
         true},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", 64, true, "until the end", false},
        // Over the bound: by its announced length, by its chunks together
        // (each one alone fits), and by what arrives before the close.
        {"HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", 64, false, "", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n01234567890123456789012345678901\r\n"
         "20\r\n01234567890123456789012345678901\r\n20\r\n01234567890123456789012345678901\r\n0\r\n\r\n",
         64, false, "", false},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n01234567890123456789012345678901234567890123456789"
         "01234567890123456789",
         64, false, "", false},
        // Short of its announced length.
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nshort", 64, false, "", false},
    };
    for (const auto& c : cases) {
        FakePeer peer({[&](int fd) {
            FakePeer::read_header(fd);
            FakePeer::send_text(fd, c.answer);
        }});
        UrlPtr target = url("http://127.0.0.1:" + std::to_string(peer.port) + "/");
        FetchBounds bounds;
        bounds.body_max = c.body_max;
        ResponsePtr response(http_fetch_bounded(target.get(), nullptr, bounds), httpresponse_free);
        ASSERT_EQ(response != nullptr, c.fetched) << c.answer;
        if (response) {
            EXPECT_EQ(body_of(response.get()), c.body) << c.answer;
        }
        EXPECT_EQ(pooled(peer.port), c.kept) << c.answer;
        peer.join();
    }
}

TEST_F(HttpFetch, DeadlineEndsATricklingServer) {
    FakePeer peer({[&](int fd) {
        FakePeer::read_header(fd);
        FakePeer::send_text(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        for (int i = 0; i < 8; i++) {
            FakePeer::send_text(fd, " ");
            usleep(500 * 1000);
        }
    }});
    UrlPtr target = url("http://127.0.0.1:" + std::to_string(peer.port) + "/");
    FetchBounds bounds;
    bounds.deadline = 1;
    time_t start = time(nullptr);
    ResponsePtr response(http_fetch_bounded(target.get(), nullptr, bounds), httpresponse_free);
    EXPECT_FALSE(response);
    EXPECT_LE(time(nullptr) - start, 3);
    peer.join();
}

TEST_F(HttpFetch, NoServerOrAnotherSchemeGivesNothing) {
    FakePeer refusing({});
    const std::string urls[] = {
        "http://127.0.0.1:1/",
        "ftp://127.0.0.1:" + std::to_string(refusing.port) + "/",
    };
    for (const std::string& text : urls) {
        UrlPtr target = url(text);
        ASSERT_TRUE(target) << text;
        EXPECT_EQ(http_fetch(target.get(), nullptr), nullptr) << text;
    }
    EXPECT_EQ(http_fetch(nullptr, nullptr), nullptr);
    httpresponse_free(nullptr);
}

}  // namespace
