// The "icap" and "external" sections over the shipped description: which
// entries ask their service for a preview, which take part, and what a
// program's output is read as.
#include "connection.h"
#include "external_rules.h"
#include "icap.h"
#include "settings.h"
#include "shipped_description.h"
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A loopback server that counts the connections made to it and closes each
// at once, so an OPTIONS query ends without waiting for a reply.
class Listener {
public:
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd, 4);
        socklen_t size = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        thread = std::thread([this] {
            while (!stop) {
                pollfd watch = {fd, POLLIN, 0};
                if (poll(&watch, 1, 50) != 1) continue;
                int peer = accept(fd, nullptr, nullptr);
                accepted++;  // before the close the client waits for
                if (peer >= 0) close(peer);
            }
        });
    }
    ~Listener() {
        stop = true;
        thread.join();
        close(fd);
    }
    bool connected() const { return accepted > 0; }
    int fd;
    int port;
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    std::thread thread;
};

class IcapSectionTest : public ::testing::Test {
protected:
    std::unique_ptr<ICAPSection> section;
    void SetUp() override {
        shipped_description();
        section = std::make_unique<ICAPSection>();
    }
    const Item& entry(int port) {
        auto doc = document_from(
            "<quorvanel><icap><enabled>true</enabled><icap><enabled>true</enabled><comment/>"
            "<profiles/><host>127.0.0.1</host><service>/svc</service><port>" +
            std::to_string(port) + "</port><methods>respmod</methods></icap></icap></quorvanel>");
        slave = 1;  // no OPTIONS while the section loads
        EXPECT_EQ(section->load(doc.get(), 1), 1);
        slave = 0;
        return section->subsection_get("icap")->items.front();
    }
};

TEST_F(IcapSectionTest, OnlyAnEntryEnabledWithExactlyOneAsksForItsPreview) {
    struct Case {
        int enabled;
        bool asks;
        bool takes_part;
    } cases[] = {{1, true, true}, {2, false, true}, {0, false, false}};
    for (const Case& c : cases) {
        Listener server;
        Item item(entry(server.port));
        item.fields.at(ICAPSection::ENTRY_ENABLED).int_value = c.enabled;
        ICAP built(item);
        ICAP copy(built);
        EXPECT_EQ(server.connected(), c.asks) << c.enabled;
        EXPECT_EQ(copy.max_preview, -1) << c.enabled;  // the listener never answers
        CONNECTION_T* connection = connection_new();
        EXPECT_EQ(copy.applies(connection, ICAP_RESPMOD), c.takes_part) << c.enabled;
        EXPECT_FALSE(copy.applies(connection, ICAP_REQMOD)) << c.enabled;
        connection_free(connection);
    }
}

TEST(ExternalOutput, HeaderBodyAndIdentityLines) {
    struct Case {
        std::string output;
        size_t header_length;
        bool empty_header;
        bool parsed;
        bool response;
        const char* username;
        size_t profile_lines;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\nhello", 19, false, true, true, nullptr, 0},
        {"GET http://h/p HTTP/1.1\r\nX-username: bob\r\nX-profiles: a,b\r\n\r\n", 61, false, true, false, "bob", 1},
        {"http/1.0 403 Forbidden\nX-Profiles: x\n\nbody", 38, false, true, true, nullptr, 1},
        // An output beginning with its empty line has an empty header: the
        // rest is the body.
        {"\r\nonly a body", 2, true, false, false, nullptr, 0},
        {"\nonly a body", 1, true, false, false, nullptr, 0},
        // A blank line right after it ends the same empty header.
        {"\r\n\r\nbody", 4, true, false, false, nullptr, 0},
        {"\n\nbody", 2, true, false, false, nullptr, 0},
        // Neither a response nor a request: nothing is parsed.
        {"no header at all", 16, false, false, false, nullptr, 0},
        {"", 0, false, false, false, nullptr, 0},
    };
    for (const Case& c : cases) {
        ExternalOutput out = external_output_read(c.output.data(), c.output.size());
        EXPECT_EQ(out.header_length, c.header_length) << c.output;
        EXPECT_EQ(out.empty_header, c.empty_header) << c.output;
        EXPECT_EQ(out.header != nullptr, c.parsed) << c.output;
        if (c.parsed) {
            EXPECT_EQ(out.response, c.response) << c.output;
        }
        EXPECT_STREQ(out.username, c.username) << c.output;
        EXPECT_EQ(out.profile_lines.size(), c.profile_lines) << c.output;
    }
}

TEST(ExternalOutput, ProfilesAreAddedOnceInOrderUntrimmed) {
    struct Case {
        const char* held;
        const char* value;
        std::vector<std::string> after;
    } cases[] = {
        {"b", "a,b,a", {"b", "a"}},
        {"", "x, y", {"x", " y"}},
        {"a", "", {"a"}},
        {"", "c,,d", {"c", "d"}},
    };
    for (const Case& c : cases) {
        StringList profiles(c.held, ',');
        external_profiles_add(profiles, c.value);
        EXPECT_EQ(std::vector<std::string>(profiles.begin(), profiles.end()), c.after) << c.value;
    }
}

}  // namespace
