/*
 * Feeds the URL functions literal inputs, largely from tables, and compares what comes back with
 * written-out results. Parsed URLs go from url_parse into an owning pointer and from there to
 * url_create or urlcmp, so those two are tested on parser output, not on hand-built structures.
 * Returned strings and addresses belong to the caller and are freed here. No state passes from one
 * test to another, so they can run in any order.
 */
#include "url.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Parsed URLs are released through url_free, not plain free. unique_ptr does not call its deleter
// on null, so a rejected parse never reaches it.
struct UrlDeleter {
    void operator()(URL* u) const { url_free(u); }
};
using UrlPtr = std::unique_ptr<URL, UrlDeleter>;

// Taking void* lets the one deleter serve both the char strings and the sockaddr_in that
// ftpport_parse returns.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
// Takes ownership of text: the returned string is copied before owned frees the buffer, so the
// caller must not use or free the pointer again. A null result becomes "(null)", which a
// comparison can report instead of crashing.
std::string take(char* text) {
    std::unique_ptr<char, FreeDeleter> owned(text);
    return text ? std::string(text) : std::string("(null)");
}

// Keeps an absent field distinct from an empty one: null matches null, but not "".
const char* opt(const char* text) { return text ? text : "(null)"; }

// Rejected forms give just the first two members, since the rest are not looked at once the parse
// returns null. The pointers are borrowed, so the strings behind them must outlive the table.
struct ParseCase {
    std::string text;
    bool accepted;
    const char* scheme = nullptr;
    const char* user = nullptr;
    const char* password = nullptr;
    const char* host = nullptr;
    int port = 0;
    const char* path = nullptr;
};

}  // namespace

TEST(UrlParse, AcceptedAndRejectedForms) {
    // The longest user name accepted; the table adds one more 'u' to show that 129 characters are
    // refused. It must stay alive while the cases hold its c_str().
    const std::string user128(128, 'u');
    const std::string password200(200, 'p');
    // A missing port takes the scheme's default, but a colon without digits gives 0, as does a
    // scheme with no known port. The password starts after the first colon, so "u:p:q@host" gives
    // "u" and "p:q". Both credentials must be non-empty, and an @ after the path has begun is
    // ordinary text.
    const ParseCase cases[] = {
        {"ftp://Host.Example/Pub/Index.txt", true, "ftp", nullptr, nullptr, "host.example", 21, "/Pub/Index.txt"},
        {"http://Host.Example/Pub/Index.txt", true, "http", nullptr, nullptr, "host.example", 80, "/Pub/Index.txt"},
        {"gopher://host/x", true, "gopher", nullptr, nullptr, "host", 0, "/x"},
        {"ftp://host", true, "ftp", nullptr, nullptr, "host", 21, "/"},
        {"FTP://u:pw@h:2121/pub/#top", true, "ftp", "u", "pw", "h", 2121, "/pub/"},
        {"ftp://host:8080", true, "ftp", nullptr, nullptr, "host", 8080, "/"},
        {"ftp://host:8080x/", false},
        {"ftp://host/a:b", true, "ftp", nullptr, nullptr, "host", 21, "/a:b"},
        {"http://host:", true, "http", nullptr, nullptr, "host", 0, "/"},
        {"http://host:00000000000000000000000080/", true, "http", nullptr, nullptr, "host", 80, "/"},
        {"http://host:65535/", true, "http", nullptr, nullptr, "host", 65535, "/"},
        {"http://host:65536/", false},
        {"http://host:99999999999999999999999999/", false},
        {"http://host:-1/", false},
        // credentials
        {"ftp://user@host/", false},
        {"ftp://:pw@host/", false},
        {"ftp://u:@host/", false},
        {"ftp://host/a@b", true, "ftp", nullptr, nullptr, "host", 21, "/a@b"},
        {"ftp://" + user128 + ":pw@h/", true, "ftp", user128.c_str(), "pw", "h", 21, "/"},
        {"ftp://" + user128 + "u:pw@h/", false},
        {"http://good.example:80@evil.example/", true, "http", "good.example", "80", "evil.example", 80, "/"},
        {"http://u:p:q@host/", true, "http", "u", "p:q", "host", 80, "/"},
        {"http://a:b@c:d@host/", false},
        {"http://good.example#@evil.example/", false},
        // what the two skipped characters leave
        {"ftp:", false},
        {"ftp:/", false},
        {"ftp:xy", true, "ftp", nullptr, nullptr, "", 21, "/"},
        {"no colon at all", false},
        {"", false},
        {"://x", true, "", nullptr, nullptr, "x", 0, "/"},
        // host and path clean-up; escapes are left as they are
        {"http://HoSt\x01 .\xC3\xA9" "Com/a b/c#frag", true, "http", nullptr, nullptr, "host.com", 80, "/ab/c"},
        {"http://host/%2e%2e/%41?q=1", true, "http", nullptr, nullptr, "host", 80, "/%2e%2e/%41?q=1"},
        {"http://[::1]:80/", false},
    };
    for (const ParseCase& c : cases) {
        // Names the failing input in each message, cut to 80 characters because some inputs carry
        // very long names.
        SCOPED_TRACE(c.text.substr(0, 80));
        UrlPtr url(url_parse(c.text.c_str()));
        // A mismatch ends the whole test here, so the field checks below see a URL only where one
        // was expected.
        ASSERT_EQ(url != nullptr, c.accepted);
        if (!url) continue;
        EXPECT_STREQ(url->scheme, c.scheme);
        EXPECT_STREQ(opt(url->user), opt(c.user));
        EXPECT_STREQ(opt(url->password), opt(c.password));
        EXPECT_STREQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_STREQ(url->path, c.path);
    }
    EXPECT_EQ(url_parse(nullptr), nullptr);
}

TEST(UrlParse, LongPartsAreBounded) {
    // Unlike an overlong user name, an overlong password is shortened to 128 characters and the
    // URL is still accepted. The input string is gone after this statement, so the fields read
    // below cannot point into it.
    UrlPtr creds(url_parse(("ftp://u:" + std::string(200, 'p') + "@h/").c_str()));
    ASSERT_TRUE(creds);
    EXPECT_EQ(std::string(creds->password), std::string(128, 'p'));

    UrlPtr path(url_parse(("http://h/" + std::string(100000, 'a')).c_str()));
    ASSERT_TRUE(path);
    // The leading slash counts towards the 2047.
    EXPECT_EQ(strlen(path->path), 2047u);

    std::string big_host(5000, 'h');
    UrlPtr host(url_parse(("http://" + big_host + "/x").c_str()));
    ASSERT_TRUE(host);
    std::string written = take(url_create(host.get()));
    // The limit is on the whole written URL, scheme included; the test leaves open whether parsing
    // or writing shortens the host.
    EXPECT_EQ(written.size(), 1023u);
    EXPECT_EQ(written.compare(0, 10, "http://hhh"), 0);
}

TEST(UrlCreate, AlwaysWritesThePort) {
    const struct {
        const char* text;
        const char* written;
    } cases[] = {
        {"ftp://host/a", "ftp://host:21/a"},
        {"HTTP://u:p@Host", "http://host:80/"},
        {"gopher://h:70/x?y", "gopher://h:70/x?y"},
    };
    for (const auto& c : cases) {
        UrlPtr url(url_parse(c.text));
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(take(url_create(url.get())), c.written);
    }
}

// urlcmp returns true for a match, the reverse of strcmp. Credentials count only when both sides
// have them, and then case matters. Schemes must agree even when the ports do, as with http on 80
// against ftp on 80.
TEST(UrlCompare, SameResource) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"ftp://HOST:21/a", "ftp://host/a", true},
        {"ftp://host/a", "ftp://host/A", false},
        {"ftp://u:p@host/a", "ftp://host/a", true},  // credentials on one side only
        {"ftp://u:p@host/a", "ftp://U:p@host/a", false},
        {"ftp://u:p@host/a", "ftp://u:P@host/a", false},
        {"http://host/a", "ftp://host:80/a", false},
        {"http://host/a", "http://host:8080/a", false},
    };
    for (const auto& c : cases) {
        UrlPtr a(url_parse(c.a)), b(url_parse(c.b));
        ASSERT_TRUE(a && b);
        EXPECT_EQ(urlcmp(a.get(), b.get()), c.same) << c.a << " vs " << c.b;
    }
    UrlPtr a(url_parse("http://h/"));
    EXPECT_FALSE(urlcmp(a.get(), nullptr));
}

// The second argument limits how much is converted, and ~0u amounts to no limit.
TEST(UrlEncoding, EncodeAndDecode) {
    EXPECT_EQ(take(url_encode("a b&c~", ~0u)), "a+b%26c%7e");
    EXPECT_EQ(take(url_encode("+,-./09AZaz\xC3\xA9", ~0u)), "+,-./09AZaz\xC3\xA9");
    // Apart from the two control characters, these are the neighbours of the ranges left
    // unescaped: ':' follows '9', '@' and '[' enclose A to Z, and '`' and '{' enclose a to z.
    EXPECT_EQ(take(url_encode("\x01:@[`{\x7f", ~0u)), "%01%3a%40%5b%60%7b%7f");
    EXPECT_EQ(take(url_encode("a b", 1)), "a");
    EXPECT_EQ(take(url_encode(nullptr, ~0u)), "");

    const struct {
        const char* text;
        unsigned n;
        // A std::string with an explicit length can hold a zero byte. The literal "\0" "1" is
        // split because "\01" would be read as a single octal escape.
        std::string decoded;
    } cases[] = {
        {"a+b%26c%7E", ~0u, "a b&c~"},
        {"100%", ~0u, "100%"},
        {"%4", ~0u, std::string("\x04", 1)},
        {"%4z!", ~0u, std::string("\x04!", 2)},        // reading stops at the first non-digit
        {"%zz1", ~0u, std::string("\0" "1", 2)},       // no digits: a zero byte
        {"abcdef", 3, "abc"},
        {"a%41bc", 2, "aA"},                          // an escape begun before the limit is read whole
        {"", ~0u, ""},
    };
    for (const auto& c : cases) {
        // Kept as a raw pointer instead of going through take, which would stop at a zero byte and
        // free the buffer before the byte after it could be checked.
        char* out = url_decode(c.text, c.n);
        ASSERT_NE(out, nullptr);
        // The result is NUL-terminated; compare up to the first NUL as readers do.
        EXPECT_EQ(std::string(out), std::string(c.decoded.c_str())) << c.text;
        // With a leading zero byte the comparison above sees two empty strings, so the character
        // stored behind it is checked directly.
        if (c.decoded.size() == 2 && c.decoded[0] == 0) {
            EXPECT_EQ(out[1], '1');
        }
        free(out);
    }
}

TEST(UrlPaths, StripFixAndPorts) {
    // An array, not a pointer to a literal, because url_strip edits the text in place. Space, tab
    // and the bytes from 0x80 up go, while 0x7f stays.
    char text[] = "a b\tc\x7f\x80\xffz";
    EXPECT_EQ(url_strip(text), 0);
    EXPECT_STREQ(text, "abc\x7fz");
    EXPECT_EQ(take(url_path_fix("/a b/c#frag")), "/ab/c");
    EXPECT_EQ(take(url_path_fix(std::string(3000, 'x').c_str())).size(), 2047u);

    EXPECT_EQ(protocol_port("HTTP"), 80);
    EXPECT_EQ(protocol_port("Ftp"), 21);
    EXPECT_EQ(protocol_port("https"), 0);
    EXPECT_EQ(protocol_port(nullptr), 0);
}

// Each link's target is the path up to and including its own part. Empty parts vanish and the last
// gains a slash, so "pub//x" yields "/", "/pub/" and "/pub/x/".
TEST(UrlPaths, BreadcrumbLinks) {
    const struct {
        const char* path;
        const char* links;
    } cases[] = {
        {"/pub/linux/", "<a href=\"/\">/</a><a href=\"/pub/\">pub/</a><a href=\"/pub/linux/\">linux/</a>"},
        {"pub//x", "<a href=\"/\">/</a><a href=\"/pub/\">pub/</a><a href=\"/pub/x/\">x/</a>"},
        {"/", "<a href=\"/\">/</a>"},
        {"", "<a href=\"/\">/</a>"},
        // names from the request must not open HTML of their own
        {"/<b>\"x&/", "<a href=\"/\">/</a><a href=\"/&lt;b&gt;&quot;x&amp;/\">&lt;b&gt;&quot;x&amp;/</a>"},
    };
    for (const auto& c : cases) EXPECT_EQ(take(path_to_url(c.path)), c.links) << c.path;

    std::string links = take(path_to_url(("/" + std::string(2000, 'd') + "/e/").c_str()));
    // An upper bound only: the root link plus 511 characters for each of the two parts, however
    // long a name is.
    EXPECT_LE(links.size(), strlen("<a href=\"/\">/</a>") + 2 * 511);
}

TEST(UrlFtpPort, AddressNotation) {
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.1.2", &address.sin_addr);
    address.sin_port = htons(1025);
    // The port is written as high byte, then low byte: 1025 = 4 * 256 + 1 gives "4,1".
    EXPECT_EQ(take(ftpport_create(&address)), "192,168,1,2,4,1");

    // Exactly six numbers from 0 to 255 are required; spaces and surplus commas between them are
    // skipped. The last two form the port, so 255,255 gives 255 * 256 + 255 = 65535.
    const struct {
        const char* text;
        bool accepted;
        const char* ip;
        int port;
    } cases[] = {
        {"192,168,1,2,4,1", true, "192.168.1.2", 1025},
        {"192,168,1,2,4,1).", true, "192.168.1.2", 1025},  // the rest of a PASV reply
        {" 10, 0, 0, 1, 0, 21", true, "10.0.0.1", 21},
        {",,1,2,3,4,255,255,", true, "1.2.3.4", 65535},
        {"192,168,1,2,4", false, nullptr, 0},
        {"1,2,3,4,5,6,7", false, nullptr, 0},
        {"1,2,3,4,256,1", false, nullptr, 0},
        {"1,2,3,-1,5,6", false, nullptr, 0},
        {"1,2,3,4,5,99999999999999999999", false, nullptr, 0},
        {"", false, nullptr, 0},
    };
    for (const auto& c : cases) {
        std::unique_ptr<struct sockaddr_in, FreeDeleter> parsed(ftpport_parse(c.text));
        ASSERT_EQ(parsed != nullptr, c.accepted) << c.text;
        if (!parsed) continue;
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &parsed->sin_addr, ip, sizeof ip);
        EXPECT_STREQ(ip, c.ip);
        // The parsed port is in network byte order, so it is converted before being compared with
        // the table's plain number.
        EXPECT_EQ(ntohs(parsed->sin_port), c.port);
        EXPECT_EQ(parsed->sin_family, AF_INET);
    }
    EXPECT_EQ(ftpport_parse(nullptr), nullptr);
}
