// ICAP messages as plain data: the Encapsulated values servers send, the
// request header and its lines in order, the preview split, the OPTIONS
// query and the REASON and FILTER texts.
#include "icap_message.h"
#include "header_writer.h"
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(IcapEncapsulation, ParsesTheValuesServersSend) {
    struct Case {
        const char* value;
        encapsulated_t expected;
    } cases[] = {
        {"res-hdr=0, res-body=137", {-1, 0, -1, 137, -1}},
        {"req-hdr=0, null-body=170", {0, -1, -1, -1, 170}},
        {"req-hdr=0, res-hdr=45, res-body=120", {0, 45, -1, 120, -1}},
        {"null-body=0", {-1, -1, -1, -1, 0}},
        // Case does not matter, runs of commas count as one, blanks before a
        // name are skipped.
        {"RES-HDR=0,,, Res-Body=12", {-1, 0, -1, 12, -1}},
        {"  req-hdr=0,\treq-body=50", {0, -1, 50, -1, -1}},
        // Unknown names and names without "=" are ignored; the last of a
        // repeated name counts.
        {"opt-body=0, res-hdr, res-hdr=3, res-hdr=9", {-1, 9, -1, -1, -1}},
        // Digits as atoi reads them: junk after them is dropped, none is 0.
        {"res-hdr=12abc, res-body=", {-1, 12, -1, 0, -1}},
        // A number beyond int stays within it rather than wrapping to 0 or -1.
        {"res-body=99999999999999999999", {-1, -1, -1, 2147483647, -1}},
        {"", {}},
        {",,,", {}},
    };
    for (const Case& c : cases) {
        encapsulated_t got = encapsulation_parse(c.value);
        EXPECT_EQ(got.req_hdr, c.expected.req_hdr) << c.value;
        EXPECT_EQ(got.res_hdr, c.expected.res_hdr) << c.value;
        EXPECT_EQ(got.req_body, c.expected.req_body) << c.value;
        EXPECT_EQ(got.res_body, c.expected.res_body) << c.value;
        EXPECT_EQ(got.null_body, c.expected.null_body) << c.value;
    }
    EXPECT_EQ(encapsulation_parse(nullptr).res_hdr, -1);
}

TEST(IcapEncapsulation, AnOffsetWrittenBelowZeroIsMarked) {
    struct Case {
        const char* value;
        bool negative;
    } cases[] = {
        {"res-hdr=0, res-body=137", false},
        // "-1" reads as the mark of an absent part, yet was written.
        {"res-hdr=0, res-body=-1", true},
        {"req-hdr=-4, res-hdr=0, res-body=45", true},
        {"null-body=-99999999999999999999", true},
        {"res-hdr=0, res-body=-0", false},
        // A name that is no part of ours says nothing about our offsets.
        {"opt-body=-3, null-body=0", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(encapsulation_parse(c.value).negative, c.negative) << c.value;
}

TEST(IcapEncapsulation, OffsetsFitOnlyTheBytesThatArrived) {
    struct Case {
        const char* value;
        IcapPartsRead read;
        bool fits;
    } cases[] = {
        {"res-hdr=0, res-body=45", {-1, 0, 45}, true},
        {"req-hdr=0, res-hdr=40, res-body=85", {0, 40, 85}, true},
        {"req-hdr=0, null-body=40", {0, -1, 40}, true},
        {"res-hdr=0, null-body=45", {-1, 0, 45}, true},
        {"null-body=0", {-1, -1, 0}, true},
        // No body offset: nothing to hold the headers' end against.
        {"res-hdr=0", {-1, 0, 45}, true},
        // The body said to begin past the bytes of the headers, or inside
        // them (the header read ran into the body).
        {"res-hdr=0, res-body=65", {-1, 0, 45}, false},
        {"res-hdr=0, res-body=30", {-1, 0, 45}, false},
        {"null-body=12", {-1, -1, 0}, false},
        // A header announced where none was read.
        {"req-hdr=0, res-hdr=140, res-body=85", {0, 40, 85}, false},
        {"res-hdr=7, res-body=45", {-1, -1, 0}, false},
        // Offsets below zero.
        {"res-hdr=0, res-body=-1", {-1, 0, 45}, false},
        {"req-hdr=-4, res-hdr=0, res-body=45", {-1, 0, 45}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(icap_offsets_fit(encapsulation_parse(c.value), c.read), c.fits) << c.value;
}

TEST(IcapEncapsulation, AReplyBodyIsBoundByTheDownloadBufferOrTheBodySent) {
    struct Case {
        unsigned buffer;
        uint64_t sent;
        uint64_t bound;
    } cases[] = {
        {1048576, 0, 1048576},
        {1048576, 4096, 1048576},
        // A body held past the buffer (the "process" command) may come back.
        {65536, 3000000, 3000000},
        // No rule: no buffer, only what was sent.
        {0, 0, 0},
        {0, 10, 10},
    };
    for (const Case& c : cases)
        EXPECT_EQ(icap_reply_body_bound(c.buffer, c.sent), c.bound) << c.buffer << " " << c.sent;
}

// A rule's read timeout bounds the whole reply; a rule without a limit (0
// or -1) leaves each read the exchange's own minute, never a second.
TEST(IcapReplyTiming, TheRuleBoundsTheWholeReplyOrEachReadHasAMinute) {
    const struct {
        int rule;
        int seconds;
        bool whole_reply;
    } cases[] = {{-1, 60, false}, {0, 60, false}, {1, 1, true}, {5, 5, true}, {60, 60, true}, {600, 600, true}};
    for (const auto& c : cases) {
        IcapReplyTiming timing = icap_reply_timing(c.rule);
        EXPECT_EQ(timing.seconds, c.seconds) << c.rule;
        EXPECT_EQ(timing.whole_reply, c.whole_reply) << c.rule;
    }
}

TEST(IcapEncapsulation, ABareLineFeedInAnEncapsulatedHeader) {
    struct Case {
        const char* text;
        bool bare;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nX-A: 1\n\r\nb\r\n\r\n", true},
        {"HTTP/1.1 200 OK\nContent-Type: text/plain\n\n", true},
        {"HTTP/1.1 200 OK\r\n\n", true},
        {"\nHTTP/1.1 200 OK\r\n\r\n", true},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(icap_head_bare_lf(c.text), c.bare) << c.text;
    EXPECT_FALSE(icap_head_bare_lf(nullptr));
}

TEST(IcapEncapsulation, RequestValues) {
    struct Case {
        bool respmod;
        size_t a, b;
        bool empty;
        const char* expected;
    } cases[] = {
        {false, 120, 0, false, "req-hdr=0, req-body=120"},
        {false, 120, 0, true, "req-hdr=0, null-body=120"},
        {true, 120, 80, false, "req-hdr=0, res-hdr=120, res-body=200"},
        {true, 120, 80, true, "req-hdr=0, res-hdr=120, null-body=200"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(icap_encapsulated_value(c.respmod, c.a, c.b, c.empty), c.expected) << c.expected;
}

TEST(IcapRequest, LinesInOrderWithHostAndEncapsulated) {
    struct Case {
        const char* user;
        uint64_t body;
        unsigned preview;
        bool keepalive;
        const char* expected;
    } cases[] = {
        {"alice", 10, 4096, true,
         "RESPMOD icap://127.0.0.1:1344/avscan ICAP/1.0\r\nX-Client-IP: 10.0.0.7\r\n"
         "X-Authenticated-User: TG9jYWw6Ly9hbGljZQ==\r\nPreview: 4096\r\nAllow: 204\r\n"
         "Host: 127.0.0.1:1344\r\nConnection: keep-alive\r\nEncapsulated: E\r\n\r\n"},
        // No user: no user line; no body: no Preview line; an unknown preview
        // is the largest unsigned number.
        {nullptr, 0, 4096, false,
         "RESPMOD icap://127.0.0.1:1344/avscan ICAP/1.0\r\nX-Client-IP: 10.0.0.7\r\nAllow: 204\r\n"
         "Host: 127.0.0.1:1344\r\nConnection: close\r\nEncapsulated: E\r\n\r\n"},
        {nullptr, 5, unsigned(-1), true,
         "RESPMOD icap://127.0.0.1:1344/avscan ICAP/1.0\r\nX-Client-IP: 10.0.0.7\r\nPreview: 4294967295\r\n"
         "Allow: 204\r\nHost: 127.0.0.1:1344\r\nConnection: keep-alive\r\nEncapsulated: E\r\n\r\n"},
    };
    for (const Case& c : cases) {
        IcapRequestSpec spec;
        spec.respmod = true;
        spec.host = "127.0.0.1";
        spec.port = 1344;
        spec.service = "/avscan";
        spec.client_ip = "10.0.0.7";
        spec.user = c.user;
        spec.body_size = c.body;
        spec.preview = c.preview;
        spec.encapsulated = "E";
        HeaderPtr header = icap_request_header(spec);
        HeaderWriteContext context;
        context.server_keepalive = c.keepalive;
        EXPECT_EQ(header_text_build(header.get(), context, SEND_ORIGIN), c.expected);
    }
}

TEST(IcapRequest, UserValueIsBase64OfLocalForm) {
    EXPECT_EQ(icap_user_value("bob"), "TG9jYWw6Ly9ib2I=");
    // The text is cut to 255 characters before encoding.
    std::string long_user(400, 'u');
    EXPECT_EQ(icap_user_value(long_user.c_str()).size(), 4u * ((255 + 2) / 3));
}

TEST(IcapRequest, PreviewSplit) {
    struct Case {
        uint64_t size;
        unsigned preview;
        uint64_t bytes;
        bool whole;
    } cases[] = {
        {10, 4096, 10, true}, {4096, 4096, 4096, true}, {10000, 4096, 4096, false}, {10000, unsigned(-1), 10000, true},
        {10, 0, 0, false},    {0, 0, 0, true},
    };
    for (const Case& c : cases) {
        IcapPreviewPlan plan = icap_preview_plan(c.size, c.preview);
        EXPECT_EQ(plan.preview_bytes, c.bytes) << c.size << " " << c.preview;
        EXPECT_EQ(plan.whole, c.whole) << c.size << " " << c.preview;
    }
}

TEST(IcapRequest, OptionsQueryNamesTheHost) {
    EXPECT_EQ(icap_options_request("icap.test", 1344, "/echo", "1.2"),
              "OPTIONS icap://icap.test:1344/echo ICAP/1.0\r\nHost: icap.test:1344\r\n"
              "User-Agent: Quorvanel ICAP Client/1.2\r\nConnection: keep-alive\r\n\r\n");
}

TEST(IcapVerdict, ReasonAndFilterTexts) {
    struct Case {
        const char* virus_id;
        const char* istag;
        const char* reason;
        const char* filter;
    } cases[] = {
        {nullptr, nullptr, "Missing_X-Virus-ID_header", "Missing_ISTag_header"},
        {"Eicar Test Signature", "\"W3E4R7U9-L2E4-2\"", "Eicar_Test_Signature", "ICAP/'W3E4R7U9-L2E4-2'/RESPMOD"},
        {"\"quoted name\"", "tag 1", "'quoted_name'", "ICAP/tag_1/RESPMOD"},
        {"", "", "", "ICAP//RESPMOD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(icap_reason(c.virus_id), c.reason);
        EXPECT_EQ(icap_filter(c.istag, "RESPMOD"), c.filter);
    }
    // Both are cut to 1023 characters.
    std::string long_text(3000, 'x');
    EXPECT_EQ(icap_reason(long_text.c_str()).size(), 1023u);
    EXPECT_EQ(icap_filter(long_text.c_str(), "REQMOD").size(), 1023u);
}

TEST(IcapVerdict, ThreatOfAnInfectionReport) {
    struct Case {
        const char* value;
        const char* threat;
    } cases[] = {
        {"Type=0; Resolution=2; Threat=Eicar-Test-Signature;", "Eicar-Test-Signature"},
        {"Type=0; Resolution=2; Threat=Win.Test EICAR HDB-1 ;", "Win.Test EICAR HDB-1"},
        {"type=0; threat=last-without-semicolon", "last-without-semicolon"},
        {"Type=0; NoThreat=x; Resolution=2;", ""},
        {"Type=0; Resolution=2;", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(icap_infection_threat(c.value), c.threat) << c.value;
    EXPECT_EQ(icap_infection_threat(nullptr), "");
}

TEST(IcapVerdict, ReplyShape) {
    struct Case {
        const char* text;
        bool shaped;
    } cases[] = {
        {"ICAP/1.0 200 OK\r\n\r\n", true},
        {"ICAP/1.0 204 No Content\r\n", true},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", true},
        {"garbage\r\n\r\n", false},
        {"ICAP/1.0\r\nX: 1 2\r\n\r\n", false},
        {"ICAP/1.0 OK\r\n\r\n", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(icap_reply_shaped(c.text), c.shaped) << c.text;
    EXPECT_FALSE(icap_reply_shaped(nullptr));
}

}  // namespace
