// Admission of clients under the descriptor limit: the room a limit leaves,
// places taken and given back through accept and close, and the answer of a
// client turned away.
#include "client_admission.h"
#include "connection.h"
#include "lingering.h"
#include "log_capture.h"
#include "log_throttle.h"
#include "network.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <chrono>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int loopback_client(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, (sockaddr*)&address, sizeof address), 0);
    return fd;
}

int listener_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, (sockaddr*)&address, &length);
    return ntohs(address.sin_port);
}

// Everything the peer sends until it closes; "reset" when it resets instead.
std::string read_to_end(int fd) {
    std::string got;
    char chunk[1024];
    for (;;) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n == 0) return got;
        if (n < 0) return "reset";
        got.append(chunk, (size_t)n);
    }
}

// The daemon's own share that leaves room for exactly `clients` under `limit`.
unsigned long own_for(unsigned long limit, unsigned long clients) {
    for (unsigned long own = limit; own > 0; own--)
        if (client_admission_capacity(limit, own) == clients) return own;
    ADD_FAILURE() << "no share of " << limit << " leaves room for " << clients;
    return 0;
}

class ClientAdmissionTest : public ::testing::Test {
protected:
    void SetUp() override {
        net_init();
        log_repeats_forget();
    }
    void TearDown() override {
        net_listen_closeall();
        client_admission_own_set(0);
    }
};

}  // namespace

// Each client keeps room for its server connection; the headroom shrinks
// under a small limit rather than shutting every client out.
TEST(ClientAdmission, CapacityLeavesEachClientRoomForItsServer) {
    struct Case {
        unsigned long limit, own, capacity;
    } cases[] = {
        {256, 20, 110}, {107, 7, 42}, {1024, 12, 498}, {65536, 30, 32745},
        {20, 15, 2},    {17, 15, 1},  {15, 15, 0},     {10, 15, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(client_admission_capacity(c.limit, c.own), c.capacity) << c.limit << " with " << c.own << " own";
}

TEST_F(ClientAdmissionTest, PlacesAreTakenUpToTheCapacityAndGivenBack) {
    const unsigned long before = client_admission_count();
    const unsigned long limit = 4096;
    client_admission_own_set(own_for(limit, before + 3));
    for (int n = 0; n < 3; n++) EXPECT_TRUE(client_admission_take(limit)) << n;
    EXPECT_FALSE(client_admission_take(limit));
    client_admission_release();
    EXPECT_TRUE(client_admission_take(limit));
    EXPECT_TRUE(client_admission_take(0)) << "a process without a limit admits everyone";
    for (int n = 0; n < 4; n++) client_admission_release();
    EXPECT_EQ(client_admission_count(), before);
}

// Through accept and close: a client beyond the room is answered 503 and
// let go, and the place a closed client gives back admits the next.
TEST_F(ClientAdmissionTest, AcceptRefusesBeyondTheRoomAndCloseMakesRoomAgain) {
    ASSERT_EQ(net_listen(0, "127.0.0.1"), 0);
    int port = listener_port(socklist[0].fd);
    unsigned long limit = descriptor_limit();
    ASSERT_GT(limit, 0ul);
    client_admission_own_set(own_for(limit, client_admission_count() + 1));
    LogCapture log;

    int first = loopback_client(port);
    CONNECTION_T* admitted = net_accept(5);
    ASSERT_NE(admitted, nullptr);
    EXPECT_TRUE(admitted->admitted);

    int second = loopback_client(port);
    EXPECT_EQ(net_accept(5), nullptr);
    EXPECT_EQ(read_to_end(second).rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u);
    EXPECT_TRUE(log.has("descriptor limit reached")) << log.all();

    net_close(admitted);
    int third = loopback_client(port);
    CONNECTION_T* next = net_accept(5);
    ASSERT_NE(next, nullptr);
    net_close(next);
    for (int fd : {first, second, third}) close(fd);
}

// At the limit, a client still admitted only because its connection
// lingers gives its place up to a new client rather than have it refused.
TEST_F(ClientAdmissionTest, AtTheLimitALingeringCloseGivesItsPlaceToANewClient) {
    ASSERT_EQ(net_listen(0, "127.0.0.1"), 0);
    int port = listener_port(socklist[0].fd);
    unsigned long limit = descriptor_limit();
    ASSERT_GT(limit, 0ul);
    client_admission_own_set(own_for(limit, client_admission_count() + 1));
    LogCapture log;

    int first = loopback_client(port);  // silent and connected: its close lingers
    CONNECTION_T* refused_early = net_accept(5);
    ASSERT_NE(refused_early, nullptr);
    connection_input_left_unread(refused_early);
    size_t lingering_before = lingering_count();
    std::thread closer([refused_early] { net_close(refused_early); });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lingering_count() == lingering_before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(lingering_count(), lingering_before + 1);

    int second = loopback_client(port);
    CONNECTION_T* next = net_accept(5);
    closer.join();
    ASSERT_NE(next, nullptr) << log.all();
    EXPECT_TRUE(log.has("the oldest lingering close ended for a new connection")) << log.all();
    EXPECT_FALSE(log.has("refused connection")) << log.all();
    std::string ended = read_to_end(first);  // its connection ended, at once
    EXPECT_TRUE(ended.empty() || ended == "reset") << ended;
    net_close(next);
    for (int fd : {first, second}) close(fd);
}

// A client that sent its request before it was turned away still reads the
// whole answer, and then the end of the connection.
TEST(ClientAdmission, RefusedClientReadsTheWholeAnswerEvenAfterSendingItsRequest) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, (sockaddr*)&address, sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int client = loopback_client(listener_port(listener));
    const std::string request = "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n";
    ASSERT_EQ(send(client, request.data(), request.size(), 0), (ssize_t)request.size());
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    pollfd arrived = {accepted, POLLIN, 0};
    ASSERT_EQ(poll(&arrived, 1, 5000), 1);

    client_refuse(accepted, "127.0.0.1", 256);
    std::string answer = read_to_end(client);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 41), "Too many connections, try again shortly.\n");
    close(client);
    close(listener);
}
