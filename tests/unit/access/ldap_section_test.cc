// The "ldap" section built from the shipped description: its rules in
// configuration order with their validity, and what update() says about
// rules that cannot work as configured, never showing a stored password.
#include "ldap_section.h"
#include "global.h"
#include "log_capture.h"
#include "settings.h"
#include "shipped_description.h"
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Every BOOL field needs its element; ssl is off unless given.
std::string rule(const std::string& fields) {
    return "<directory>" + fields + (fields.find("<ssl>") == std::string::npos ? "<ssl>false</ssl>" : "") +
           "</directory>";
}

const char* const COMPLETE =
    "<enabled>true</enabled><server>127.0.0.1</server><port>3890</port><base_dn>dc=corp</base_dn>"
    "<domain>corp.test</domain><login_attributes>uid</login_attributes>";

class LdapSectionTest : public ::testing::Test {
protected:
    std::unique_ptr<LdapSection> section;

    void SetUp() override {
        global_create();
        shipped_description();
        section = std::make_unique<LdapSection>();
        ldap_section = section.get();
    }
    void TearDown() override {
        ldap_section = nullptr;
        section.reset();
        sectionxml = nullptr;
    }
    // Loads the section switched off, so that no directory is asked.
    void configure(const std::string& rules) {
        auto config = document_from("<quorvanel><ldap><enabled>false</enabled>" + rules + "</ldap></quorvanel>");
        ASSERT_EQ(section->load(config.get(), 1), 1);
    }
};

TEST_F(LdapSectionTest, RulesKeepTheirOrderAndInvalidOnesStay) {
    configure(rule(COMPLETE) + rule("<enabled>true</enabled><server>x</server><port>389</port>") +
              rule(std::string(COMPLETE) + "<size_limit>5000</size_limit><bind_dn>cn=svc</bind_dn>"));
    ASSERT_EQ(section->rules.size(), 3u);
    EXPECT_EQ(section->rules[0]->valid, 1);
    EXPECT_EQ(section->rules[1]->valid, 0);
    EXPECT_EQ(section->rules[2]->valid, 1);
    EXPECT_EQ(section->rules[2]->search_limit, 5000);
    EXPECT_EQ(section->rules[2]->bind_name, "cn=svc");
    EXPECT_FALSE(section->is_ldap_enabled());
}

TEST_F(LdapSectionTest, AStoredPasswordWithoutAKeyIsReportedWithoutShowingIt) {
    LogCapture log;
    configure(rule(std::string(COMPLETE) + "<bind_dn>cn=svc</bind_dn><bind_password>StoredFormXyZ</bind_password>") +
              rule(std::string(COMPLETE) + "<ssl>true</ssl>"));
    EXPECT_TRUE(section->key_bytes.empty());
    EXPECT_TRUE(section->rules[0]->clear_password.empty());
    EXPECT_EQ(log.count("its service bind is refused"), 1) << log.all();
    EXPECT_EQ(log.count("asks for TLS"), 1) << log.all();
    EXPECT_FALSE(log.has("StoredFormXyZ"));
    // The service bind with a DN and no password is refused without a bind.
    EXPECT_FALSE(section->qvanel_ldap_bind(section->rules[0].get(), nullptr));
    // TLS rules get no connection.
    EXPECT_EQ(section->rule_ld(section->rules[1].get()), nullptr);
}

}  // namespace

namespace {

// A loopback listener standing in for a directory: it counts the
// connections made to it and closes each at once, as a server going down.
class ClosingListener {
public:
    ClosingListener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd, 8), 0);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        closer = std::thread([this] {
            for (;;) {
                int client = accept(fd, nullptr, nullptr);
                if (client < 0) return;
                accepted++;
                close(client);
            }
        });
    }
    ~ClosingListener() {
        shutdown(fd, SHUT_RDWR);
        close(fd);
        closer.join();
    }
    int fd;
    int port = 0;
    std::atomic<int> accepted{0};
    std::thread closer;
};

TEST_F(LdapSectionTest, PasswordChecksWithoutADnOrPasswordNeverBind) {
    ClosingListener directory;
    configure(
        rule("<enabled>true</enabled><server>127.0.0.1</server><port>" + std::to_string(directory.port) +
             "</port><base_dn>dc=corp</base_dn><domain>corp.test</domain><login_attributes>uid</login_attributes>"));
    LdapAuth no_password("alice", "", "uid=alice,dc=corp");
    LdapAuth no_dn("alice", "pw", "");
    EXPECT_EQ(section->do_ldap_auth(&no_password, nullptr), -1);
    EXPECT_EQ(section->do_ldap_auth(&no_dn, nullptr), -1);
    EXPECT_EQ(directory.accepted.load(), 0);
    // A server that drops the connection gives no verdict either: -1, which
    // the credential check does not remember as a wrong password.
    LdapAuth complete("alice", "pw", "uid=alice,dc=corp");
    EXPECT_EQ(section->do_ldap_auth(&complete, nullptr), -1);
    EXPECT_GE(directory.accepted.load(), 1);
}

}  // namespace
