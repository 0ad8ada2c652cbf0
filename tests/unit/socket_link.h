// One Socket over a local socket pair (or a loopback TCP connection); the
// test plays the peer through the other end. For the parts that take
// sockets and no connection.
#ifndef QUORVANEL_TEST_SOCKET_LINK_H
#define QUORVANEL_TEST_SOCKET_LINK_H
#include "socket.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <string>

struct SocketLink {
    Socket* socket = nullptr;
    int peer = -1;

    SocketLink() {
        signal(SIGPIPE, SIG_IGN);
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        socket = new Socket(fds[0]);
        peer = fds[1];
    }
    // Over loopback TCP instead, for what a local socket pair cannot show,
    // such as TCP_NODELAY.
    struct Tcp {};
    explicit SocketLink(Tcp) {
        signal(SIGPIPE, SIG_IGN);
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        peer = accept(listener, nullptr, nullptr);
        close(listener);
        socket = new Socket(fd);
    }
    ~SocketLink() {
        delete socket;
        close_peer();
    }
    SocketLink(const SocketLink&) = delete;
    SocketLink& operator=(const SocketLink&) = delete;

    void close_peer() {
        if (peer >= 0) close(peer);
        peer = -1;
    }
    // The peer sends the whole text.
    void peer_sends(const std::string& text) const {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(peer, text.data() + done, text.size() - done);
            ASSERT_GT(n, 0);
            done += size_t(n);
        }
    }
    // What the peer receives until `expected` bytes came or it stays silent
    // for wait_ms (or closes); shorter than expected on failure.
    std::string peer_receives(size_t expected, int wait_ms = 5000) const {
        std::string got;
        char buf[65536];
        while (got.size() < expected) {
            struct pollfd pfd = {peer, POLLIN, 0};
            if (poll(&pfd, 1, wait_ms) <= 0) break;
            ssize_t n = read(peer, buf, std::min(sizeof buf, expected - got.size()));
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        return got;
    }
    bool peer_has_input() const {
        struct pollfd pfd = {peer, POLLIN, 0};
        return poll(&pfd, 1, 0) > 0;
    }
};

#endif
