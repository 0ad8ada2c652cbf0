/*
 * Checks commands written as xx--name[options]. labels in front of a host name: parsing, lookup,
 * logging, rendering, moving them from a request to its connection, carrying them through
 * redirects, and turning one of them into filter-bypass bits. Parsing edits the caller's text in
 * place, so the cases hand it writable copies and then look at what is left in the buffer. A
 * parsed list is an array of pointers ended by a null pointer, and is null itself when no command
 * was found. The helpers turn lists into comparable values, and Request ties a parsed header to a
 * connection for the extraction and redirect tests.
 */
#include "urlcommand.h"
#include "connection.h"
#include "header.h"
#include "log_capture.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A command as the tests write it; options "-" stands for none.
struct Expected {
    std::string name;
    std::string options;
};
// Keeps missing options apart from empty ones: "xx--t." gives a null options pointer, shown as
// "-", while "xx--t[]." gives "".
const char NONE[] = "-";

// Stops at the null pointer that ends the list. A null list also gives an empty vector, so a
// caller that cares about the difference has to test the pointer itself.
std::vector<Expected> commands_of(url_command_t** list) {
    std::vector<Expected> out;
    for (url_command_t** c = list; c && *c; ++c) out.push_back({(*c)->name, (*c)->options ? (*c)->options : NONE});
    return out;
}

// EXPECT_EQ on two vectors of Expected compares them element by element through this operator.
bool operator==(const Expected& a, const Expected& b) { return a.name == b.name && a.options == b.options; }

// Lets gtest print a mismatch as name[options] instead of raw bytes. It has to live in the same
// namespace as Expected to be found.
std::ostream& operator<<(std::ostream& out, const Expected& e) { return out << e.name << "[" << e.options << "]"; }

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; i++) out += text;
    return out;
}

// Renders a list and frees it.
std::string rendered(url_command_t** list) {
    // No commands are stored as a null list, which is answered here without calling
    // url_command_create.
    if (!list) return "";
    char* text = url_command_create(list);
    std::string out = text;
    free(text);
    return out;
}

}  // namespace

// Each command needs the xx-- prefix in any case and a dot that ends its label; parsing stops at
// the first label that fails this. "xx--abc" has no dot, so it stays in the text as an ordinary
// name.
TEST(UrlCommandParse, LabelsArePeeledOffTheStartOfTheText) {
    struct Case {
        std::string text;
        std::vector<Expected> commands;
        std::string left;
    };
    // Long enough to overrun a fixed-size name buffer, so the name must come back whole.
    const std::string long_name = repeat("n", 10000);
    // Two ends are searched for separately, the label's dot and the options' bracket. In
    // "xx--template[a.b].example.org" the options are "a.b", but the label already ended at the
    // dot after "a", so the text left over starts with "b]".
    const Case cases[] = {
        {"XX--Fresh.example.org", {{"Fresh", NONE}}, "example.org"},
        {"xx--template[blocked].xx--offline.example.org", {{"template", "blocked"}, {"offline", NONE}}, "example.org"},
        // The label ends at the first dot; the options still run to the bracket.
        {"xx--template[a.b].example.org", {{"template", "a.b"}}, "b].example.org"},
        {"xx--abc", {}, "xx--abc"},
        {"example.org", {}, "example.org"},
        {"", {}, ""},
        {"xx-fresh.example.org", {}, "xx-fresh.example.org"},
        {"xx--.example.org", {{"", NONE}}, "example.org"},
        {"xx--[].example.org", {{"", ""}}, "example.org"},
        {"xx--t[]x.example.org", {{"t", ""}}, "example.org"},
        // Unterminated bracket: a name and no options.
        {"xx--t[open.example.org", {{"t", NONE}}, "example.org"},
        {"xx--t]x[.h", {{"t]x", NONE}}, "h"},
        // The closing bracket is looked for only as far as the label is long.
        {"xx--t[a.bbbbbbbbbbb]", {{"t", NONE}}, "bbbbbbbbbbb]"},
        // ... and never past the end of the text.
        {"xx--t[a.b]", {{"t", "a.b"}}, "b]"},
        {"xx--t[a.b", {{"t", NONE}}, "b"},
        {"xx--a.xx--b", {{"a", NONE}}, "xx--b"},
        {"xx--a.yy--b.xx--c.h", {{"a", NONE}}, "yy--b.xx--c.h"},
        {"xX--a.Xx--b.h", {{"a", NONE}, {"b", NONE}}, "h"},
        {"xx--" + long_name + ".h", {{long_name, NONE}}, "h"},
        {"xx--t[" + repeat("[", 5000) + ".h", {{"t", NONE}}, "h"},
    };
    // Messages show only the first 60 characters, since some cases run to thousands.
    for (const Case& c : cases) {
        std::string text = c.text;
        url_command_t** list = url_command_parse(text.data());
        EXPECT_EQ(commands_of(list), c.commands) << c.text.substr(0, 60);
        // Without commands the result must be a null pointer, not an allocated list holding just
        // its terminator.
        EXPECT_EQ(list == nullptr, c.commands.empty()) << c.text.substr(0, 60);
        // Read up to the first null character: the string object still has its old length, so
        // comparing it directly would include stale characters behind the shortened text.
        EXPECT_EQ(std::string(text.c_str()), c.left) << c.text.substr(0, 60);
        url_command_free(list);
    }
    EXPECT_EQ(url_command_parse(nullptr), nullptr);
}

TEST(UrlCommandParse, ManyLabelsAreBounded) {
    // Only URL_COMMAND_MAX labels are taken and the others stay in front of the host. The expected
    // rest is 1000 minus that limit, so the test needs a limit of at most 1000.
    std::string text = repeat("xx--a.", 1000) + "example.org";
    url_command_t** list = url_command_parse(text.data());
    EXPECT_EQ(commands_of(list).size(), (size_t)URL_COMMAND_MAX);
    EXPECT_EQ(std::string(text.c_str()), repeat("xx--a.", 1000 - URL_COMMAND_MAX) + "example.org");
    url_command_free(list);
}

// Results are compared as pointers, which shows which entry was found. "fresh" occurs twice and
// the first must win, and "fres" must not match as a mere prefix.
TEST(UrlCommand, FindComparesNamesWithoutCase) {
    char host[] = "XX--Fresh.xx--template[x].xx--fresh[2].example.org";
    url_command_t** list = url_command_parse(host);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(url_command_find(list, "fresh"), list[0]);
    EXPECT_EQ(url_command_find(list, "TEMPLATE"), list[1]);
    EXPECT_EQ(url_command_find(list, "offline"), nullptr);
    EXPECT_EQ(url_command_find(list, "fres"), nullptr);
    EXPECT_EQ(url_command_find(nullptr, "fresh"), nullptr);
    url_command_free(list);
    // Freeing null has to work because requests without commands carry a null list, and Request
    // frees whatever the connection holds.
    url_command_free(nullptr);
}

TEST(UrlCommand, CreateRendersTheHostPrefixBack) {
    // Every rendered command ends in its own dot, so the result can be put straight in front of a
    // host name. The third prefix covers empty options and an empty name, which must not be
    // dropped.
    for (std::string prefix : {"xx--fresh.", "xx--template[blocked].xx--offline.", "xx--t[].xx--.", "xx--t[a.b]."}) {
        std::string text = prefix + "example.org";
        url_command_t** list = url_command_parse(text.data());
        std::string back = rendered(list);
        // "a.b" options render back in full, though they cannot be parsed the same way again.
        EXPECT_EQ(back, prefix == "xx--t[a.b]." ? "xx--t[a.b]." : prefix);
        url_command_free(list);
    }
    // A list with only its terminator, unlike a null list, does go through url_command_create and
    // must give an empty string.
    url_command_t* none[] = {nullptr};
    EXPECT_EQ(rendered(none), "");
}

TEST(UrlCommand, LogWritesOneLinePerCommand) {
    LogCapture log;
    LOGBUFFER* buffer = log.buffer();
    char host[] = "xx--template[blocked].xx--fresh.example.org";
    url_command_t** list = url_command_parse(host);
    url_command_log(nullptr);
    // Counting from here makes the check independent of lines the buffer already holds.
    int before = buffer->count;
    url_command_log(list);
    ASSERT_EQ(buffer->count, before + 2);
    // Commands are logged in list order, so the last one, fresh, is the newest line and template
    // is the one before it.
    std::string newest = buffer->newest->line, older = buffer->newest->older->line;
    EXPECT_NE(older.find("URL command: command: template, options: blocked"), std::string::npos) << older;
    EXPECT_NE(newest.find("URL command: command: fresh"), std::string::npos) << newest;
    // A command with null options is logged without the options part, rather than with an empty
    // one.
    EXPECT_EQ(newest.find("options"), std::string::npos) << newest;
    url_command_free(list);
}

namespace {

// A connection holding the parsed request.
struct Request {
    CONNECTION_T* connection = connection_new();
    std::string text;

    // The connection already exists when this body runs, as its member initializer comes first.
    // The text is a member because the parser wants a writable buffer.
    explicit Request(const std::string& raw) : text(raw) {
        connection->header = http_header_parse_request(text.data());
    }
    // The command list and header are released by hand before the connection that points at them.
    // The list may be null.
    ~Request() {
        url_command_free(connection->url_commands);
        http_header_free(connection->header);
        connection_free(connection);
    }
    HEADER* header() const { return connection->header; }
};

// Building a std::string from a null pointer is undefined, and the marker also keeps an absent
// field apart from an empty one.
std::string text_or_null(const char* text) { return text ? text : "(null)"; }

}  // namespace

TEST(UrlCommandExtract, CommandsComeOutOfTheRequest) {
    // The strings after commands are the header's fields after extraction, where null shows as
    // "(null)". A result of 0 is expected only for a GET that names a host, has no commands of its
    // own and has a Referer with some; the commands then stay off the connection.
    struct Case {
        const char* what;
        std::string raw;
        int result;
        std::string commands;  // rendered
        std::string host, host_header, path, full_url, referer;
    };
    // Commands may come from the URL's host, the Host header, the first path segment or the
    // Referer. For "/xx--fresh./index.html" the whole first segment goes and the path becomes
    // "/index.html", which needs both a dot in the segment and a second slash. When the URL names
    // a host, the Host header is left as sent, as xx--keep shows. The Referer loses its labels
    // even when its commands are not used.
    const Case cases[] = {
        {"absolute URI", "GET http://xx--fresh.example.org/a HTTP/1.1\r\n\r\n", 1, "xx--fresh.", "example.org",
         "(null)", "/a", "http://example.org:80/a", "(null)"},
        {"absolute URI, two labels",
         "GET http://xx--template[blocked].xx--offline.example.org:8080/ HTTP/1.1\r\nHost: xx--keep.example.org\r\n\r\n",
         1, "xx--template[blocked].xx--offline.", "example.org", "xx--keep.example.org", "/",
         "http://example.org:8080/", "(null)"},
        {"no commands", "GET http://example.org/ HTTP/1.1\r\n\r\n", 1, "", "example.org", "(null)", "/",
         "http://example.org:80/", "(null)"},
        {"CONNECT", "CONNECT xx--fresh.example.org:443 HTTP/1.1\r\n\r\n", 1, "xx--fresh.", "example.org", "(null)",
         "/", "connect://example.org:443/", "(null)"},
        {"origin form, Host header", "GET /p HTTP/1.1\r\nHost: xx--fresh.b.example\r\n\r\n", 1, "xx--fresh.",
         "(null)", "b.example", "/p", "(null)", "(null)"},
        {"origin form, first path segment", "GET /xx--fresh./index.html HTTP/1.1\r\n\r\n", 1, "xx--fresh.", "(null)",
         "(null)", "/index.html", "(null)", "(null)"},
        {"origin form, encoded segment", "GET /xx--fresh%2e/index.html HTTP/1.1\r\n\r\n", 1, "xx--fresh.", "(null)",
         "(null)", "/index.html", "(null)", "(null)"},
        {"origin form, segment keeps its tail out of the path", "GET /xx--fresh.host/x HTTP/1.1\r\n\r\n", 1,
         "xx--fresh.", "(null)", "(null)", "/x", "(null)", "(null)"},
        {"origin form, no second slash", "GET /xx--fresh. HTTP/1.1\r\n\r\n", 1, "", "(null)", "(null)", "/xx--fresh.",
         "(null)", "(null)"},
        {"origin form, no dot in the segment", "GET /xx--fresh/index.html HTTP/1.1\r\n\r\n", 1, "", "(null)",
         "(null)", "/xx--fresh/index.html", "(null)", "(null)"},
        {"Referer without commands", "GET http://b.example/ HTTP/1.1\r\nReferer: http://a.example/\r\n\r\n", 1, "",
         "b.example", "(null)", "/", "http://b.example:80/", "http://a.example/"},
        {"POST takes the Referer's commands",
         "POST http://b.example/img.png HTTP/1.1\r\nReferer: http://xx--fresh.a.example/page\r\nContent-Length: 0\r\n\r\n",
         1, "xx--fresh.", "b.example", "(null)", "/img.png", "http://b.example:80/img.png", "http://a.example/page"},
        {"own commands win over the Referer's",
         "GET http://xx--raw.b.example/ HTTP/1.1\r\nReferer: http://xx--fresh.a.example/\r\n\r\n", 1, "xx--raw.",
         "b.example", "(null)", "/", "http://b.example:80/", "http://a.example/"},
        {"Referer without a scheme", "POST http://b.example/ HTTP/1.1\r\nReferer: xx--fresh.a.example/x\r\n\r\n", 1,
         "xx--fresh.", "b.example", "(null)", "/", "http://b.example:80/", "http://a.example/x"},
        {"GET without any host takes them", "GET /p HTTP/1.1\r\nReferer: http://xx--fresh.a.example/\r\n\r\n", 1,
         "xx--fresh.", "(null)", "(null)", "/p", "(null)", "http://a.example/"},
        {"GET is redirected", "GET http://b.example/img.png HTTP/1.1\r\nReferer: http://xx--fresh.a.example/\r\n\r\n",
         0, "", "b.example", "(null)", "/img.png", "http://b.example:80/img.png", "http://a.example/"},
        {"get in lower case too",
         "get http://b.example/img.png HTTP/1.1\r\nReferer: http://xx--fresh.a.example/\r\n\r\n", 0, "", "b.example",
         "(null)", "/img.png", "http://b.example:80/img.png", "http://a.example/"},
        {"a redirect too long to write is not sent",
         "GET http://b.example/ HTTP/1.1\r\nReferer: http://xx--" + repeat("n", 5000) + ".a.example/\r\n\r\n", 1, "",
         "b.example", "(null)", "/", "http://b.example:80/", "http://a.example/"},
    };
    for (const Case& c : cases) {
        // Extraction rewrites the header and sets the connection's list, so each case needs a new
        // request.
        Request request(c.raw);
        // Ends the test on a parse failure, because the checks below dereference the header.
        ASSERT_NE(request.header(), nullptr) << c.what;
        EXPECT_EQ(url_command_extract(request.connection), c.result) << c.what;
        EXPECT_EQ(rendered(request.connection->url_commands), c.commands) << c.what;
        EXPECT_EQ(text_or_null(request.header()->host), c.host) << c.what;
        EXPECT_EQ(text_or_null(request.header()->host_header), c.host_header) << c.what;
        EXPECT_EQ(text_or_null(request.header()->path), c.path) << c.what;
        EXPECT_EQ(text_or_null(request.header()->full_url), c.full_url) << c.what;
        EXPECT_EQ(text_or_null(request.header()->referer), c.referer) << c.what;
    }
}

// A connection can carry several requests. If the old list survived a request without commands,
// that request would be handled with the previous one's commands.
TEST(UrlCommandExtract, ReplacesTheCommandsOfTheLastPass) {
    Request request("GET http://example.org/ HTTP/1.1\r\n\r\n");
    char old[] = "xx--fresh.x";
    request.connection->url_commands = url_command_parse(old);
    EXPECT_EQ(url_command_extract(request.connection), 1);
    EXPECT_EQ(request.connection->url_commands, nullptr);
}

TEST(UrlCommandExtract, RedirectLocationRepeatsTheRequestWithTheCommands) {
    struct Case {
        std::string raw;
        std::string location;
    };
    // The location is built as scheme, commands, host, port and path, with the port written out
    // even when it is 80. Without a host in the URL the Host header supplies it.
    const Case cases[] = {
        {"GET http://b.example/img.png HTTP/1.1\r\n\r\n", "http://xx--fresh.b.example:80/img.png"},
        {"GET http://b.example:8080/ HTTP/1.1\r\n\r\n", "http://xx--fresh.b.example:8080/"},
        {"GET /img.png HTTP/1.1\r\nHost: b.example\r\n\r\n", "http://xx--fresh.b.example:80/img.png"},
        // The Host header's port is where the request goes.
        {"GET /img.png HTTP/1.1\r\nHost: b.example:8080\r\n\r\n", "http://xx--fresh.b.example:8080/img.png"},
    };
    // The trailing dot is needed, since a label without one is not parsed as a command. All cases
    // share this one list, so building a location must not change it.
    char prefix[] = "xx--fresh.";
    url_command_t** commands = url_command_parse(prefix);
    for (const Case& c : cases) {
        Request request(c.raw);
        ASSERT_NE(request.header(), nullptr) << c.raw;
        EXPECT_EQ(url_command_redirect_location(request.header(), commands), c.location) << c.raw;
    }
    url_command_free(commands);

    std::string long_prefix = "xx--" + repeat("n", 5000) + ".";
    commands = url_command_parse(long_prefix.data());
    Request request("GET http://b.example/ HTTP/1.1\r\n\r\n");
    // An empty string reports that the location did not fit. The extraction case with the same
    // 5000-character name relies on this outcome: the GET goes on with result 1 instead of being
    // redirected.
    EXPECT_EQ(url_command_redirect_location(request.header(), commands), "");
    url_command_free(commands);
}

TEST(UrlCommandAdd, RedirectsKeepTheCommands) {
    struct Case {
        std::string location;
        std::string result;
    };
    // Relative locations are resolved against the request's URL before the commands go in front of
    // the host. "other" replaces "page" in /dir/page and gives /dir/other, while an empty location
    // leaves /dir/. An absolute http URL keeps its own host and gets no port added.
    const Case cases[] = {
        {"/next", "http://xx--fresh.a.example:80/next"},
        {"other", "http://xx--fresh.a.example:80/dir/other"},
        {"http://c.example/x", "http://xx--fresh.c.example/x"},
        {"HTTP://c.example/x", "http://xx--fresh.c.example/x"},
        // Not moved off TLS by the rewrite.
        {"https://c.example/x", "https://c.example/x"},
        {"", "http://xx--fresh.a.example:80/dir/"},
        // Too long to carry the commands: kept whole rather than cut.
        {"/" + repeat("p", 5000), "/" + repeat("p", 5000)},
    };
    // Extraction moves fresh onto the connection and leaves a.example as the host, so the expected
    // results hold the label once and not twice.
    Request request("GET http://xx--fresh.a.example/dir/page HTTP/1.1\r\n\r\n");
    ASSERT_EQ(url_command_extract(request.connection), 1);
    for (const Case& c : cases) {
        char* result = url_command_add(request.connection, c.location.c_str());
        EXPECT_EQ(std::string(result), c.result) << c.location.substr(0, 40);
        // The result is a heap string owned by the caller, including when the location comes back
        // unchanged.
        free(result);
    }

    // Without commands the location is passed through as given, not even resolved to an absolute
    // URL.
    Request plain("GET http://a.example/ HTTP/1.1\r\n\r\n");
    char* result = url_command_add(plain.connection, "/next");
    EXPECT_STREQ(result, "/next");
    free(result);
}

TEST(BypassCheck, LettersSetAndClearFilterBits) {
    struct Case {
        const char* what;
        uint32_t permissions;
        const char* host;  // with the commands in front
        uint32_t before;
        uint32_t after;
    };
    // Twelve bits for the twelve letters acdefhikmprw. The mask serves both ways: setting all
    // letters from 0 gives exactly this value, and clearing them from UINT32_MAX gives its
    // complement.
    const uint32_t every_letter = BYPASS_ANTIVIRUS | BYPASS_COOKIE_FILTER | BYPASS_DNSBL | BYPASS_EXTERNAL |
                                  BYPASS_URL_FILTER | BYPASS_HEADER_FILTER | BYPASS_ICAP | BYPASS_KEYWORD_FILTER |
                                  BYPASS_MIME_FILTER | BYPASS_FORWARD | BYPASS_REDIRECT | BYPASS_REWRITE;
    // A sign switches between setting and clearing and holds until the next sign. "-a+cd" starting
    // from BYPASS_ANTIVIRUS clears a, then sets c and d, leaving the cookie and DNSBL bits.
    // Missing options set all 32 bits, but empty options change nothing, so the two must stay
    // distinct after parsing.
    const Case cases[] = {
        {"clear f, set k", PERM_BYPASS, "xx--bypass[-f+k].h", BYPASS_URL_FILTER, BYPASS_KEYWORD_FILTER},
        {"without options every bit", PERM_BYPASS, "xx--bypass.h", 0, UINT32_MAX},
        {"empty options change nothing", PERM_BYPASS, "xx--bypass[].h", BYPASS_DNSBL, BYPASS_DNSBL},
        {"without PERM_BYPASS nothing", PERM_URL_COMMANDS, "xx--bypass.h", 0, 0},
        {"without the command nothing", PERM_BYPASS, "xx--fresh.h", BYPASS_ICAP, BYPASS_ICAP},
        {"every letter", PERM_BYPASS, "xx--bypass[acdefhikmprw].h", 0, every_letter},
        {"mode starts as set and stays", PERM_BYPASS, "xx--bypass[-a+cd].h", BYPASS_ANTIVIRUS,
         BYPASS_COOKIE_FILTER | BYPASS_DNSBL},
        {"upper case and other characters are ignored", PERM_BYPASS, "xx--bypass[FKz?9 l].h", 0, 0},
        {"set then clear", PERM_BYPASS, "xx--bypass[k-k].h", 0, 0},
        {"BYPASS_LIMITS has no letter", PERM_BYPASS, "xx--bypass[-acdefhikmprw].h", UINT32_MAX,
         ~every_letter},
        {"command name in any case", PERM_BYPASS | PERM_PROXY, "XX--ByPass[w].h", 0, BYPASS_REWRITE},
    };
    for (const Case& c : cases) {
        CONNECTION_T* connection = connection_new();
        std::string host = c.host;
        // The list is parsed straight from the host text, so these cases do not depend on a
        // request or on extraction.
        connection->url_commands = url_command_parse(host.data());
        connection->permissions = c.permissions;
        // Starting bits differ per case to show that bits not named in the options keep their
        // value.
        connection->bypass = c.before;
        bypass_check(connection);
        EXPECT_EQ(connection->bypass, c.after) << c.what;
        url_command_free(connection->url_commands);
        connection_free(connection);
    }
}
