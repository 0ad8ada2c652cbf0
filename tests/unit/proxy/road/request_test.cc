// The request driver over a socket-pair client: the processor stages in road
// order with their stop rules, header and body faults that must end the
// request (and the connection), the upload rules, the driver's own
// refusals and answers, and the access-log record each request leaves.
#include "shipped_description.h"
#include "connection.h"
#include "connection_link.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "processors.h"
#include "request.h"
#include "request_resend.h"
#include "request_steps.h"
#include "socket.h"
#include "templates.h"
#include "urlcommand.h"
#include "xml.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// One general rule; `extra` elements come first and win.
std::string general_rule(const std::string& extra) {
    // The extra elements stand before the defaults, so <timeout>1</timeout> beats the 5 that
    // follows. The body tests are built round maxubuffer: 1000 bytes are buffered, 1001 are not.
    return "<rule>" + extra +
           "<enabled>1</enabled><comment/><ldapprofiles/><profiles/><ctimeout>5</ctimeout><timeout>5</timeout>"
           "<keeptimeout>5</keeptimeout><maxdbuffer>0</maxdbuffer><maxubuffer>1000</maxubuffer>"
           "<bufferwait>0</bufferwait><cportrange/><encodemime/><compressout>0</compressout>"
           "<compressin>0</compressin><xforwardedfor>0</xforwardedfor><via>0</via></rule>";
}

// The shared record of which processors ran and in what order. SetUp empties it; tests that loop
// over cases clear it themselves, or entries of one case would show up in the next.
std::vector<std::string> calls;

// Test processors: each records its name and returns its result.
template <int RESULT>
int reqheader_seen(CONNECTION_T*, Filebuf* raw) {
    // The suffix shows that a processor ran after an earlier one had taken the raw header text
    // away.
    calls.push_back("reqheader" + std::to_string(RESULT) + (raw && raw->data ? "" : " without text"));
    return RESULT;
}
int reqheader_rewrite(CONNECTION_T*, Filebuf* raw) {
    calls.push_back("rewrite");
    std::string text(raw->data);
    // Replaces the first match alone. In a request with an absolute URL that is the host in the
    // request line, so the Host line keeps the old name.
    size_t at = text.find("old.test");
    if (at != std::string::npos) text.replace(at, 8, "new.test");
    raw->Resize(0);
    raw->size = 0;
    // The length counts the closing NUL, so the buffer's text still ends as a C string for whoever
    // reads it next, this function's own std::string(raw->data) included.
    raw->Add(text.c_str(), (unsigned)text.size() + 1);
    return 0;
}
int reqheader_drop(CONNECTION_T*, Filebuf* raw) {
    calls.push_back("drop");
    free(raw->data);
    raw->data = nullptr;
    // Size and allocation go to zero along with the pointer, so the buffer does not claim memory
    // that has been freed.
    raw->size = raw->allocated = 0;
    return 0;
}
// The access rule a test wants; every permission unless a test says less.
uint32_t granted = 0xffffffff;
template <int RESULT>
int auth_seen(CONNECTION_T* connection, Filebuf* body) {
    // Records the body size too: "auth0:11" after an 11-byte body proves that the body was read
    // before the auth stage ran.
    calls.push_back("auth" + std::to_string(RESULT) + ":" + std::to_string(body ? body->size : 0));
    // Permissions are set during the auth stage, as a real access rule would set them, so the
    // checks that come after it see what the test granted.
    connection->permissions = granted;
    return RESULT;
}
// Leaves a response header on the connection. This header is what makes a processor's 1 count as
// an answer to send; a 1 without it stops the stage at most.
void answer_prepare(CONNECTION_T* connection, int status) {
    connection->rheader = header_new();
    connection->rheader->request_kind = HDR_RESPONSE;
    connection->rheader->status_code = status;
}
int auth_answers(CONNECTION_T* connection, Filebuf*) {
    calls.push_back("auth answers");
    answer_prepare(connection, 407);
    return 1;
}
int reqmod_answers(CONNECTION_T* connection, Filebuf*) {
    calls.push_back("reqmod answers");
    answer_prepare(connection, 403);
    return 1;
}
template <int RESULT>
int reqmod_seen(CONNECTION_T*, Filebuf*) {
    calls.push_back("reqmod" + std::to_string(RESULT));
    return RESULT;
}
template <int RESULT>
int reqcheck_seen(CONNECTION_T*, Filebuf* buffer) {
    calls.push_back("reqcheck" + std::to_string(RESULT) + (buffer ? " with buffer" : ""));
    return RESULT;
}

// A processor and the stage it belongs to, so that a table of cases can list what to register.
struct Registration {
    processor_fn fn;
    int stage;
};

// Serves requests on the test's own thread over a socket pair. SetUp installs the template and
// general sections and one auth processor that grants permissions; a test adds its processors,
// calls serve(), then checks the answer, the call record and the connection. Several requests can
// share a connection if finish() runs between them, while renew() starts over with a new one.
class Driver : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        granted = 0xffffffff;
        shipped_description();
        templates = std::make_unique<TemplateSection>();
        template_section = templates.get();
        general = std::make_unique<GeneralSection>();
        general_section = general.get();
        // The rule is loaded before the connection link is made, and can be replaced later by a
        // test that needs other limits.
        configure_general(general_rule(""));
        link = std::make_unique<ConnectionLink>(false);
        // Registered first, so it heads the auth stage and is the first entry of added, a place
        // the stage test relies on.
        register_all({{auth_seen<0>, auth}});
    }
    void TearDown() override {
        // The processor table is global: one left behind would run in the next test.
        for (processor_fn fn : added) processors.Remove(fn);
        added.clear();
        // The connection is reached through link, so what hangs on it is freed before link itself
        // is reset.
        delete link->connection->body;
        link->connection->body = nullptr;
        url_command_free(link->connection->url_commands);
        link->connection->url_commands = nullptr;
        link.reset();
        // The globals are cleared here, while the sections they point to live on until the
        // fixture's members are destroyed.
        template_section = nullptr;
        general_section = nullptr;
    }
    // Can be called again within a test, to load other rules into the same section. A failed
    // ASSERT leaves this helper but not the test that called it.
    void configure_general(const std::string& rules) {
        std::string text = "<quorvanel><general><hostname>proxy.test</hostname><tempdir>/tmp</tempdir>"
                           "<linelength>0</linelength><poolsize>1</poolsize><pooltimeout>1</pooltimeout>" +
                           rules + "</general></quorvanel>";
        TiXmlDocument doc;
        doc.Parse(text.c_str());
        ASSERT_FALSE(doc.Error());
        ASSERT_EQ(general->load(&doc, 1), 1);
    }
    void register_all(const std::vector<Registration>& list) {
        for (const Registration& r : list) {
            ASSERT_EQ(processors.Add(r.fn, r.stage), 1);
            // Noted after each successful Add, so TearDown removes exactly what was registered
            // even if a later Add fails.
            added.push_back(r.fn);
        }
    }
    void unregister_all() {
        for (processor_fn fn : added) processors.Remove(fn);
        added.clear();
    }
    CONNECTION_T* c() { return link->connection; }
    // A new client connection in place of the current one.
    void renew() {
        // Finishing first releases the old request's header, body and share of the hold budget
        // before its connection is replaced.
        finish();
        link = std::make_unique<ConnectionLink>(false);
    }

    // Sends the client's bytes, serves one request and returns what the
    // client received.
    std::string serve(const std::string& sent) {
        // Everything is sent before the driver starts, on the same thread, so the text has to fit
        // the socket's buffer. An empty string sends nothing: the driver then works on bytes left
        // from an earlier call, or finds none.
        if (!sent.empty()) ConnectionLink::send_all(link->client_peer, sent);
        handle_request(c());
        // Output may still sit in the client's buffer; without the flush, read_now could miss part
        // of the answer.
        c()->client->Flush();
        return ConnectionLink::read_now(link->client_peer);
    }
    // Ends the request as the worker loop would, without its logs.
    void finish() {
        http_header_free(c()->header);
        // Each pointer is nulled once freed, because renew() may call this function again straight
        // after a test has done so.
        c()->header = nullptr;
        delete c()->body;
        c()->body = nullptr;
        // Gives the held body's bytes back to the budget that requests share.
        c()->held_share.release();
        url_command_free(c()->url_commands);
        c()->url_commands = nullptr;
        c()->variables.clear();
        // The log record is left as it was, so a later request on this connection shows whether
        // the driver resets it.
        c()->flags = 0;
        // The driver tells the first request of a connection from later ones by this count.
        c()->requests++;
    }

    std::unique_ptr<TemplateSection> templates;
    std::unique_ptr<GeneralSection> general;
    std::unique_ptr<ConnectionLink> link;
    std::vector<processor_fn> added;
};

bool has_line(const std::string& answer, const std::string& line) {
    // Matches a whole line, with its line ends on both sides. "Connection: close" is therefore not
    // found inside "Proxy-Connection: close", and the status line cannot match.
    return answer.find("\r\n" + line + "\r\n") != std::string::npos;
}

const char GET[] = "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n";

// ---- processor stages ----

TEST_F(Driver, StagesRunInRoadOrderWithTheirStopRules) {
    struct Case {
        const char* what;
        std::vector<Registration> registered;
        std::vector<std::string> ran;
        int status;  // in the log record
    };
    // Each list in ran begins its auth part with "auth0:0", from the processor SetUp registered;
    // its 0 is the empty body of a GET. A status of 0 means the log status is not checked.
    const Case cases[] = {
        {"reqheader runs every function; reqcheck stops at its first 1, which has answered",
         {{reqheader_seen<1>, reqheader}, {reqheader_seen<0>, reqheader}, {auth_seen<2>, auth},
          {reqmod_seen<0>, reqmod}, {reqcheck_seen<1>, reqcheck}, {reqcheck_seen<0>, reqcheck}},
         {"reqheader1", "reqheader0", "auth0:0", "auth2:0", "reqmod0", "reqcheck1"}, 0},
        {"an answer from auth skips the rest of auth, reqmod and reqcheck",
         {{reqheader_seen<0>, reqheader}, {auth_answers, auth}, {auth_seen<2>, auth}, {reqmod_seen<0>, reqmod},
          {reqcheck_seen<0>, reqcheck}},
         {"reqheader0", "auth0:0", "auth answers"}, 0},
        {"an answer from reqmod ends the road before reqcheck",
         {{reqmod_answers, reqmod}, {reqmod_seen<0>, reqmod}, {reqcheck_seen<0>, reqcheck}},
         {"auth0:0", "reqmod answers"}, 0},
        {"a 1 without an answer stops reqmod, not the road",
         {{reqmod_seen<1>, reqmod}, {reqmod_seen<0>, reqmod}, {reqcheck_seen<1>, reqcheck}},
         {"auth0:0", "reqmod1", "reqcheck1"}, 0},
        {"a 2 stops no stage; the request goes on to the server connection",
         {{reqmod_seen<2>, reqmod}, {reqcheck_seen<2>, reqcheck}, {reqcheck_seen<0>, reqcheck}},
         {"auth0:0", "reqmod2", "reqcheck2", "reqcheck0"}, 503},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        register_all(k.registered);
        calls.clear();
        serve(GET);
        EXPECT_EQ(calls, k.ran);
        // Just the last case goes on to a server connection, which fails because a.test does not
        // resolve.
        if (k.status) {
            EXPECT_EQ(c()->log_entry.status, k.status);
        }
        finish();
        for (const Registration& r : k.registered) processors.Remove(r.fn);
        // Keeps the first entry, SetUp's auth processor, which is still registered, and drops
        // those removed in the line before.
        added.erase(added.begin() + 1, added.end());
    }
}

TEST_F(Driver, ReqmodAnswerPreparedByAProcessorReachesTheClient) {
    register_all({{auth_answers, auth}});
    // The processor set no more than a kind and a status; the driver completes the header, down to
    // a Content-Length of 0 for the missing body.
    std::string answer = serve(GET);
    EXPECT_EQ(answer.rfind("HTTP/1.1 407 ", 0), 0u) << answer;
    EXPECT_TRUE(has_line(answer, "Content-Length: 0")) << answer;
}

TEST_F(Driver, RawHeaderRewrittenByReqheaderIsParsedAgain) {
    // The reqcheck processor returns 1, which ends the road there, so no server is contacted and
    // the parsed header stays to be inspected.
    register_all({{reqheader_rewrite, reqheader}, {reqcheck_seen<1>, reqcheck}});
    serve("GET http://old.test/x HTTP/1.1\r\nHost: old.test\r\n\r\n");
    ASSERT_NE(c()->header, nullptr);
    // The Host line still says old.test, so this also shows that the host of an absolute URL wins
    // over it.
    EXPECT_STREQ(c()->header->host, "new.test");
    // The logged URL spells out port 80, which the request left to the default.
    EXPECT_EQ(c()->log_entry.url, "http://new.test:80/x");
}

TEST_F(Driver, RawHeaderDroppedByReqheaderEndsTheRequestAndTheConnection) {
    register_all({{reqheader_drop, reqheader}, {reqheader_seen<0>, reqheader}});
    std::string answer = serve(GET);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("X-Template: badrequest\r\n"), std::string::npos) << answer;
    // Later processors of the stage still run, and see no text.
    EXPECT_EQ(calls, (std::vector<std::string>{"drop", "reqheader0 without text"}));
    EXPECT_EQ(c()->keepalive, 0);
    EXPECT_EQ(c()->log_entry.status, 400);
    EXPECT_EQ(c()->log_entry.filter_reason, "invalid headers");
}

// ---- header faults ----

TEST_F(Driver, HeaderThatDoesNotParseIsAnsweredAndLoggedAs400AndClosesTheConnection) {
    // The first three leave the end of the body in doubt: a length and a chunked coding together,
    // two different lengths, a coding other than chunked. Guessing could make body bytes pass for
    // a next request. The NUL is joined as a char, since a string literal would be cut off at it.
    const std::string cases[] = {
        "POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n",
        "POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: gzip\r\n\r\n",
        "GET http://a.test/ HTTP/1.1\r\nHost : a.test\r\n\r\n",
        "NOT A REQUEST\r\n\r\n",
        // Refused as they are read: a NUL byte, a line without an end.
        std::string("GET http://a.test/ HTTP/1.1\r\nX-A: a") + '\0' + "b\r\nHost: a.test\r\n\r\n",
        "GET http://a.test/ HTTP/1.1\r\nX-A: " + std::string(SOCKET_LINE_MAX, 'a'),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        // Each case closes its connection, so the next one needs a new one.
        renew();
        calls.clear();
        c()->requests = 3;  // a later request of a kept-alive connection, too
        // Set to 1 beforehand, so the 0 found afterwards is the driver's doing.
        c()->keepalive = 1;
        // Answered, then closed: nothing after the header is read as a request.
        std::string answer = serve(text);
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
        EXPECT_NE(answer.find("X-Template: badrequest\r\n"), std::string::npos) << answer;
        // The leading hyphen matches a header whose name ends in "-Connection", not a plain
        // Connection line.
        EXPECT_NE(answer.find("-Connection: close\r\n"), std::string::npos) << answer;
        EXPECT_EQ(c()->keepalive, 0);
        EXPECT_EQ(c()->header, nullptr);
        EXPECT_EQ(c()->log_entry.status, 400);
        EXPECT_EQ(c()->log_entry.cache_code, TCP_DENIED);
        EXPECT_EQ(c()->log_entry.filter_name, "security-restrictions");
        EXPECT_EQ(c()->log_entry.filter_reason, "invalid headers");
        // Not even the auth processor ran: a header that fails to parse is refused before that
        // stage.
        EXPECT_EQ(calls, std::vector<std::string>{});
    }
}

TEST_F(Driver, MissingHeaderIsLoggedAs408WithTheReasonOfItsPlaceOnTheConnection) {
    // The client leaves without a byte sent. There is nobody to answer, yet the request still gets
    // a log record.
    ConnectionLink::close_end(link->client_peer);
    EXPECT_EQ(serve(""), "");
    EXPECT_EQ(c()->log_entry.status, 408);
    EXPECT_EQ(c()->log_entry.filter_reason, "keepalive timeout");
    EXPECT_EQ(c()->keepalive, 0);

    ConnectionLink later(false);
    // A count of 1 makes this a later request on its connection, which changes the logged reason.
    later.connection->requests = 1;
    ConnectionLink::close_end(later.client_peer);
    handle_request(later.connection);
    EXPECT_EQ(later.connection->log_entry.status, 408);
    EXPECT_EQ(later.connection->log_entry.filter_reason, "header timeout");
}

TEST_F(Driver, HeaderCutShortByAClientThatLeftGoesNowhere) {
    // Both lines are whole but the empty line that ends a header is missing, so the header does
    // not count as complete.
    ConnectionLink::send_all(link->client_peer, "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n");
    ConnectionLink::close_end(link->client_peer);
    handle_request(c());
    EXPECT_EQ(c()->header, nullptr);
    EXPECT_EQ(c()->log_entry.status, 408);
    EXPECT_EQ(calls, std::vector<std::string>{});
}

// The lines still to come could change what the request does: what came
// is never carried out, the client is told 408 and the connection ends.
TEST_F(Driver, HeaderCutByTheTimeoutIsAnswered408AndGoesNowhere) {
    register_all({{reqcheck_seen<1>, reqcheck}});
    // The general rule's timeout, not the record's default, bounds the
    // first header of a connection.
    configure_general(general_rule("<timeout>1</timeout>"));
    const char* cuts[] = {
        "DELETE http://a.test/doc HTTP/1.1\r\nHost: a.test\r\nIf-Match: \"v",  // inside a line
        "DELETE http://a.test/doc HTTP/1.1\r\nHost: a.test\r\n",               // between lines
    };
    for (const char* cut : cuts) {
        SCOPED_TRACE(cut);
        renew();
        calls.clear();
        // The client's end stays open, so the read ends by the timeout and there is still somebody
        // to receive the 408.
        std::string answer = serve(cut);
        EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
        EXPECT_EQ(c()->header, nullptr);
        EXPECT_EQ(calls, std::vector<std::string>{});
        EXPECT_EQ(c()->log_entry.status, 408);
        EXPECT_EQ(c()->log_entry.filter_reason, "header timeout");
        EXPECT_EQ(c()->keepalive, 0);  // the rest of the cut block is no request
    }
}

// What the road does with each way a header read can end.
TEST(HeaderVerdictTable, FollowsHowTheReadEnded) {
    struct Case {
        HeaderEnd end;
        bool has_text;
        HeaderVerdict verdict;
    };
    // Text makes a difference for a timeout alone: with some, there is a request to answer with
    // 408, without any, there is not.
    const Case cases[] = {
        {HeaderEnd::COMPLETE, true, HeaderVerdict::PARSE},
        {HeaderEnd::REFUSED, false, HeaderVerdict::REFUSE},
        {HeaderEnd::TIMED_OUT, true, HeaderVerdict::TIMED_OUT_CUT},  // answered 408, never carried out
        {HeaderEnd::TIMED_OUT, false, HeaderVerdict::UNANSWERED},
        {HeaderEnd::CLOSED, true, HeaderVerdict::UNANSWERED},  // never sent on for a client that left
        {HeaderEnd::CLOSED, false, HeaderVerdict::UNANSWERED},
    };
    for (const Case& k : cases) {
        // Packs both inputs into one number to name the failing row: odd with text, even without.
        SCOPED_TRACE(int(k.end) * 2 + k.has_text);
        EXPECT_EQ(request_header_verdict(k.end, k.has_text), k.verdict);
    }
}

TEST_F(Driver, RecordOfAKeptAliveConnectionStartsFresh) {
    register_all({{reqcheck_seen<1>, reqcheck}});
    serve("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nX-Forwarded-For: 198.51.100.9\r\n"
          "User-Agent: first\r\nReferer: http://r.test/\r\n\r\n");
    // The logged client is the address the X-Forwarded-For line gives, not the address of the
    // connection.
    EXPECT_EQ(c()->log_entry.client, "198.51.100.9");
    EXPECT_EQ(c()->log_entry.useragent, "first");
    finish();
    // Same connection, but none of those three lines: the client falls back to the link's own
    // address and the other two fields to "-", so nothing of the first request has leaked into
    // this record.
    serve(GET);
    EXPECT_EQ(c()->log_entry.client, "192.0.2.7");
    EXPECT_EQ(c()->log_entry.useragent, "-");
    EXPECT_EQ(c()->log_entry.referer, "-");
}

// ---- request bodies ----

TEST_F(Driver, ChunkedBodyIsReadWholeAndCarriedWithALength) {
    register_all({{reqcheck_seen<1>, reqcheck}});
    // The chunks hold 5 and 6 bytes, 11 in all. The chunk extension and the trailer are read past
    // and do not reach the body. A second request follows in the same send.
    serve("POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n"
          "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n" +
          std::string(GET));
    ASSERT_NE(c()->body, nullptr);
    EXPECT_EQ(std::string(c()->body->data, c()->body->size), "hello world");
    EXPECT_EQ(calls, (std::vector<std::string>{"auth0:11", "reqcheck1"}));
    // The body has lost its chunk framing, so the header must describe it by length; still marked
    // chunked, it would be sent on with framing that is no longer there.
    EXPECT_EQ(c()->header->chunked, 0);
    EXPECT_TRUE(c()->header->hdr_flags & HDR_HAS_LENGTH);
    EXPECT_EQ(c()->header->content_length, 11u);
    EXPECT_EQ(c()->keepalive, 1);

    // The bytes after the body are the next request, not part of it.
    finish();
    // Sends nothing: the GET that followed the body is already waiting on the connection. Had the
    // body read taken too much, it would be damaged or gone.
    serve("");
    ASSERT_NE(c()->header, nullptr);
    EXPECT_STREQ(c()->header->method, "GET");
}

TEST_F(Driver, ChunkedBodyBeyondTheUploadLimitsIsRefusedAndClosesTheConnection) {
    struct Case {
        const char* what;
        int64_t upload_limit;
        std::string limit;
        const char* extra;  // header lines
        std::string body;   // as much of the chunked body as is sent
    };
    std::string small_chunks;
    // The size is hexadecimal: 64 is 100 bytes, so the twenty chunks hold 2000.
    for (int i = 0; i < 20; i++) small_chunks += "64\r\n" + std::string(100, 'x') + "\r\n";
    small_chunks += "0\r\n\r\n";
    char past_the_limit[32];  // one chunk announced beyond the user's limit, which is above the buffer
    // 3001 is written as bb9 in hexadecimal, one byte more than the limit of 3000 in the second
    // case, which is in turn above the 1000-byte upload buffer.
    snprintf(past_the_limit, sizeof past_the_limit, "%x\r\n", 3001);
    // The chunk that crosses the user's limit is never read; with
    // credentials, held to go again, the body is read up to the limit.
    const Case cases[] = {{"user's upload limit", 10, "10", "", small_chunks},
                          {"user's upload limit above the buffer, with credentials", 3000, "3000",
                           "Authorization: Basic dTpw\r\n", past_the_limit + std::string(3001, 'x')}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Set for each case, because renew() at the end of the loop brings a new connection
        // without it.
        c()->upload_limit = k.upload_limit;
        std::string answer = serve("POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n" +
                                   std::string(k.extra) + "\r\n" + k.body);
        EXPECT_TRUE(has_line(answer, "X-Template: uploadlimit")) << answer;
        EXPECT_EQ(c()->keepalive, 0);
        EXPECT_EQ(c()->log_entry.status, 403);
        EXPECT_EQ(c()->log_entry.filter_name, "limit_section");
        // The reason in the log is the limit itself, as decimal text, and the page gets the same
        // text as a variable.
        EXPECT_EQ(c()->log_entry.filter_reason, k.limit);
        EXPECT_EQ(c()->variables["UPLOADLIMIT"], k.limit);
        // The limit is checked while the body is read, ahead of auth, so no processor has run.
        EXPECT_EQ(calls, std::vector<std::string>{});
        renew();
    }
}

// Without credentials and without a user's limit below the buffer, a
// chunked body beyond the upload buffer is not refused: the part read is
// kept and the rest left, still chunked, for the exchange to relay. Here
// the server cannot be reached: its page gives up the rest of the body
// rather than read it, and ends the connection.
TEST_F(Driver, ChunkedBodyBeyondTheUploadBufferIsLeftForTheRelay) {
    // -1 stands for no limit of the user's; 5000 is a limit that the 2000 bytes sent here stay
    // under.
    for (int64_t upload_limit : {int64_t(-1), int64_t(5000)}) {
        SCOPED_TRACE(upload_limit);
        c()->upload_limit = upload_limit;
        std::string chunks;
        for (int i = 0; i < 20; i++) chunks += "64\r\n" + std::string(100, 'x') + "\r\n";
        std::string answer =
            serve("POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks +
                  "0\r\n\r\n");
        EXPECT_FALSE(has_line(answer, "X-Template: uploadlimit")) << answer;
        // This flag marks a body whose remainder is still on the wire, to be relayed rather than
        // read ahead.
        EXPECT_TRUE(c()->flags & CONN_DIRECT_POST);
        ASSERT_NE(c()->header, nullptr);
        EXPECT_EQ(c()->header->chunked, 1);
        // Ten of the twenty chunks of 100 bytes fill the buffer of 1000 exactly; the other ten are
        // left.
        EXPECT_EQ(c()->body->size, 1000u);
        EXPECT_TRUE(has_line(answer, "X-Template: nodns")) << answer;
        // Cleared because the rest of the body is given up. Unread bytes then remain on the
        // connection, so it cannot carry another request and keepalive has to be 0.
        EXPECT_FALSE(c()->header->hdr_flags & HDR_HAS_BODY);
        EXPECT_EQ(c()->keepalive, 0);
        renew();
    }
}

// A body held past the upload buffer so that it can go again takes its
// share of the budget of such bodies: a length whole before it is read, a
// chunked body its data as it comes. What the budget cannot take is
// relayed (a chunked one after the part read); the share goes with the
// request.
TEST_F(Driver, BodiesHeldToGoAgainShareTheBudget) {
    struct Case {
        const char* what;
        bool chunked;
        size_t size;
        uint64_t left;  // of the budget
        bool held;
        size_t read;  // of a body not held: what was read before it was left for the relay
    };
    // A length of 5000 fits 5000 but not 4999, and is then refused whole with nothing read. A
    // chunked body is counted as it arrives, so it gets to 4999 before it stops. With 500 left,
    // the 1000 bytes of the ordinary upload buffer are read all the same.
    const Case cases[] = {
        {"length within what is left", false, 5000, 5000, true, 0},
        {"length past what is left", false, 5000, 4999, false, 0},
        {"chunked within what is left", true, 5000, 5000, true, 0},
        {"chunked past what is left", true, 5000, 4999, false, 4999},
        {"chunked with less left than the buffer", true, 5000, 500, false, 1000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A baseline, so the test does not depend on the budget being unused when it starts.
        uint64_t before = hold_budget_used();
        HoldShare others;  // every other request's bodies
        // Takes all but k.left of what is free: used becomes the whole budget minus left. With
        // left at 4999, a body of 5000 misses by one byte.
        ASSERT_TRUE(others.take(REQUEST_HOLD_BUDGET - before - k.left, REQUEST_HOLD_BUDGET));
        // The credentials are what may make the request go again, and so what makes its body a
        // candidate for holding.
        std::string head = "POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nAuthorization: Basic YTpi\r\n";
        std::string request;
        if (k.chunked) {
            request = head + "Transfer-Encoding: chunked\r\n\r\n";
            // Fifty chunks of 100 bytes make up the 5000.
            for (size_t i = 0; i < k.size / 100; i++) request += "64\r\n" + std::string(100, 'b') + "\r\n";
            request += "0\r\n\r\n";
        } else {
            // A relayed body is not read here: the header alone will do.
            request = head + "Content-Length: " + std::to_string(k.size) + "\r\n\r\n" +
                      std::string(k.held ? k.size : 0, 'b');
        }
        ConnectionLink::send_all(link->client_peer, request);
        handle_request(c());
        ASSERT_NE(c()->body, nullptr);
        ASSERT_NE(c()->header, nullptr);
        EXPECT_EQ((c()->flags & CONN_DIRECT_POST) != 0, !k.held);
        // The share remembers that it was turned down, which goes hand in hand with the relay flag
        // checked above.
        EXPECT_EQ(c()->held_share.refused(), !k.held);
        if (k.held) {
            EXPECT_EQ(c()->body->size, k.size);
            EXPECT_EQ(c()->held_share.bytes(), k.size);
            EXPECT_EQ(c()->header->chunked, 0);
        } else {
            EXPECT_EQ(c()->body->size, k.read);
            EXPECT_EQ(c()->header->chunked, k.chunked ? 1 : 0);
        }
        renew();
        // With the request finished its share is back, and what remains in use above the baseline
        // belongs to others.
        EXPECT_EQ(hold_budget_used(), before + others.bytes());
        others.release();
        EXPECT_EQ(hold_budget_used(), before);
    }
}

TEST_F(Driver, BrokenChunkedBodyIsAnsweredWhileTheClientIsThereAndEndsTheConnection) {
    struct Case {
        const char* body;
        bool client_left;
    };
    // In order: a size that is not hexadecimal, a negative one, one of twenty digits that no
    // 64-bit number can hold, data not followed by its line end, and a chunk cut off after 3 of
    // its 5 bytes by a client that left.
    const Case cases[] = {{"zz\r\nhello\r\n0\r\n\r\n", false},
                          {"-5\r\nhello\r\n0\r\n\r\n", false},
                          {"ffffffffffffffffffff\r\nhello\r\n0\r\n\r\n", false},
                          {"5\r\nhelloXX0\r\n\r\n", false},
                          {"5\r\nhel", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.body);
        renew();
        ConnectionLink::send_all(link->client_peer,
                                 std::string("POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\n"
                                             "Transfer-Encoding: chunked\r\n\r\n") + k.body);
        // Closed before the driver runs, so its read meets the end of the stream right after
        // "hel". The closed end cannot be read either, which is why serve() is not used here.
        if (k.client_left) ConnectionLink::close_end(link->client_peer);
        handle_request(c());
        c()->client->Flush();
        if (!k.client_left) {
            std::string answer = ConnectionLink::read_now(link->client_peer);
            EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
            EXPECT_TRUE(has_line(answer, "X-Template: badrequest")) << answer;
        }
        EXPECT_EQ(c()->keepalive, 0);
        EXPECT_EQ(c()->log_entry.status, 400);
        EXPECT_EQ(c()->log_entry.filter_reason, "invalid request body");
        // A body that cannot be read ends the request before auth, so no processor sees a partial
        // one.
        EXPECT_EQ(calls, std::vector<std::string>{});
        finish();
    }
}

// Held up to the upload buffer limit; a body that may have to go again
// (credentials of its own, or an upstream proxy's known for the connection)
// up to the bound of such bodies, however small that limit; never beyond.
TEST_F(Driver, BodyIsBufferedUpToTheUploadBufferLimitOrTheResendBoundWithCredentials) {
    struct Case {
        const char* what;
        const char* extra;
        size_t length;
        bool buffered;
    };
    // One byte past the bound, the smallest length that credentials can no longer get buffered.
    const size_t past = size_t(REQUEST_RESEND_MAX) + 1;
    // The plain pair straddles the buffer limit, 1000 against 1001. The 5000-byte cases exceed it
    // and are held all the same, because the request may have to be sent a second time.
    const Case cases[] = {
        {"small body", "", 1000, true},
        {"large body", "", 1001, false},
        {"small body with credentials", "Authorization: Basic YTpi\r\n", 20, true},
        {"large body with credentials", "Authorization: Basic YTpi\r\n", 5000, true},
        {"large body with URI credentials", "", 5000, true},
        {"large body for an authenticating upstream", "", 5000, true},
        {"body past the bound with credentials", "Authorization: Basic YTpi\r\n", past, false},
        {"body past the bound for an authenticating upstream", "", past, false},
    };
    register_all({{reqcheck_seen<1>, reqcheck}});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        calls.clear();
        // The labels steer the test: "URI" in one puts the credentials into the URL, and
        // "upstream" sets the proxy user on the connection. Rewording a label can change what its
        // case checks.
        std::string uri = strstr(k.what, "URI") ? "http://u:p@a.test/" : "http://a.test/";
        if (strstr(k.what, "upstream")) c()->forward_user = strdup("fwd");  // left by an earlier request
        std::string request = "POST " + uri + " HTTP/1.1\r\nHost: a.test\r\n" + k.extra +
                              "Content-Length: " + std::to_string(k.length) + "\r\n\r\n";
        // A relayed body is not read here: the header alone will do.
        ConnectionLink::send_all(link->client_peer, request + std::string(k.buffered ? k.length : 0, 'b'));
        handle_request(c());
        ASSERT_NE(c()->body, nullptr);
        EXPECT_EQ(c()->body->size, k.buffered ? k.length : 0u);
        EXPECT_EQ((c()->flags & CONN_DIRECT_POST) != 0, !k.buffered);
        // The announced length is recorded in full even when none of the body was read.
        EXPECT_EQ(c()->request_length, k.length);
        EXPECT_EQ(c()->header->content_length, k.length);
        // Both auth and reqcheck ran in each case: leaving a body for the relay does not end the
        // road.
        EXPECT_EQ(calls.size(), 2u);
        renew();
    }
}

TEST_F(Driver, BodyAboveTheUserUploadLimitGetsTheUploadPage) {
    c()->upload_limit = 100;
    // One byte over the limit of 100. No body is sent, so the refusal has to rest on the announced
    // length alone.
    std::string answer = serve("POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nContent-Length: 101\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    EXPECT_TRUE(has_line(answer, "X-Template: uploadlimit"));
    EXPECT_TRUE(has_line(answer, "Proxy-Connection: close")) << answer;
    // The client receives the page with a 200, while the log records the refusal as 403.
    EXPECT_EQ(c()->log_entry.status, 403);
    EXPECT_EQ(c()->log_entry.size, 101);
    EXPECT_EQ(c()->log_entry.filter_name, "limit_section");
    EXPECT_EQ(c()->log_entry.filter_reason, "100");
    EXPECT_EQ(c()->variables["LIMIT_TYPE"], "Upload Limit");
}

// ---- the driver's own answers ----

struct Refused {
    const char* what;
    uint32_t permissions;
    const char* request;
    // What the client is sent; status below is what the log records, and the two differ in every
    // case of this table.
    const char* status_line;
    const char* template_name;
    // The status in the log record.
    int status;
    const char* filter;
    const char* reason;
    // 0 where the refusal ends the connection, 1 where it stays open.
    int keepalive;
};

TEST_F(Driver, RefusalsAnswerWithTheirPageAndRecordTheirReason) {
    // Each case takes away at most one bit, so a refusal can be traced to that permission alone.
    const uint32_t all = 0xffffffff;
    const Refused cases[] = {
        {"CONNECT not permitted", all & ~PERM_CONNECT, "CONNECT a.test:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 ",
         "noaccess", 403, "security", "CONNECT Method", 0},
        {"CONNECT port outside the ranges", all, "CONNECT a.test:25 HTTP/1.1\r\n\r\n", "HTTP/1.1 404 ", "noaccess",
         403, "security-restrictions", "CONNECT:25", 0},
        {"absolute form without proxy permission", all & ~PERM_PROXY, GET, "HTTP/1.1 200 ", "noaccess", 403,
         "security", "Proxy", 0},
        {"origin form without transparent permission", all & ~PERM_TRANSPARENT,
         "GET /x HTTP/1.1\r\nHost: a.test\r\n\r\n", "HTTP/1.1 200 ", "noaccess", 403, "security", "Transparent", 0},
        {"origin form without a Host", all, "GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 ", "nofile", 403, "security",
         "malformatted request", 0},
        {"origin form whose Host may not be used", all & ~PERM_HOST_HEADER, "GET /x HTTP/1.1\r\nHost: a.test\r\n\r\n",
         "HTTP/1.1 404 ", "nofile", 403, "security", "malformatted request", 0},
        {"origin form whose Host names no port", all, "GET /x HTTP/1.1\r\nHost: a.test:99999999999\r\n\r\n",
         "HTTP/1.1 404 ", "nofile", 403, "security", "malformatted request", 0},
        {"origin form whose Host names port 0", all, "GET /x HTTP/1.1\r\nHost: a.test:0\r\n\r\n", "HTTP/1.1 404 ",
         "nofile", 403, "security", "malformatted request", 0},
        {"origin form to the proxy's own port", all, "GET /x HTTP/1.1\r\nHost: a.test:3128\r\n\r\n", "HTTP/1.1 200 ",
         "nofile", 405, "security-restrictions", "request to 3128", 1},
    };
    unregister_all();
    // The reqcheck processor is there as a tripwire: a request that slipped past its refusal would
    // add "reqcheck0" to the record.
    register_all({{auth_seen<0>, auth}, {reqcheck_seen<0>, reqcheck}});
    // Leaves 443 as the one port open to CONNECT, so the case with port 25 falls outside. The
    // empty cportrange of the default rule comes later and loses.
    configure_general(general_rule("<cportrange>443</cportrange>"));
    for (const Refused& k : cases) {
        SCOPED_TRACE(k.what);
        granted = k.permissions;
        calls.clear();
        // Neither of the expected results, so the value found afterwards was set while this
        // request was served.
        c()->keepalive = -1;
        std::string answer = serve(k.request);
        EXPECT_EQ(answer.rfind(k.status_line, 0), 0u) << answer;
        EXPECT_TRUE(has_line(answer, std::string("X-Template: ") + k.template_name)) << answer;
        const LogEntry& log = c()->log_entry;
        EXPECT_EQ(log.cache_code, TCP_DENIED);
        EXPECT_EQ(log.peer_code, 1);
        EXPECT_EQ(log.status, k.status);
        EXPECT_EQ(log.filter_name, k.filter);
        EXPECT_EQ(log.filter_reason, k.reason);
        EXPECT_EQ(c()->keepalive, k.keepalive);
        // The answer tells the client what becomes of the connection.
        const char* said = k.keepalive == 0 ? "Connection: close" : "Connection: keep-alive";
        // Accepts the plain header or its Proxy- form, because the cases mix requests addressed to
        // a proxy with origin-form ones.
        EXPECT_TRUE(has_line(answer, said) || has_line(answer, std::string("Proxy-") + said)) << answer;
        EXPECT_EQ(calls, std::vector<std::string>{"auth0:0"});  // never reaches reqcheck
        // All cases run over one link, those that end with keepalive 0 included; this clears what
        // the request left before the next is sent.
        finish();
    }
}

TEST_F(Driver, RefusalThatClosesNeverReadsTheBodyLeftOnTheWire) {
    granted = 0xffffffff & ~PERM_PROXY;
    // Beyond the upload buffer limit: left for a relay that never comes.
    std::string answer = serve("POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nContent-Length: 1000000\r\n\r\n");
    EXPECT_TRUE(has_line(answer, "X-Template: noaccess")) << answer;
    EXPECT_TRUE(c()->flags & CONN_DIRECT_POST);
    // No transfer was tried, so none failed: the refusal closes the connection and leaves the body
    // alone.
    EXPECT_FALSE(c()->flags & CONN_TRANSFER_FAILED);
    EXPECT_EQ(c()->keepalive, 0);
}

TEST_F(Driver, OriginFormWithAUsableHostBecomesAbsolute) {
    register_all({{reqcheck_seen<1>, reqcheck}});
    // The request line has a path and nothing else; host and port are taken from the Host line,
    // and the full URL is put together from the three.
    serve("GET /index.html HTTP/1.1\r\nHost: example.org:8080\r\n\r\n");
    ASSERT_NE(c()->header, nullptr);
    // From here on the request is treated like one that came in absolute form, so later steps need
    // no case of their own for it.
    EXPECT_EQ(c()->header->request_kind, (uint32_t)HDR_ABSOLUTE);
    EXPECT_STREQ(c()->header->host, "example.org");
    EXPECT_EQ(c()->header->port, 8080u);
    EXPECT_STREQ(c()->header->full_url, "http://example.org:8080/index.html");
    EXPECT_EQ(c()->variables["URL"], "http://example.org:8080/index.html");
    EXPECT_EQ(c()->variables["HTTP_PORT"], "8080");
}

TEST_F(Driver, TemplateCommandAnswersWithTheNamedTemplate) {
    register_all({{reqcheck_seen<0>, reqcheck}});
    // The command stands as a label in front of the real host name, with the template's name in
    // brackets.
    std::string answer = serve("GET http://xx--template[tinygif].a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    EXPECT_TRUE(has_line(answer, "X-Template: tinygif"));
    EXPECT_TRUE(has_line(answer, "Content-Length: 43"));
    // The body is the last 43 bytes, as the Content-Length says, and starts with the signature of
    // a GIF image.
    EXPECT_EQ(answer.substr(answer.size() - 43, 6), "GIF89a");
    // The command is answered after auth, which decides whether the client may use it, and before
    // reqcheck.
    EXPECT_EQ(calls, std::vector<std::string>{"auth0:0"});
}

TEST_F(Driver, CommandsOfAClientWithoutThePermissionAreDropped) {
    granted = 0xffffffff & ~PERM_URL_COMMANDS;
    register_all({{reqcheck_seen<1>, reqcheck}});
    serve("GET http://xx--template[tinygif].a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n");
    // Dropping the commands does not refuse the request: it goes on to reqcheck as an ordinary
    // one.
    EXPECT_EQ(c()->url_commands, nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"auth0:0", "reqcheck1"}));
}

TEST_F(Driver, UnreachableServerGetsThePageOfItsFailureWith503) {
    // Nothing listens on port 1 of the loopback address: the connection is refused.
    std::string answer = serve("GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
    // A refused connection gets a template of its own, noconnect, where a name that does not
    // resolve gets nodns.
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
    EXPECT_TRUE(has_line(answer, "X-Template: noconnect")) << answer;
    EXPECT_EQ(c()->log_entry.cache_code, TCP_CONNECTION_FAILED);
    EXPECT_EQ(c()->log_entry.status, 503);
    // The failure lies on the server's side and the GET left no unread body, so the client's
    // connection can go on to another request.
    EXPECT_EQ(c()->keepalive, 1);
}

TEST_F(Driver, HeadRequestIsAnsweredWithoutABody) {
    std::string answer = serve("HEAD http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n");
    // The flag is set from the method, and holds for pages the proxy makes itself as well as for a
    // server's response.
    EXPECT_TRUE(c()->flags & CONN_NO_BODY);
    EXPECT_TRUE(has_line(answer, "X-Template: nodns")) << answer;  // a.test does not resolve
    // The answer ends with the empty line after the header, so no byte of the page followed it.
    EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n");
}

TEST_F(Driver, RequestVariablesDescribeTheRequest) {
    register_all({{reqcheck_seen<1>, reqcheck}});
    c()->client_id = 42;
    // The URL names port 81 and the Host line names none, so the variables below show that the URL
    // decides.
    serve("GET http://a.test:81/p?q HTTP/1.1\r\nHost: a.test\r\nX-Thing: v\r\n\r\n");
    VARIABLES& v = c()->variables;
    EXPECT_EQ(v["IP"], "192.0.2.7");
    // The port the client connected to on the proxy; HTTP_PORT is the one of the requested URL.
    EXPECT_EQ(v["PORT"], "3128");
    EXPECT_EQ(v["INTERFACE"], "10.0.0.1");
    EXPECT_EQ(v["CLIENTID"], "42");
    // The key is in lower case although the client wrote X-Thing.
    EXPECT_EQ(v["CLIENT[x-thing]"], "v");
    EXPECT_EQ(v["HTTP_HOST"], "a.test");
    // The query string belongs to the file part.
    EXPECT_EQ(v["HTTP_FILE"], "/p?q");
    EXPECT_EQ(v["HTTP_METHOD"], "GET");
    EXPECT_EQ(v["HTTP_PROTO"], "http");
    EXPECT_EQ(v["HTTP_PORT"], "81");
    EXPECT_EQ(v["URL"], "http://a.test:81/p?q");
    EXPECT_EQ(c()->log_entry.interface_port, "3128");
}

}  // namespace
