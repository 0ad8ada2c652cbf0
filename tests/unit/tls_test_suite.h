// A test suite whose TLS client trusts test authorities of its own: the
// authorities and their server certificates are made once in a fresh
// folder, the first authority is trusted for each test, and the folder goes
// with the suite. Without the openssl command the tests are skipped.
#ifndef QUORVANEL_TESTS_TLS_TEST_SUITE_H
#define QUORVANEL_TESTS_TLS_TEST_SUITE_H
#include "ssl.h"
#include "test_certificates.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

// A listening loopback socket on a free port, for a test's own server.
inline int tls_test_listener(int* port) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return listener;
}

// A client's connection to that port.
inline int tls_test_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

template <int AUTHORITIES>
class TlsTestSuite : public ::testing::Test {
protected:
    static inline std::string dir;
    static inline bool have_certificates = false;

    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        SSL_thread_setup();
        char pattern[] = "/tmp/quorvanel-tls-XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir = pattern;
        have_certificates = make_certificates(dir, AUTHORITIES, "DNS:localhost,IP:127.0.0.1");
    }
    static void TearDownTestSuite() {
        ssl_set_ca_file(nullptr);
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    void SetUp() override {
        if (!have_certificates) GTEST_SKIP() << "openssl command could not make test certificates";
        ssl_set_ca_file((dir + "/ca1.pem").c_str());
    }
    static std::string path(const std::string& name) { return dir + "/" + name; }
};

#endif
