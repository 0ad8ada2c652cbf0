// A scripted TCP peer on a loopback port for tests: origin servers, upstream
// proxies and SOCKS servers. Each accepted connection runs the next script
// in turn; every wait is bounded so a failing test cannot hang.
#ifndef QUORVANEL_TEST_FAKE_PEER_H
#define QUORVANEL_TEST_FAKE_PEER_H
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakePeer {
public:
    using Script = std::function<void(int fd)>;
    static constexpr int WAIT_MS = 5000;

    explicit FakePeer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_, 8), 0);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakePeer() {
        join();
        close(listener_);
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Connections accepted so far.
    int accepted() {
        std::lock_guard<std::mutex> guard(lock_);
        return accepted_;
    }

    int port = 0;

    // A header block through its empty line ("" when none came in time).
    static std::string read_header(int fd) {
        std::string text;
        char c;
        while (text.find("\r\n\r\n") == std::string::npos) {
            pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, WAIT_MS) <= 0 || read(fd, &c, 1) != 1) return "";
            text += c;
        }
        return text;
    }
    static std::string read_exactly(int fd, size_t n) {
        std::string text;
        char buf[4096];
        while (text.size() < n) {
            pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, WAIT_MS) <= 0) break;
            ssize_t got = read(fd, buf, std::min(sizeof buf, n - text.size()));
            if (got <= 0) break;
            text.append(buf, size_t(got));
        }
        return text;
    }
    static void send_text(int fd, const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += size_t(n);
        }
    }
    // Waits until the other end closes (or the bound passes).
    static void wait_close(int fd) {
        char buf[512];
        for (;;) {
            pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, WAIT_MS) <= 0 || read(fd, buf, sizeof buf) <= 0) return;
        }
    }
    // The value of a header line in a block ("" when absent).
    static std::string line_value(const std::string& block, const std::string& name) {
        size_t at = block.find("\r\n" + name + ": ");
        if (at == std::string::npos) return "";
        at += name.size() + 4;
        return block.substr(at, block.find("\r\n", at) - at);
    }

private:
    std::vector<Script> scripts_;
    int listener_ = -1;
    std::thread thread_;
    std::mutex lock_;
    int accepted_ = 0;

    void serve() {
        for (Script& script : scripts_) {
            pollfd pfd = {listener_, POLLIN, 0};
            if (poll(&pfd, 1, WAIT_MS) <= 0) return;
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            {
                std::lock_guard<std::mutex> guard(lock_);
                accepted_++;
            }
            script(fd);
            close(fd);
        }
    }
};

#endif
