// The header writer: which lines each destination gets, the first line, the
// rebuilt Host and connection lines, our Via and X-Cache tags, the cookie
// check, masked credentials and challenges.
#include "header_writer.h"
#include <gtest/gtest.h>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

namespace {

std::string written(HEADER* header, const HeaderWriteContext& context, int destination) {
    return header_text_build(header, context, destination);
}
std::string written(HEADER* header, int destination) {
    return written(header, HeaderWriteContext(), destination);
}

// Headers parsed from text, as the proxy holds what it received.
HEADER* request_of(const std::string& text) {
    std::string copy = text;
    return http_header_parse_request(&copy[0]);
}
HEADER* response_of(const std::string& text) {
    std::string copy = text;
    return http_header_parse_response(&copy[0]);
}

bool has_line(const std::string& text, const std::string& line) {
    return text.find("\r\n" + line + "\r\n") != std::string::npos || text.rfind(line + "\r\n", 0) == 0;
}

bool mentions(const std::string& text, const std::string& name) {
    return text.find("\r\n" + name + ":") != std::string::npos;
}

const char* const kProxyRequest =
    "GET http://Example.COM/a/b?q=1 HTTP/1.0\r\n"
    "Host: elsewhere.example:81\r\n"
    "Connection: keep-alive, X-Hop\r\n"
    "Proxy-Connection: close\r\n"
    "Keep-Alive: 300\r\n"
    "TE: trailers\r\n"
    "Trailers: X-T\r\n"
    "Upgrade: h2c\r\n"
    "X-Hop: private\r\n"
    "X-Cache: HIT from somewhere\r\n"
    "X-Cache: second\r\n"
    "Cache-Control: no-cache\r\n"
    "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"
    "User-Agent: tester/1\r\n"
    "X-Plain: kept\r\n"
    "\r\n";

struct DestinationCase {
    int destination;
    std::string first_line;
    std::vector<std::string> present;  // whole lines
    std::vector<std::string> absent;   // header names
};

class RequestDestinations : public ::testing::TestWithParam<DestinationCase> {};

TEST_P(RequestDestinations, WritesOnlyWhatTheDestinationMaySee) {
    const DestinationCase& c = GetParam();
    HeaderPtr request(request_of(kProxyRequest));
    ASSERT_NE(request, nullptr);
    header_via_add(request.get(), "10.0.0.1", 3128);
    // What a connection without upstream credentials of its own passes on.
    HeaderWriteContext context;
    context.proxy_authorization = request->proxy_authorization;
    std::string text = written(request.get(), context, c.destination);
    EXPECT_EQ(text.substr(0, text.find("\r\n")), c.first_line);
    for (const std::string& line : c.present) EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
    for (const std::string& name : c.absent) EXPECT_FALSE(mentions(text, name)) << name << "\n" << text;
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
}

const std::vector<std::string> kHopByHop = {"Keep-Alive", "TE", "Trailers", "Upgrade", "X-Hop"};

std::vector<std::string> with(std::vector<std::string> names, std::vector<std::string> more) {
    names.insert(names.end(), more.begin(), more.end());
    return names;
}

INSTANTIATE_TEST_SUITE_P(
    HeaderWriter, RequestDestinations,
    ::testing::Values(
        DestinationCase{SEND_ORIGIN,
                        "GET /a/b?q=1 HTTP/1.1",
                        {"Host: example.com", "Connection: keep-alive", "User-Agent: tester/1", "X-Plain: kept",
                         "X-Cache: second", std::string("Via: 10.0.0.1:3128 (Quorvanel ") + header_version_label() + ")"},
                        with(kHopByHop, {"Proxy-Connection", "Cache-Control", "Proxy-Authorization"})},
        DestinationCase{SEND_PROXY,
                        "GET http://example.com:80/a/b?q=1 HTTP/1.1",
                        {"Host: example.com", "Proxy-Connection: keep-alive", "Connection: keep-alive",
                         "Cache-Control: no-cache", "Proxy-Authorization: Basic dXNlcjpwYXNz", "X-Cache: second"},
                        kHopByHop},
        DestinationCase{SEND_CLIENT,
                        "GET http://example.com:80/a/b?q=1 HTTP/1.1",
                        {"Proxy-Connection: keep-alive", "X-Cache: HIT from somewhere", "Cache-Control: no-cache"},
                        with(kHopByHop, {"Host", "Via", "User-Agent", "Connection", "Proxy-Authorization"})}));

TEST(HeaderWriter, ResponseGoesOutAsHttp11WithOurTagsOnly) {
    HeaderPtr response(response_of(
        "HTTP/1.0 404 Whatever\r\nVia: 1.0 upstream\r\nConnection: close, X-Srv\r\nX-Srv: 1\r\n"
        "Keep-Alive: timeout=5\r\nContent-Type: text/html\r\nContent-Length: 12\r\nX-Ok: yes\r\n\r\n"));
    ASSERT_NE(response, nullptr);
    header_xcache_add(response.get(), true);
    HeaderWriteContext context;
    context.client_keepalive = false;
    std::string text = written(response.get(), context, SEND_CLIENT);
    EXPECT_EQ(text.rfind("HTTP/1.1 404 ", 0), 0u) << text;
    EXPECT_TRUE(has_line(text, std::string("X-Cache: MISS from Quorvanel ") + header_version_label())) << text;
    EXPECT_TRUE(has_line(text, "Content-Length: 12"));
    EXPECT_TRUE(has_line(text, "Content-Type: text/html"));
    EXPECT_TRUE(has_line(text, "Proxy-Connection: close"));
    EXPECT_TRUE(has_line(text, "X-Ok: yes"));
    for (const char* name : {"Via", "Keep-Alive", "X-Srv", "Connection"}) EXPECT_FALSE(mentions(text, name)) << name;
}

// An answer from the cache carries one Age: what an upstream cache said
// when it was stored, plus its time here, in place of the received lines.
TEST(HeaderWriter, OneAgeCountsTheReceivedAge) {
    struct Case {
        const char* name;
        const char* lines;  // received lines of the stored response
        uint64_t resident;
        const char* age;
    };
    const Case cases[] = {
        {"none received", "", 3, "3"},
        {"received", "Age: 30\r\n", 3, "33"},
        {"name in lower case", "age: 30\r\n", 0, "30"},
        {"trailing blank", "Age: 30 \r\n", 1, "31"},
        {"two lines: the first", "Age: 40\r\nAge: 30\r\n", 2, "42"},
        {"two lines: the first, younger", "Age: 30\r\nAge: 40\r\n", 2, "32"},
        {"not a number", "Age: soon\r\n", 3, "3"},
        {"negative", "Age: -5\r\n", 3, "3"},
        {"a list: its first member", "Age: 30, 40\r\n", 3, "33"},
        {"a list: blanks around its first member", "Age:  30 ,40\r\n", 3, "33"},
        {"a list whose first member is not a number", "Age: soon, 40\r\n", 3, "3"},
        {"past 2^31", "Age: 99999999999999999999999\r\n", 3, "2147483648"},
        {"adding past 2^31", "Age: 2147483000\r\n", 1000, "2147483648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderPtr response(response_of(std::string("HTTP/1.1 200 OK\r\n") + c.lines +
                                       "Content-Length: 2\r\nX-Ok: yes\r\n\r\n"));
        ASSERT_NE(response, nullptr);
        header_age_set(response.get(), c.resident);
        std::string text = written(response.get(), SEND_CLIENT);
        size_t lines = 0;
        for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2)
            if (strncasecmp(text.c_str() + at + 2, "Age:", 4) == 0) lines++;
        EXPECT_EQ(lines, 1u) << text;
        EXPECT_TRUE(has_line(text, std::string("Age: ") + c.age)) << text;
        EXPECT_TRUE(has_line(text, "X-Ok: yes")) << text;
    }
}

struct HostCase {
    const char* request;
    const char* host_line;
};

class HostLine : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostLine, IsRebuiltFromHostAndPort) {
    HEADER* request = request_of(GetParam().request);
    ASSERT_NE(request, nullptr);
    std::string text = written(request, SEND_ORIGIN);
    EXPECT_TRUE(has_line(text, GetParam().host_line)) << text;
    http_header_free(request);
}

INSTANTIATE_TEST_SUITE_P(HeaderWriter, HostLine,
                         ::testing::Values(HostCase{"GET http://a.example/ HTTP/1.1\r\nHost: b\r\n\r\n", "Host: a.example"},
                                           HostCase{"GET http://a.example:8080/ HTTP/1.1\r\n\r\n", "Host: a.example:8080"},
                                           HostCase{"CONNECT a.example HTTP/1.1\r\n\r\n", "Host: a.example:443"},
                                           HostCase{"GET https://a.example:443/ HTTP/1.1\r\n\r\n", "Host: a.example:443"},
                                           HostCase{"GET ftp://a.example/ HTTP/1.1\r\n\r\n", "Host: a.example"}));

TEST(HeaderWriter, FirstLines) {
    HEADER* connect = request_of("CONNECT Secure.example:8443 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(written(connect, SEND_PROXY).substr(0, 40).rfind("CONNECT secure.example:8443 HTTP/1.1\r\n", 0),
              0u);
    http_header_free(connect);

    HEADER* credentials = request_of("GET http://a%40b:p%3Aw@h.example:81/p HTTP/1.1\r\n\r\n");
    ASSERT_NE(credentials, nullptr);
    std::string text = written(credentials, SEND_PROXY);
    EXPECT_EQ(text.substr(0, text.find("\r\n")), "GET http://a%40b:p%3aw@h.example:81/p HTTP/1.1");
    http_header_free(credentials);

    HEADER* icap = header_new();
    icap->request_kind = HDR_ICAP_REQUEST;
    header_text_set(&icap->method, "REQMOD");
    header_text_set(&icap->full_url, "icap://scanner/req");
    text = written(icap, SEND_ORIGIN);
    EXPECT_EQ(text.substr(0, text.find("\r\n")), "REQMOD icap://scanner/req ICAP/1.0");
    http_header_free(icap);
}

TEST(HeaderWriter, LoggedCopyMasksCredentials) {
    EXPECT_EQ(header_mask_credentials("GET http://a%40b:p%3aw@h.example:81/p@x HTTP/1.1\r\n"
                                      "Authorization: Basic dXNlcjpwYXNz\r\n"
                                      "proxy-authorization: Bearer-token\r\n"
                                      "X-Authorization-Hint: public\r\n\r\n"),
              "GET http://a%40b:********@h.example:81/p@x HTTP/1.1\r\n"
              "Authorization: Basic ********\r\n"
              "proxy-authorization: ********\r\n"
              "X-Authorization-Hint: public\r\n\r\n");
    const std::string plain = "GET http://h.example/a@b HTTP/1.1\r\nHost: h.example\r\n\r\n";
    EXPECT_EQ(header_mask_credentials(plain), plain);
}

TEST(HeaderWriter, ValuesCannotAddLines) {
    HEADER* response = header_new();
    response->request_kind = HDR_RESPONSE;
    response->status_code = 302;
    header_text_set(&response->location, "http://x/\r\nSet-Cookie: a=b");
    std::string text = written(response, SEND_CLIENT);
    EXPECT_FALSE(mentions(text, "Set-Cookie")) << text;
    EXPECT_TRUE(has_line(text, "Location: http://x/  Set-Cookie: a=b"));
    http_header_free(response);
}

TEST(HeaderWriter, JoinedChallengesAreSeparateLines) {
    HEADER* response =
        response_of("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nWWW-Authenticate: Basic realm=\"r\"\r\n\r\n");
    ASSERT_NE(response, nullptr);
    std::string text = written(response, SEND_CLIENT);
    EXPECT_TRUE(has_line(text, "WWW-Authenticate: NTLM")) << text;
    EXPECT_TRUE(has_line(text, "WWW-Authenticate: Basic realm=\"r\""));
    EXPECT_TRUE(has_line(text, "Proxy-support: Session-Based-Authentication"));
    http_header_free(response);
}

TEST(HeaderWriter, LengthsBeyondFourGigabytesAndNeverBesideChunks) {
    HEADER* response = header_new();
    response->request_kind = HDR_RESPONSE;
    response->status_code = 200;
    response->hdr_flags |= HDR_HAS_LENGTH;
    response->content_length = (uint64_t(1) << 32) + 100;
    EXPECT_TRUE(has_line(written(response, SEND_CLIENT), "Content-Length: 4294967396"));
    response->chunked = 1;
    std::string text = written(response, SEND_CLIENT);
    EXPECT_TRUE(has_line(text, "Transfer-Encoding: chunked"));
    EXPECT_FALSE(mentions(text, "Content-Length"));
    http_header_free(response);
}

TEST(HeaderWriter, Challenges) {
    HEADER* proxy = auth_header(false, true, "Zone");
    std::string text = written(proxy, SEND_CLIENT);
    size_t negotiate = text.find("Proxy-Authenticate: Negotiate\r\n");
    size_t ntlm = text.find("Proxy-Authenticate: NTLM\r\n");
    size_t basic = text.find("Proxy-Authenticate: Basic realm=\"Zone\"\r\n");
    EXPECT_EQ(text.rfind("HTTP/1.1 407 ", 0), 0u);
    ASSERT_NE(negotiate, std::string::npos);
    EXPECT_LT(negotiate, ntlm);
    EXPECT_LT(ntlm, basic);
    EXPECT_NE(basic, std::string::npos);
    EXPECT_TRUE(has_line(text, "Content-Length: 0"));
    http_header_free(proxy);

    HEADER* www = auth_header(true, false, std::string(9000, 'r').c_str());
    EXPECT_EQ(www->status_code, 401);
    ASSERT_EQ(www->header_list.size(), 1u);
    EXPECT_EQ(www->header_list.front().name, "WWW-Authenticate");
    EXPECT_EQ(www->header_list.front().value.size(), HEADER_CHALLENGE_MAX);
    http_header_free(www);
}

// The cookie check sees the cookie lines of HTTP headers only, and what it
// answers is what goes out.
bool drop_or_shorten(void* owner, HEADER*, const HTTP_HEADER& line, std::string& value) {
    ++*static_cast<int*>(owner);
    if (line.value.rfind("drop", 0) == 0) return false;
    value = line.value.substr(0, line.value.find(';'));
    return true;
}

TEST(HeaderWriter, CookieLinesPassTheCheck) {
    int asked = 0;
    HeaderWriteContext context;
    context.cookie_check = drop_or_shorten;
    context.cookie_owner = &asked;
    HeaderPtr response(response_of("HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie2: drop=1\r\n"
                                   "X-Other: drop\r\n\r\n"));
    ASSERT_NE(response, nullptr);
    std::string text = written(response.get(), context, SEND_CLIENT);
    EXPECT_TRUE(has_line(text, "Set-Cookie: a=1")) << text;
    EXPECT_FALSE(mentions(text, "Set-Cookie2"));
    EXPECT_TRUE(has_line(text, "X-Other: drop"));
    EXPECT_EQ(asked, 2);

    HEADER* icap = header_new();
    icap->request_kind = HDR_ICAP_RESPONSE;
    icap->status_code = 200;
    icap->header_list.push_back(HTTP_HEADER{1, "Cookie", "drop=1"});
    EXPECT_TRUE(has_line(written(icap, context, SEND_CLIENT), "Cookie: drop=1"));
    EXPECT_EQ(asked, 2);
    http_header_free(icap);
}

}  // namespace
