// Request and response header parsing: accepted forms, limits, and the
// framing and request-line faults that must be refused.
#include "header.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

HeaderPtr parse_request(std::string text) {
    return HeaderPtr(http_header_parse_request(text.data()));
}

HeaderPtr parse_response(std::string text) {
    return HeaderPtr(http_header_parse_response(text.data()));
}

std::string text_or_null(const char* text) {
    return text ? text : "(null)";
}

struct GoodRequest {
    const char* name;
    std::string text;
    uint32_t kind;
    const char* scheme;
    const char* host;  // "(null)" when unset
    uint32_t port;
    const char* path;
    int version;
    uint32_t flags;  // exact flag bits
    uint64_t length;
    int chunked;
    const char* full_url;
};

const std::string long_path = "/" + std::string(2046, 'p');  // 2047 characters

const GoodRequest good_requests[] = {
    {"absolute with credentials, port and fragment",
     "GET http://us%40er:p%3Ass@WWW.Example.COM:8080/a/b?q=1#frag HTTP/1.1\r\nHost: www.example.com\r\n\r\n",
     HDR_ABSOLUTE, "http", "www.example.com", 8080, "/a/b?q=1", 2, HDR_CREDENTIALS, 0, 0,
     "http://www.example.com:8080/a/b?q=1"},
    {"absolute without port", "GET HTTP://host.example/ HTTP/1.0\r\n\r\n", HDR_ABSOLUTE, "http", "host.example", 80,
     "/", 1, HDR_DEFAULT_PORT, 0, 0, "http://host.example:80/"},
    {"absolute without path", "GET ftp://files.example HTTP/1.1\r\n\r\n", HDR_ABSOLUTE, "ftp", "files.example", 21,
     "/", 2, HDR_DEFAULT_PORT, 0, 0, "ftp://files.example:21/"},
    {"https has no default port", "GET https://secure.example/x HTTP/1.1\r\n\r\n", HDR_ABSOLUTE, "https",
     "secure.example", 0, "/x", 2, HDR_DEFAULT_PORT, 0, 0, "https://secure.example:0/x"},
    {"CONNECT without port", "CONNECT secure.example HTTP/1.0\r\n\r\n", HDR_CONNECT, "connect", "secure.example", 443,
     "/", 1, HDR_DEFAULT_PORT, 0, 0, "connect://secure.example:443/"},
    {"CONNECT with port, method in lower case", "connect Secure.Example:8443 HTTP/1.1\r\nHost: x\r\n\r\n", HDR_CONNECT,
     "connect", "secure.example", 8443, "/", 2, 0, 0, 0, "connect://secure.example:8443/"},
    {"origin-form", "GET /index.html?a=b#top HTTP/1.1\r\nHost: www.example\r\n\r\n", HDR_ORIGIN, "http", "(null)", 80,
     "/index.html?a=b", 2, 0, 0, 0, "(null)"},
    {"origin-form path loses blanks and controls", "GET /a\tb\x01\x7f HTTP/1.1\r\n\r\n", HDR_ORIGIN, "http", "(null)",
     80, "/ab\x7f", 2, 0, 0, 0, "(null)"},
    {"credentials without colon are dropped", "GET http://user@host.example/ HTTP/1.1\r\n\r\n", HDR_ABSOLUTE, "http",
     "host.example", 80, "/", 2, HDR_DEFAULT_PORT, 0, 0, "http://host.example:80/"},
    {"host is URL-decoded", "GET http://WWW.%45xample.com/ HTTP/1.1\r\n\r\n", HDR_ABSOLUTE, "http", "www.example.com",
     80, "/", 2, HDR_DEFAULT_PORT, 0, 0, "http://www.example.com:80/"},
    {"version in lower case", "GET / http/1.1\r\n\r\n", HDR_ORIGIN, "http", "(null)", 80, "/", 2, 0, 0, 0, "(null)"},
    {"no version is HTTP/1.0-like", "GET /\r\n\r\n", HDR_ORIGIN, "http", "(null)", 80, "/", 1, 0, 0, 0, "(null)"},
    {"HTTP/2.0 version token", "GET / HTTP/2.0\r\n\r\n", HDR_ORIGIN, "http", "(null)", 80, "/", 1, 0, 0, 0, "(null)"},
    {"runs of blanks split the request line", "GET   /x    HTTP/1.1\r\n\r\n", HDR_ORIGIN, "http", "(null)", 80, "/x",
     2, 0, 0, 0, "(null)"},
    {"content length", "POST /f HTTP/1.1\r\nContent-Length: 12\r\n\r\n", HDR_ORIGIN, "http", "(null)", 80, "/f", 2,
     HDR_HAS_LENGTH | HDR_HAS_BODY, 12, 0, "(null)"},
    {"content length beyond 4 GiB", "POST /f HTTP/1.1\r\ncontent-length: 5000000000\r\n\r\n", HDR_ORIGIN, "http",
     "(null)", 80, "/f", 2, HDR_HAS_LENGTH | HDR_HAS_BODY, 5000000000ull, 0, "(null)"},
    {"repeated equal content lengths", "POST /f HTTP/1.1\r\nContent-Length: 7\r\nContent-Length: 7 , 7\r\n\r\n",
     HDR_ORIGIN, "http", "(null)", 80, "/f", 2, HDR_HAS_LENGTH | HDR_HAS_BODY, 7, 0, "(null)"},
    {"zero content length", "POST /f HTTP/1.1\r\nContent-Length: 0\r\n\r\n", HDR_ORIGIN, "http", "(null)", 80, "/f", 2,
     HDR_HAS_LENGTH | HDR_HAS_BODY, 0, 0, "(null)"},
    {"chunked", "POST /f HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", HDR_ORIGIN, "http", "(null)", 80, "/f", 2, 0,
     0, 1, "(null)"},
    {"final coding chunked", "POST /f HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", HDR_ORIGIN, "http",
     "(null)", 80, "/f", 2, 0, 0, 1, "(null)"},
    {"codings over two lines", "POST /f HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
     HDR_ORIGIN, "http", "(null)", 80, "/f", 2, 0, 0, 1, "(null)"},
    {"URI of 2047 characters", "GET " + long_path + " HTTP/1.1\r\n\r\n", HDR_ORIGIN, "http", "(null)", 80,
     long_path.c_str(), 2, 0, 0, 0, "(null)"},
    {"method of 23 characters", "ABCDEFGHIJKLMNOPQRSTUVW / HTTP/1.1\r\n\r\n", HDR_ORIGIN, "http", "(null)", 80, "/",
     2, 0, 0, 0, "(null)"},
    {"header line of 16384 characters", "GET / HTTP/1.1\r\nX-Long: " + std::string(16384 - 8, 'v') + "\r\n\r\n",
     HDR_ORIGIN, "http", "(null)", 80, "/", 2, 0, 0, 0, "(null)"},
};

class GoodRequestTest : public ::testing::TestWithParam<GoodRequest> {};

TEST_P(GoodRequestTest, Parses) {
    const GoodRequest& c = GetParam();
    HeaderPtr h = parse_request(c.text);
    ASSERT_TRUE(h) << c.name;
    EXPECT_EQ(h->request_kind, c.kind);
    EXPECT_EQ(text_or_null(h->scheme), c.scheme);
    EXPECT_EQ(text_or_null(h->host), c.host);
    EXPECT_EQ(h->port, c.port);
    EXPECT_EQ(text_or_null(h->path), c.path);
    EXPECT_EQ(h->http_version, c.version);
    EXPECT_EQ(h->hdr_flags, c.flags);
    if (c.flags & HDR_HAS_LENGTH) {
        EXPECT_EQ(h->content_length, c.length);
    }
    EXPECT_EQ(h->chunked, c.chunked);
    EXPECT_EQ(text_or_null(h->full_url), c.full_url);
    EXPECT_EQ(h->status_code, -1);
}

INSTANTIATE_TEST_SUITE_P(Requests, GoodRequestTest, ::testing::ValuesIn(good_requests));

struct BadRequest {
    const char* name;
    std::string text;
};

const BadRequest bad_requests[] = {
    {"empty", ""},
    {"method only", "GET\r\n\r\n"},
    {"URI with neither colon nor slash", "GET example.com HTTP/1.1\r\n\r\n"},
    {"absolute URI ending after the colon", "GET a: HTTP/1.1\r\n\r\n"},
    {"absolute URI one character after the colon", "GET a:/ HTTP/1.1\r\n\r\n"},
    {"scheme with a quote", "GET ht\"tp://h/ HTTP/1.1\r\n\r\n"},
    // Smuggling: the body's end must be beyond doubt.
    {"Transfer-Encoding with Content-Length",
     "POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"},
    {"Content-Length with Transfer-Encoding",
     "POST /f HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"},
    {"differing Content-Length lines", "POST /f HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"},
    {"differing Content-Length list", "POST /f HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\n"},
    {"Content-Length with letters", "POST /f HTTP/1.1\r\nContent-Length: 5x\r\n\r\n"},
    {"Content-Length negative", "POST /f HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
    {"Content-Length with sign", "POST /f HTTP/1.1\r\nContent-Length: +5\r\n\r\n"},
    {"Content-Length in hexadecimal", "POST /f HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n"},
    {"Content-Length blank", "POST /f HTTP/1.1\r\nContent-Length:   \r\n\r\n"},
    {"Content-Length too large", "POST /f HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"},
    {"Content-Length empty list element", "POST /f HTTP/1.1\r\nContent-Length: 5,\r\n\r\n"},
    {"final coding not chunked", "POST /f HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"},
    {"chunked before another coding", "POST /f HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"},
    {"chunked line before another coding line",
     "POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n"},
    {"chunked twice", "POST /f HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"},
    {"coding list without codings", "POST /f HTTP/1.1\r\nTransfer-Encoding: , ,\r\n\r\n"},
    {"blank before the colon", "POST /f HTTP/1.1\r\nContent-Length : 5\r\n\r\n"},
    {"tab before the colon", "POST /f HTTP/1.1\r\nTransfer-Encoding\t: chunked\r\n\r\n"},
    {"folded line carrying a header", "POST /f HTTP/1.1\r\nX-A: b\r\n Transfer-Encoding: chunked\r\n\r\n"},
    {"coding folded onto its own line",
     "POST /f HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\nContent-Length: 5\r\n\r\n"},
    {"value continued after blanks", "GET / HTTP/1.1\r\nX-A: one\r\n  two\r\n\r\n"},
    {"value continued after a tab", "GET / HTTP/1.1\r\nX-A: b\r\n\tc\r\n\r\n"},
    {"bare CR inside a field", "GET / HTTP/1.1\r\nX-A: b\rTransfer-Encoding: chunked\r\n\r\n"},
    {"bare CR before the line end", "GET / HTTP/1.1\r\nX-A: b\r\r\n\r\n"},
    {"blank inside a name", "GET / HTTP/1.1\r\nX Y: z\r\n\r\n"},
    {"empty name", "GET / HTTP/1.1\r\n: z\r\n\r\n"},
    // Two Host lines: peers keying on the first and on the last disagree.
    {"two Host lines", "GET / HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n"},
    {"two equal Host lines", "GET / HTTP/1.1\r\nHost: a.example\r\nHost: a.example\r\n\r\n"},
    {"Host lines apart, second in lower case",
     "GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\nX-A: b\r\nhost: b.example\r\n\r\n"},
    {"an empty Host line before another", "GET / HTTP/1.1\r\nHost:\r\nHost: b.example\r\n\r\n"},
    // Limits: a cut field would forward another request than the client's.
    {"URI of 2048 characters", "GET /" + std::string(2047, 'p') + " HTTP/1.1\r\n\r\n"},
    {"method of 24 characters", "ABCDEFGHIJKLMNOPQRSTUVWX / HTTP/1.1\r\n\r\n"},
    {"method with a control character", "GE\x01T / HTTP/1.1\r\n\r\n"},
    {"header line of 16385 characters", "GET / HTTP/1.1\r\nX-Long: " + std::string(16385 - 8, 'v') + "\r\n\r\n"},
    {"full URL longer than 2046 characters", "GET http://h/" + std::string(2047 - 9, 'p') + " HTTP/1.1\r\n\r\n"},
    // Decoded hosts that would split or change the Host line, URL or logs.
    {"host decoding to a line end", "GET http://a%0d%0aX-Injected:1/ HTTP/1.1\r\n\r\n"},
    {"host decoding to a NUL", "GET http://good.example%00.evil/ HTTP/1.1\r\n\r\n"},
    {"host with an invalid escape", "GET http://a%zz.example/ HTTP/1.1\r\n\r\n"},
    {"host with a cut escape", "GET http://a.example%4/ HTTP/1.1\r\n\r\n"},
    {"host decoding to a blank", "GET http://a%20b/ HTTP/1.1\r\n\r\n"},
    {"CONNECT host decoding to a line end", "CONNECT a%0a:443 HTTP/1.1\r\n\r\n"},
    {"host decoding to a slash", "GET http://a.example%2fb/ HTTP/1.1\r\n\r\n"},
    {"port with letters", "GET http://h:80x/ HTTP/1.1\r\n\r\n"},
    {"port zero", "GET http://h:0/ HTTP/1.1\r\n\r\n"},
    {"port above 65535", "GET http://h:65616/ HTTP/1.1\r\n\r\n"},
    {"empty port", "CONNECT h: HTTP/1.1\r\n\r\n"},
};

class BadRequestTest : public ::testing::TestWithParam<BadRequest> {};

TEST_P(BadRequestTest, IsRefused) {
    EXPECT_FALSE(parse_request(GetParam().text)) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Requests, BadRequestTest, ::testing::ValuesIn(bad_requests));

TEST(RequestParse, KeepsCredentialsDecodedAndRawHeader) {
    std::string text = "GET http://us%40er:p%3Ass@h.example/ HTTP/1.1\r\nHost: h.example\r\n\r\nBODY";
    HeaderPtr h = parse_request(text);
    ASSERT_TRUE(h);
    EXPECT_STREQ(h->url_username, "us@er");
    EXPECT_STREQ(h->url_password, "p:ss");
    EXPECT_STREQ(h->method, "GET");
    EXPECT_STREQ(h->host_header, "h.example");
    EXPECT_STREQ(h->raw_header, "GET http://us%40er:p%3Ass@h.example/ HTTP/1.1\r\nHost: h.example\r\n\r\n");
}

TEST(RequestParse, RecordsLinesInOrderWithTheirKinds) {
    HeaderPtr h = parse_request(
        "GET / HTTP/1.1\r\nHost: h\r\nX-Mixed-Case:  value with trailing  \r\nTransfer-Encoding: chunked\r\n"
        "X-Cache: first\r\nX-Cache: second\r\nNo colon here\r\nX-Empty:\r\nX-Tab:\tv\r\nTE: trailers\r\n\r\n");
    ASSERT_TRUE(h);
    struct Line { int kind; const char* name; const char* value; };
    const std::vector<Line> want = {
        {0, "Host", "h"},           {1, "X-Mixed-Case", "value with trailing  "},
        {0, "Transfer-Encoding", "chunked"}, {0, "X-Cache", "first"},
        {1, "X-Cache", "second"},   {1, "X-Tab", "\tv"},
        {0, "TE", "trailers"},
    };
    ASSERT_EQ(h->header_list.size(), want.size());
    size_t i = 0;
    for (const HTTP_HEADER& line : h->header_list) {
        EXPECT_EQ(line.kind, want[i].kind) << i;
        EXPECT_EQ(line.name, want[i].name) << i;
        EXPECT_EQ(line.value, want[i].value) << i;
        i++;
    }
    EXPECT_STREQ(h->x_cache, "first");
}

TEST(RequestParse, IgnoresAnUnterminatedLastLine) {
    HeaderPtr h = parse_request("POST / HTTP/1.1\r\nUser-Agent: ua\r\nContent-Length: 5");
    ASSERT_TRUE(h);
    EXPECT_STREQ(h->user_agent, "ua");
    EXPECT_FALSE(h->hdr_flags & HDR_HAS_LENGTH);
}

TEST(RequestParse, EndsAtTheEmptyLine) {
    HeaderPtr h = parse_request("GET / HTTP/1.1\r\nReferer: r\r\n\r\nContent-Length: 5\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_STREQ(h->referer, "r");
    EXPECT_FALSE(h->hdr_flags & HDR_HAS_LENGTH);
}

struct KeepaliveCase {
    const char* lines;
    int keepalive;
    int proxy_keepalive;
};

TEST(HeaderLines, ConnectionStates) {
    const KeepaliveCase cases[] = {
        {"", -1, -1},
        {"Connection: Keep-Alive, Upgrade\r\n", 1, -1},
        {"Connection: close\r\n", 0, -1},
        {"Connection: upgrade\r\n", -1, -1},
        {"Keep-Alive: timeout=5\r\n", 1, -1},
        {"Connection: close\r\nKeep-Alive: 300\r\n", 1, -1},
        {"Proxy-Connection: CLOSE\r\n", -1, 0},
        {"Proxy-Connection: keep-alive\r\n", -1, 1},
    };
    for (const KeepaliveCase& c : cases) {
        HeaderPtr h = parse_request(std::string("GET / HTTP/1.1\r\n") + c.lines + "\r\n");
        ASSERT_TRUE(h) << c.lines;
        EXPECT_EQ(h->keepalive, c.keepalive) << c.lines;
        EXPECT_EQ(h->proxy_keepalive, c.proxy_keepalive) << c.lines;
    }
}

TEST(HeaderLines, RecognisedMembersAndCredentials) {
    HeaderPtr h = parse_request(
        "GET / HTTP/1.1\r\nContent-Type: text/html; charset=utf-8\r\nAuthorization: Basic eA==\r\n"
        "Proxy-Authorization: Basic eQ==\r\nRange: bytes=0-1\r\nVia: 1.1 a\r\nX-Forwarded-For: 10.0.0.9\r\n"
        "Cache-Control: no-cache\r\nIf-Modified-Since: d\r\nAccept-Encoding: gzip\r\nUser-Agent: a\r\n"
        "User-Agent: b\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_STREQ(h->content_type, "text/html; charset=utf-8");
    EXPECT_STREQ(h->content_type_base, "text/html");
    EXPECT_STREQ(h->authorization, "Basic eA==");
    EXPECT_STREQ(h->proxy_authorization, "Basic eQ==");
    EXPECT_STREQ(h->range, "bytes=0-1");
    EXPECT_STREQ(h->via, "1.1 a");
    EXPECT_STREQ(h->x_forwarded_for, "10.0.0.9");
    EXPECT_STREQ(h->cache_control, "no-cache");
    EXPECT_STREQ(h->if_modified_since, "d");
    EXPECT_STREQ(h->accept_encoding, "gzip");
    EXPECT_STREQ(h->user_agent, "b");  // a repeated header replaces the earlier
    EXPECT_TRUE(h->hdr_flags & HDR_CREDENTIALS);
}

struct GoodResponse {
    const char* name;
    std::string text;
    int status;
    int version;
    uint32_t flags;
    uint64_t length;
    int chunked;
    int keepalive;
};

const GoodResponse good_responses[] = {
    {"HTTP/1.1 with length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 200, 2, HDR_HAS_LENGTH, 10, 0, -1},
    {"HTTP/1.0", "HTTP/1.0 404 Not Found\r\nConnection: close\r\n\r\n", 404, 1, 0, 0, 0, 0},
    {"lower-case version", "http/1.1 204 No Content\r\n\r\n", 204, 2, 0, 0, 0, -1},
    {"ICAP status line", "ICAP/1.0 204 No Content\r\nEncapsulated: null-body=0\r\n\r\n", 204, 1, 0, 0, 0, -1},
    {"401 carries credentials", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n", 401, 2,
     HDR_CREDENTIALS, 0, 0, -1},
    {"407 carries credentials", "HTTP/1.1 407 Proxy Auth\r\n\r\n", 407, 2, HDR_CREDENTIALS, 0, 0, -1},
    {"length beyond 4 GiB", "HTTP/1.1 200 OK\r\nContent-Length: 6000000000\r\n\r\n", 200, 2, HDR_HAS_LENGTH,
     6000000000ull, 0, -1},
    {"chunked overrides length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n", 200, 2,
     0, 0, 1, -1},
    {"final coding chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 200, 2, 0, 0, 1, -1},
    {"final coding not chunked ends at close",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 10\r\nConnection: keep-alive\r\n\r\n",
     200, 2, 0, 0, 0, 0},
    {"coding ignores an invalid length", "HTTP/1.1 200 OK\r\nContent-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n",
     200, 2, 0, 0, 1, -1},
    {"blank before the colon is removed", "HTTP/1.1 200 OK\r\nContent-Length \t: 7\r\n\r\n", 200, 2, HDR_HAS_LENGTH, 7,
     0, -1},
    {"status line of 255 bytes", "HTTP/1.1 200 " + std::string(255 - 15, 'x') + "\r\n\r\n", 200, 2, 0, 0, 0, -1},
    {"lowest status", "HTTP/1.1 100 Continue\r\n\r\n", 100, 2, 0, 0, 0, -1},
    {"highest status", "HTTP/1.1 599 Last\r\n\r\n", 599, 2, 0, 0, 0, -1},
};

class GoodResponseTest : public ::testing::TestWithParam<GoodResponse> {};

TEST_P(GoodResponseTest, Parses) {
    const GoodResponse& c = GetParam();
    HeaderPtr h = parse_response(c.text);
    ASSERT_TRUE(h) << c.name;
    EXPECT_EQ(h->request_kind, HDR_RESPONSE);
    EXPECT_EQ(h->status_code, c.status);
    EXPECT_EQ(h->http_version, c.version);
    EXPECT_EQ(h->hdr_flags, c.flags);
    if (c.flags & HDR_HAS_LENGTH) {
        EXPECT_EQ(h->content_length, c.length);
    }
    EXPECT_EQ(h->chunked, c.chunked);
    EXPECT_EQ(h->keepalive, c.keepalive);
}

INSTANTIATE_TEST_SUITE_P(Responses, GoodResponseTest, ::testing::ValuesIn(good_responses));

TEST(ResponseParse, RefusesMalformedAndAmbiguous) {
    const std::string bad[] = {
        "",
        "HTTP/1.1 200 OK",  // no line feed
        "HTTP/1.1 0 Zero\r\n\r\n",
        "HTTP/1.1 -5 Negative\r\n\r\n",
        // No status but three digits from 100 to 599.
        "HTTP/1.1 1000 Unknown\r\n\r\n",
        "HTTP/1.1 10 Ten\r\n\r\n",
        "HTTP/1.1 099 Low\r\n\r\n",
        "HTTP/1.1 600 Past\r\n\r\n",
        "HTTP/1.1 +20 Plus\r\n\r\n",
        // An interim answer's body run into the status line after it.
        "helloHTTP/1.1 200 OK\r\n\r\n",
        "HTTP/1.1 200 " + std::string(256 - 15, 'x') + "\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: five\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX-A: b\rContent-Length: 5\r\n\r\n",
    };
    for (const std::string& text : bad) EXPECT_FALSE(parse_response(text)) << text;
}

// A response is not routed by its Host lines: the last one stands, as for
// any repeated line.
TEST(ResponseParse, RepeatedHostLinesAreKept) {
    HeaderPtr h = parse_response("HTTP/1.1 200 OK\r\nHost: a.example\r\nHost: b.example\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_STREQ(h->host_header, "b.example");
}

TEST(ResponseParse, HttpNineResponse) {
    HeaderPtr h = parse_response("<html>hello</html>\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->http_version, 0);
    EXPECT_EQ(h->status_code, 200);
    EXPECT_STREQ(h->raw_header, "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_TRUE(h->header_list.empty());
}

TEST(ResponseParse, RepairsNamesAndJoinsChallenges) {
    HeaderPtr h = parse_response(
        "HTTP/1.1 401 No\r\nWWW-Authenticate: Negotiate\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
        "X-Folded : v\r\nLocation: /there\r\nX-Cache: a\r\nX-Cache: b\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_STREQ(h->www_authenticate, "Negotiate\r\nWWW-Authenticate: Basic realm=\"r\"");
    EXPECT_STREQ(h->location, "/there");
    EXPECT_STREQ(h->x_cache, "a");
    bool found = false;
    for (const HTTP_HEADER& line : h->header_list)
        if (line.name == "X-Folded") found = line.value == "v" && line.kind == 1;
    EXPECT_TRUE(found);
    EXPECT_EQ(h->header_list.back().name, "X-Cache");
    EXPECT_EQ(h->header_list.back().kind, 1);
}

// A folded line belongs to the field above it, joined with one space, before
// anything reads the field: a folded coding must frame the body as chunked.
TEST(ResponseParse, JoinsFoldedLinesToTheirField) {
    HeaderPtr h = parse_response(
        "HTTP/1.1 200 OK\r\n Before-Any-Field: x\r\nTransfer-Encoding:\r\n chunked\r\nContent-Length: 3\r\n"
        "X-Note: one  \r\n  two\r\n\tthree\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->chunked, 1);
    EXPECT_FALSE(h->hdr_flags & HDR_HAS_LENGTH);
    ASSERT_EQ(h->header_list.size(), 3u);
    EXPECT_EQ(h->header_list.front().name, "Transfer-Encoding");
    EXPECT_EQ(h->header_list.front().value, "chunked");
    EXPECT_EQ(h->header_list.back().name, "X-Note");
    EXPECT_EQ(h->header_list.back().value, "one two three");
}

TEST(ResponseParse, JoinedChallengesStayBounded) {
    std::string text = "HTTP/1.1 401 No\r\n";
    for (int i = 0; i < 4; i++) text += "WWW-Authenticate: " + std::string(3000, 'a' + i) + "\r\n";
    HeaderPtr h = parse_response(text + "\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(strlen(h->www_authenticate), (size_t)HDR_AUTHENTICATE_MAX);
}

TEST(ResponseParse, CutsOverlongLines) {
    HeaderPtr h = parse_response("HTTP/1.1 200 OK\r\nX-Long: " + std::string(20000, 'v') + "\r\nAge: 1\r\n\r\n");
    ASSERT_TRUE(h);
    ASSERT_EQ(h->header_list.size(), 2u);
    EXPECT_EQ(h->header_list.front().value.size(), (size_t)HDR_LINE_MAX - 8);
}

namespace {

// What every new header starts with, also one built on a kept record.
void expect_start_values(const HEADER* h) {
    EXPECT_EQ(h->status_code, -1);
    EXPECT_EQ(h->keepalive, -1);
    EXPECT_EQ(h->chunked, 0);
    EXPECT_EQ(h->hdr_flags, 0u);
    EXPECT_EQ(h->content_length, 0u);
    EXPECT_EQ(h->host, nullptr);
    EXPECT_TRUE(h->header_list.empty());
}

}  // namespace

TEST(Header, NewHasTheStartValues) {
    HeaderPtr h(header_new());
    expect_start_values(h.get());
    EXPECT_EQ(h->proxy_keepalive, -1);
    http_header_free(nullptr);
}

TEST(Header, DupIsIndependent) {
    HeaderPtr h = parse_request("POST http://h.example:81/p HTTP/1.1\r\nContent-Length: 3\r\nX-A: b\r\n\r\n");
    ASSERT_TRUE(h);
    h->filtered_list.push_back({1, "X-F", "g"});
    HeaderPtr copy(http_header_dup(h.get()));
    header_text_set(&h->host, "changed");
    h->header_list.front().value = "changed";
    EXPECT_STREQ(copy->host, "h.example");
    EXPECT_STREQ(copy->full_url, "http://h.example:81/p");
    EXPECT_EQ(copy->header_list.front().value, "3");
    EXPECT_EQ(copy->filtered_list.size(), 1u);
    EXPECT_EQ(copy->content_length, 3u);
    EXPECT_EQ(copy->hdr_flags, HDR_HAS_LENGTH | HDR_HAS_BODY);
    EXPECT_EQ(copy->port, 81u);
    EXPECT_EQ(http_header_dup(nullptr), nullptr);
}

TEST(Header, CompleteNamesThePortAndRefusesOverlongUrls) {
    HeaderPtr h(header_new());
    header_text_set(&h->scheme, "http");
    header_text_set(&h->host, "h");
    header_text_set(&h->path, "/x");
    h->port = 80;
    EXPECT_TRUE(header_complete(h.get()));
    EXPECT_STREQ(h->full_url, "http://h:80/x");
    header_text_set(&h->path, ("/" + std::string(2040, 'x')).c_str());
    EXPECT_FALSE(header_complete(h.get()));
    EXPECT_EQ(strlen(h->full_url), (size_t)HDR_FULL_URL_MAX);
}

TEST(HeaderText, Length) {
    struct Case { std::string text; unsigned len; int want; };
    const Case cases[] = {
        {"", (unsigned)-1, 0},
        {"GET / HTTP/1.1\r\n\r\nbody", 0, 0},
        {"GET / HTTP/1.1\r\n\r\nbody", (unsigned)-1, 18},
        {"GET / HTTP/1.1\n\nbody", (unsigned)-1, 16},
        {"A: b\r\n\r\r\n", (unsigned)-1, 9},
        {"A: b\r\nC\r\n", (unsigned)-1, 9},  // no empty line: every byte seen
        {"A: b\r\n\r\n", 5, 5},
        {"\r\n\r\nrest", (unsigned)-1, 4},
        {"A\n\rB\n\nC", (unsigned)-1, 6},  // a byte after the carriage return ends no header
        {"A\n\n", 2, 2},                    // the empty line lies past the length
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(header_length(text.data(), c.len), c.want) << c.text;
    }
}

TEST(HeaderText, EndDetectionAndType) {
    const char block[] = "GET / HTTP/1.1\r\n\r\n";
    EXPECT_TRUE(detect_end_of_headers(block, (int)strlen(block)));
    EXPECT_FALSE(detect_end_of_headers(block, (int)strlen(block) - 2));
    EXPECT_FALSE(detect_end_of_headers("\r\n\r", 3));
    const char bare[] = "A: b\n\n";  // the byte before two line feeds is no line end
    EXPECT_FALSE(detect_end_of_headers(bare, (int)strlen(bare)));

    char response[] = "http/1.0 200 OK", request[] = "GET / HTTP/1.1", shorter[] = "HTT";
    EXPECT_EQ(header_type(response, sizeof response - 1), (int)HDR_RESPONSE);
    EXPECT_EQ(header_type(request, sizeof request - 1), (int)HDR_ORIGIN);
    EXPECT_EQ(header_type(shorter, 3), (int)HDR_RESPONSE);
}

// The major version a request line names: only 1 is served, so anything
// else must read as what it is, and a line with no version as none.
TEST(RequestParse, MajorVersionOfTheRequestLine) {
    struct Case {
        const char* text;
        int major;
    };
    const Case cases[] = {
        {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n", 1},
        {"GET http://a.test/ HTTP/1.0\r\n\r\n", 1},
        {"GET http://a.test/ http/1.1\r\n\r\n", 1},
        {"GET http://a.test/ HTTP/9.9\r\n\r\n", 9},
        {"GET http://a.test/ HTTP/2.0\r\n\r\n", 2},
        {"GET http://a.test/ HTTP/0.9\r\n\r\n", 0},
        {"GET http://a.test/ HTTP/3\r\n\r\n", 3},
        {"GET http://a.test/ HTTP/11.1\r\n\r\n", 11},
        {"GET   http://a.test/   HTTP/9.9  \r\n\r\n", 9},
        {"CONNECT a.test:443 HTTP/2.0\r\n\r\n", 2},
        {"GET http://a.test/ HTTP/99999999999999999999.0\r\n\r\n", 1000},
        {"GET http://a.test/\r\n\r\n", -1},
        {"GET http://a.test/ HTTP/\r\n\r\n", -1},
        {"GET http://a.test/ HTTP/x.1\r\n\r\n", -1},
        {"GET http://a.test/ FOO/9.9\r\n\r\n", -1},
        {"GET http://a.test/\r\nX-A: HTTP/9.9\r\n\r\n", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        HeaderPtr header(http_header_parse_request(text.data()));
        // Only the empty text has no request line to parse, so no version.
        EXPECT_EQ(header != nullptr, !text.empty()) << c.text;
        EXPECT_EQ(header ? header->http_major : -1, c.major) << c.text;
    }
    EXPECT_EQ(http_header_parse_request(nullptr), nullptr);
}

// A freed header's line records serve the next parse on the same thread:
// the next header shows exactly its own lines, whatever the freed one held
// (other names, longer values, recognised lines, filtered copies).
TEST(HeaderLines, FreedLinesCarryNothingOver) {
    HeaderPtr first = parse_request("GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\nCookie: session=" +
                                    std::string(3000, 's') + "\r\nX-Secret: " + std::string(200, 'x') +
                                    "\r\nUser-Agent: agent/1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(first);
    first->filtered_list.push_back({1, "X-Filtered", "kept apart"});
    first.reset();

    HeaderPtr next = parse_response("HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Type: text/plain\r\nX-B:  two\r\n\r\n");
    ASSERT_TRUE(next);
    std::vector<std::string> lines;
    for (const HTTP_HEADER& line : next->header_list)
        lines.push_back(std::to_string(line.kind) + " " + line.name + "=" + line.value);
    EXPECT_EQ(lines, (std::vector<std::string>{"1 X-A=1", "0 Content-Type=text/plain", "1 X-B=two"}));
    EXPECT_TRUE(next->filtered_list.empty());
    EXPECT_EQ(next->user_agent, nullptr);
    EXPECT_EQ(next->host_header, nullptr);

    // Many headers freed at once and parsed again.
    std::string many = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 100; i++) many += "X-" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    std::vector<HeaderPtr> held;
    for (int round = 0; round < 3; round++) held.push_back(parse_response(many + "\r\n"));
    held.clear();
    HeaderPtr again = parse_response(many + "\r\n");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->header_list.size(), 100u);
    int i = 0;
    for (const HTTP_HEADER& line : again->header_list) {
        EXPECT_EQ(line.name, "X-" + std::to_string(i));
        EXPECT_EQ(line.value, "v" + std::to_string(i));
        i++;
    }
}

// Freed records are constructed again for the next header_new of the
// thread: nothing of what they held may show.
TEST(HeaderLines, FreedRecordsComeBackWithStartValues) {
    std::vector<HEADER*> used;
    for (int i = 0; i < 6; i++) {  // more than a thread keeps
        HEADER* h = header_new();
        h->status_code = 404;
        h->keepalive = 1;
        h->chunked = 1;
        h->hdr_flags = HDR_HAS_LENGTH | HDR_CREDENTIALS;
        h->content_length = 99;
        header_text_set(&h->host, "old.example");
        header_text_set(&h->authorization, "Basic c2VjcmV0");
        h->header_list.push_back({1, "X-Old", "value"});
        h->filtered_list.push_back({1, "X-Old", "value"});
        used.push_back(h);
    }
    for (HEADER* h : used) http_header_free(h);
    for (int i = 0; i < 6; i++) {
        HeaderPtr h(header_new());
        expect_start_values(h.get());
        EXPECT_EQ(h->authorization, nullptr);
        EXPECT_TRUE(h->filtered_list.empty());
        used[i] = h.release();
    }
    for (HEADER* h : used) delete h;  // records from header_new may still be deleted
}

// A thread about to idle frees the records and lines it keeps; the headers
// it makes and frees afterwards are whole, and are kept again.
TEST(HeaderLines, ReleasedSparesLeaveTheNextHeadersWhole) {
    std::string text = "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Type: text/plain\r\n\r\n";
    for (int round = 0; round < 3; round++) {
        HeaderPtr kept = parse_response(text);
        ASSERT_TRUE(kept);
        kept->filtered_list.push_back({1, "X-Filtered", "apart"});
        kept.reset();
        header_spares_release();
        header_spares_release();  // nothing left to free

        HeaderPtr next = parse_response(text);
        ASSERT_TRUE(next);
        ASSERT_EQ(next->header_list.size(), 2u);
        EXPECT_EQ(next->header_list.front().name, "X-A");
        EXPECT_EQ(next->header_list.back().value, "text/plain");
        EXPECT_TRUE(next->filtered_list.empty());
        HeaderPtr fresh(header_new());
        expect_start_values(fresh.get());
    }
}

}  // namespace
