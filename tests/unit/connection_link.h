// A connection whose client and server sockets are local socket pairs; the
// test plays both peers through the other ends.
#ifndef QUORVANEL_TEST_CONNECTION_LINK_H
#define QUORVANEL_TEST_CONNECTION_LINK_H
#include "connection.h"
#include "header.h"
#include "socket.h"
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>

struct ConnectionLink {
    CONNECTION_T* connection = nullptr;
    int client_peer = -1;  // the browser's end
    int server_peer = -1;  // the origin server's end

    explicit ConnectionLink(bool with_server = true) {
        signal(SIGPIPE, SIG_IGN);
        connection = connection_new();
        connection->client_ip = strdup("192.0.2.7");
        connection->interface_ip = strdup("10.0.0.1");
        connection->listen_port = 3128;
        // Bounds for tests that fail: nothing waits for longer than this.
        connection->ctimeout = 5;
        connection->timeout = 5;
        connection->client = new Socket(make_pair(client_peer));
        if (with_server) connection->server = new Socket(make_pair(server_peer));
    }
    ~ConnectionLink() {
        delete connection->client;
        delete connection->server;
        http_header_free(connection->header);
        http_header_free(connection->rheader);
        connection->header = connection->rheader = nullptr;
        connection_free(connection);
        if (client_peer >= 0) close(client_peer);
        if (server_peer >= 0) close(server_peer);
    }
    ConnectionLink(const ConnectionLink&) = delete;
    ConnectionLink& operator=(const ConnectionLink&) = delete;

    static void send_all(int fd, const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(fd, text.data() + done, text.size() - done);
            ASSERT_GT(n, 0);
            done += size_t(n);
        }
    }
    static void close_end(int& fd) {
        close(fd);
        fd = -1;
    }
    // Reads until `expected` bytes came or the end stays silent for wait_ms
    // (or closes); the result is shorter than expected on failure.
    static std::string read_some(int fd, size_t expected, int wait_ms = 2000) {
        std::string got;
        char buf[65536];
        while (got.size() < expected) {
            struct pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, wait_ms) <= 0) break;
            ssize_t n = read(fd, buf, std::min(sizeof buf, expected - got.size()));
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        return got;
    }
    // Everything the end holds right now, without waiting.
    static std::string read_now(int fd) { return read_some(fd, size_t(-1) / 2, 0); }

    // A request header parsed from text (as the driver would hold it).
    static HEADER* request(const std::string& text) {
        std::string copy = text;
        return http_header_parse_request(&copy[0]);
    }
    static HEADER* response(const std::string& text) {
        std::string copy = text;
        return http_header_parse_response(&copy[0]);
    }

private:
    static int make_pair(int& peer) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer = fds[1];
        return fds[0];
    }
};

#endif
