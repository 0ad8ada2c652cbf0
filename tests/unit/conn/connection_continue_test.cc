// The interim "100 Continue": who asked for it, when it is due, that it goes
// out once, and a client left waiting for it is not waited for in turn.
#include "connection_continue.h"
#include "connection_link.h"
#include <gtest/gtest.h>
#include <string>

namespace {

// The name becomes the suffix of a generated test, so gtest needs it unique within the suite and
// free of spaces and dashes. The other two fields are the raw request block and the answer
// expected for it.
struct AskedCase {
    const char* name;
    const char* request;
    bool asked;
};

class ExpectAsked : public ::testing::TestWithParam<AskedCase> {};

TEST_P(ExpectAsked, FromTheRequest) {
    const AskedCase& c = GetParam();
    HeaderPtr request(ConnectionLink::request(c.request));
    // A request that failed to parse ends the case here, before its pointer reaches the function
    // under test.
    ASSERT_NE(request, nullptr) << c.name;
    EXPECT_EQ(expect_continue_asked(request.get()), c.asked) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ExpectAsked,
    ::testing::Values(
        AskedCase{"http11", "PUT http://h/ HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", true},
        AskedCase{"any_case", "PUT http://h/ HTTP/1.1\r\nexpect:  100-Continue \r\nContent-Length: 3\r\n\r\n", true},
        // An HTTP/1.0 client cannot read an interim answer.
        AskedCase{"http10", "PUT http://h/ HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", false},
        AskedCase{"not_asked", "PUT http://h/ HTTP/1.1\r\nContent-Length: 3\r\n\r\n", false},
        AskedCase{"other_expectation", "PUT http://h/ HTTP/1.1\r\nExpect: 200-ok\r\nContent-Length: 3\r\n\r\n", false}),
    [](const ::testing::TestParamInfo<AskedCase>& info) { return std::string(info.param.name); });

TEST(ContinueDue, OnlyWhenAskedNotSentAndTheBodyIsUnread) {
    // Five of the eight combinations are listed, and the one that is due has asked and unread set
    // and sent clear. A failure prints the three inputs as digits, so 111 is the row already sent.
    struct Row {
        bool asked, sent, unread, due;
    } rows[] = {
        {true, false, true, true},   {false, false, true, false}, {true, true, true, false},
        {true, false, false, false}, {false, true, false, false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(continue_due(r.asked, r.sent, r.unread), r.due) << r.asked << r.sent << r.unread;
}

TEST(ConnectionContinue, SentOnceToAClientThatAsked) {
    ConnectionLink link(false);
    link.connection->header =
        ConnectionLink::request("PUT http://h/ HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    ASSERT_NE(link.connection->header, nullptr);
    connection_continue_send(link.connection);
    connection_continue_send(link.connection);
    // One interim answer takes 25 bytes and the read allows up to 100, so a second copy from the
    // repeated send would show up in the comparison.
    EXPECT_EQ(ConnectionLink::read_some(link.client_peer, 100, 200), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_TRUE(link.connection->flags & CONN_CONTINUE_SENT);
    // Once sent, the body is awaited as usual.
    EXPECT_FALSE(connection_continue_withheld(link.connection));
    // Asking whether the answer was withheld can change the request, as the last test here shows.
    // The body flag still being set proves that the call after a send left it alone.
    EXPECT_TRUE(link.connection->header->hdr_flags & HDR_HAS_BODY);
}

TEST(ConnectionContinue, NothingForAClientThatDidNotAsk) {
    ConnectionLink link(false);
    link.connection->header = ConnectionLink::request("PUT http://h/ HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
    connection_continue_send(link.connection);
    EXPECT_EQ(ConnectionLink::read_now(link.client_peer), "");
    EXPECT_FALSE(connection_continue_withheld(link.connection));
}

TEST(ConnectionContinue, AClientLeftWaitingIsNotWaitedFor) {
    ConnectionLink link(false);
    // Starts at 1 so that the 0 checked below is a visible change and not a leftover default.
    link.connection->keepalive = 1;
    link.connection->header =
        ConnectionLink::request("PUT http://h/ HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    // This call does more than report: it also clears the body flag and ends keep-alive, since the
    // client may never send the body it announced. It must therefore run before the send below,
    // which then has nothing left to ask for.
    EXPECT_TRUE(connection_continue_withheld(link.connection));
    EXPECT_FALSE(link.connection->header->hdr_flags & HDR_HAS_BODY);
    EXPECT_EQ(link.connection->keepalive, 0);
    // Its body is given up: no interim answer goes out after all.
    connection_continue_send(link.connection);
    EXPECT_EQ(ConnectionLink::read_now(link.client_peer), "");
}

}  // namespace
