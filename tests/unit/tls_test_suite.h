// A test suite whose TLS client trusts test authorities of its own: the
// authorities and their server certificates are made once in a fresh
// folder, the first authority is trusted for each test, and the folder goes
// with the suite. Without the openssl command the tests are skipped.
#ifndef QUORVANEL_TESTS_TLS_TEST_SUITE_H
#define QUORVANEL_TESTS_TLS_TEST_SUITE_H
#include "ssl.h"
#include "test_certificates.h"
#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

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
