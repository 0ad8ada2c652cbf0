// Template lookup (configured files and programs per profile, built-in
// pages), variable expansion with HTML escaping, and the response that send
// writes to a client over a socket pair.
#include "shipped_description.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "page_images.h"
#include "pages.h"
#include "socket.h"
#include "template_response.h"
#include "templates.h"
#include "xml.h"
#include "test_paths.h"
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Builds the output one character at a time, so the ampersands it inserts are not escaped a second
// time: "a&b<c" becomes "a&amp;b&lt;c". Quotes stay as they are, because the result is placed in
// element text and not in an attribute.
std::string xml_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// One configured entry as the configuration file holds it.
struct Entry {
    std::string name;
    std::string file;
    std::string type;
    std::string profiles;
    std::string ldapprofiles;
    std::string mime;
    // With -1 the entry brings no status of its own, and the code given to send is used.
    int code = -1;
    bool parse = false;
    bool enabled = true;

    Entry(const std::string& template_name, const std::string& template_file, const std::string& kind = "file")
        : name(template_name), file(template_file), type(kind) {}

    // Just the file field is escaped, since it may hold a whole shell command. The other strings
    // go in as they are, so a test must not put markup characters in them.
    std::string xml() const {
        return "<template><enabled>" + std::string(enabled ? "true" : "false") + "</enabled><comment>c</comment>" +
               "<ldapprofiles>" + ldapprofiles + "</ldapprofiles><profiles>" + profiles + "</profiles>" +
               "<name>" + name + "</name><file>" + xml_escaped(file) + "</file><mime>" + mime + "</mime><code>" +
               std::to_string(code) + "</code><type>" + type + "</type><parse>" + (parse ? "true" : "false") +
               "</parse></template>";
    }
};

// Null and an empty text both come back as "", so a test that must tell a missing template from an
// empty one has to check the pointer first. The explicit size keeps zero bytes inside the text.
std::string text_of(const Filebuf* text) { return text && text->size ? std::string(text->data, text->size) : ""; }

struct FilebufDelete {
    void operator()(Filebuf* text) const { delete text; }
};
using Text = std::unique_ptr<Filebuf, FilebufDelete>;

// A temporary directory holding template files.
class TemplateDir {
public:
    TemplateDir() {
        // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/qvtplXXXXXX";
        path = mkdtemp(pattern);
    }
    ~TemplateDir() {
        // rmdir removes a directory just when it is empty, so the files recorded by write have to
        // go first.
        for (const std::string& file : files) unlink(file.c_str());
        rmdir(path.c_str());
    }
    // Creates or replaces the file and returns its full path, which a test can use as an entry's
    // absolute file name. The path is also recorded for the destructor.
    std::string write(const std::string& name, const std::string& content) {
        std::string full = path + "/" + name;
        FILE* f = fopen(full.c_str(), "w");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        files.push_back(full);
        return full;
    }
    std::string path;
    std::vector<std::string> files;
};

// Gives a test a fresh section and connection. Lookups go through get, which passes both to the
// section; send tests first call attach_client and then read what the client was sent with
// received.
class Templates : public ::testing::Test {
protected:
    void SetUp() override {
        // Writing to a socket whose other end is closed would otherwise raise SIGPIPE and end the
        // whole test program; ignored, the write just fails with EPIPE.
        signal(SIGPIPE, SIG_IGN);
        shipped_description();
        section = std::make_unique<TemplateSection>();
        // The global is a plain pointer to the object that the fixture owns, so its use has to end
        // before the fixture is destroyed.
        template_section = section.get();
        connection = connection_new();
        connection->client_ip = strdup("127.0.0.1");
    }
    void TearDown() override {
        // TearDown runs before the fixture's members are destroyed, so the global is cleared while
        // the section still exists and is not left dangling.
        template_section = nullptr;
        if (peer >= 0) close(peer);
        // Deleting a null pointer does nothing, so a test may drop the client itself as long as it
        // also sets the pointer to null.
        delete connection->client;
        connection->client = nullptr;
        http_header_free(connection->header);
        http_header_free(connection->rheader);
        connection_free(connection);
    }

    // Feeds the entries through the section's own XML loading instead of filling the rules
    // directly, so a test covers parsing as well. A failed assertion here leaves this helper but
    // not the test that called it.
    void configure(const std::string& directory, const std::vector<Entry>& entries) {
        std::string body = "<directory>" + directory + "</directory>";
        for (const Entry& e : entries) body += e.xml();
        auto doc = document_from("<quorvanel><templates>" + body + "</templates></quorvanel>");
        ASSERT_EQ(section->load(doc.get(), 1), 1);
    }

    // The Socket gets one end of a connected pair and the test keeps the other as a raw
    // descriptor. A second call overwrites peer, so a test that attaches repeatedly must close the
    // old one first.
    void attach_client() {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        connection->client = new Socket(fds[0]);
        peer = fds[1];
    }

    // Everything the client has received so far. send returns only after
    // its writes were flushed, so what it wrote is already waiting.
    std::string received() {
        std::string got;
        char block[65536];
        for (;;) {
            struct pollfd pfd = {peer, POLLIN, 0};
            // A kept-alive connection has no end of stream to wait for, so 20 ms without data
            // marks the end. The loop drains the socket, which lets a second call return just the
            // bytes of a second response.
            if (poll(&pfd, 1, 20) <= 0) break;
            ssize_t n = read(peer, block, sizeof block);
            if (n <= 0) break;
            got.append(block, (size_t)n);
        }
        return got;
    }

    // Takes ownership of the buffer that the section returns, so tests need no delete. When there
    // is no template the result is an empty Text, which tests as false.
    Text get(const char* name, int* code = nullptr) { return Text(section->get(connection, name, code)); }

    std::unique_ptr<TemplateSection> section;
    CONNECTION_T* connection = nullptr;
    int peer = -1;
};

// The length comes from page_size and not from a terminator, because image rows contain zero
// bytes. An unknown name gives "", the same as an empty page.
std::string builtin_text(const char* name) {
    const BUILTIN_PAGE* page = page_find(name);
    return page ? std::string(page->content, page_size(page)) : "";
}

// ---- the built-in table ----------------------------------------------------

TEST(Pages, TinyGifIsTheTransparentOnePixelGif) {
    static const unsigned char expected[43] = {
        0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00,
        0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
    const BUILTIN_PAGE* page = page_find("TinyGIF");
    ASSERT_NE(page, nullptr);
    EXPECT_STREQ(page->mime, "image/gif");
    EXPECT_EQ(page->parse, 0);
    // The size is asserted before the bytes are compared, so that memcmp cannot run past a shorter
    // row. A string comparison would stop at the first zero byte.
    ASSERT_EQ(page_size(page), 43u);
    EXPECT_EQ(memcmp(page->content, expected, 43), 0);
}

TEST(Pages, BinaryRowsHaveTheirExactSizesAndSignatures) {
    // A zero width marks the row that is not a GIF and selects the other set of header checks
    // below.
    struct Case {
        const char* name;
        uint32_t size;
        const char* signature;
        int width;
        int height;
    } cases[] = {
        {"logo1", 4554, "GIF89a", 195, 42},   {"logo", 2768, "GIF89a", 195, 42},
        {"checkeredgif", 64, "GIF89a", 4, 4}, {"uparrow", 96, "GIF89a", 27, 27},
        {"downarrow", 97, "GIF89a", 27, 27},  {"tinyswf", 327, "FWS", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BUILTIN_PAGE* page = page_find(c.name);
        ASSERT_NE(page, nullptr);
        ASSERT_EQ(page_size(page), c.size);
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(page->content);
        EXPECT_EQ(memcmp(bytes, c.signature, strlen(c.signature)), 0);
        if (c.width) {
            // GIF stores the width and then the height right after the six signature bytes, low
            // byte first: 195 is held as c3 00, and 0xc3 | 0x00 << 8 gives 195 again.
            EXPECT_EQ(bytes[6] | bytes[7] << 8, c.width);
            EXPECT_EQ(bytes[8] | bytes[9] << 8, c.height);
            EXPECT_EQ(bytes[c.size - 1], 0x3b);  // trailer
        } else {
            EXPECT_EQ(bytes[3], 4);  // format version
            // An uncompressed SWF states its own total length in four bytes, low byte first. For
            // 327 these are 47 01 00 00, so 0x47 + 0x01 * 256 = 71 + 256. The top byte is widened
            // to unsigned first, since shifting it by 24 as an int could reach the sign bit.
            EXPECT_EQ(bytes[4] | bytes[5] << 8 | bytes[6] << 16 | (uint32_t)bytes[7] << 24, c.size);
        }
    }
    std::string checkered = builtin_text("checkeredgif");
    EXPECT_NE(checkered.find("I was a banner"), std::string::npos);
    EXPECT_EQ(page_size(page_find("empty")), 0u);
}

TEST(Pages, TextRowsOnlyUseAtSignsForVariables) {
    // The whole of a built-in HTML page is expanded, style sheet included: a
    // stray at sign would eat text up to the next one.
    for (const BUILTIN_PAGE* page = PAGES; page->name; page++) {
        // Rows with an explicit size are skipped, as binary data may hold the at sign's byte by
        // chance. A negative size marks a row that can be read as a terminated string.
        if (page->size >= 0) continue;
        SCOPED_TRACE(page->name);
        std::string text = page->content;
        // Walks the text the way the expansion pairs at signs. In "a@@b@URL@c" the pair at 1 is
        // skipped, the next sign is found at 4 and its partner at 8, and the search goes on from
        // 9.
        for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
            if (text.compare(at, 2, "@@") == 0) {
                at += 2;
                continue;
            }
            size_t close = text.find('@', at + 1);
            // Has to stop the test here: with no closing sign, close would be npos and the loop
            // below would run off the end of the text.
            ASSERT_NE(close, std::string::npos);
            for (size_t i = at + 1; i < close; i++)
                EXPECT_TRUE(isupper((unsigned char)text[i]) || text[i] == '_') << text.substr(at, close - at + 1);
            at = close + 1;
        }
    }
}

TEST(Pages, LookupIgnoresCaseAndTheTableEnds) {
    // Compares pointers, not texts: both spellings must lead to the same row of the table.
    EXPECT_EQ(page_find("NOACCESS"), page_find("noaccess"));
    EXPECT_EQ(page_find("no-such-page"), nullptr);
    EXPECT_EQ(page_find(nullptr), nullptr);
    int html = 0;
    // The table carries no count; a row with a null name ends it.
    for (const BUILTIN_PAGE* page = PAGES; page->name; page++) {
        if (strcmp(page->mime, "text/html") != 0) continue;
        html++;
        EXPECT_EQ(page->parse, 1) << page->name;
        EXPECT_NE(std::string(page->content).find("</body></html>"), std::string::npos) << page->name;
    }
    // Adding or removing a page with the text/html type means changing this number.
    EXPECT_EQ(html, 18);
}

// ---- lookup ------------------------------------------------------------------

TEST_F(Templates, BuiltInHtmlPageIsHeadStyleSheetAndPage) {
    Text text = get("noaccess");
    ASSERT_TRUE(text);
    EXPECT_STREQ(text->extra, "text/html");
    // Built from the unexpanded table texts, although the page goes through expansion. The
    // comparison therefore holds just as long as none of the three parts contains an at sign.
    std::string expected = builtin_text("htmlheader") + builtin_text("interface.css") + builtin_text("noaccess");
    EXPECT_EQ(text_of(text.get()), expected);
    EXPECT_EQ(get("no-such-template"), nullptr);
}

TEST_F(Templates, ConfiguredStyleSheetReachesBuiltInPages) {
    TemplateDir dir;
    dir.write("style.css", "<style>p{}</style>");
    configure(dir.path, {{"interface.css", "style.css"}});
    Text text = get("blocked");
    ASSERT_TRUE(text);
    // A position of 0 means that the page starts with this text: the built-in head, the configured
    // style in place of the built-in one, then the page itself. The blocked page has no entry
    // here, so the style sheet is looked up separately from the page.
    EXPECT_EQ(text_of(text.get()).find(builtin_text("htmlheader") + "<style>p{}</style><title>Page Blocked"), 0u);
}

TEST_F(Templates, LookupChoosesEntryOrBuiltIn) {
    TemplateDir dir;
    dir.write("staff.html", "staff page");
    dir.write("ldap.html", "ldap page");
    dir.write("plain.txt", "plain page");
    std::string absolute = dir.write("abs.html", "absolute page");
    Entry disabled{"nofile", "plain.txt"};
    disabled.enabled = false;
    Entry staff{"blocked", "staff.html"};
    staff.profiles = "staff";
    Entry ldap{"nodns", "ldap.html"};
    ldap.ldapprofiles = "admins";
    Entry unnamed{"", "plain.txt"};
    Entry builtin{"badrequest", ""};
    Entry bad_type{"maxrequests", "plain.txt", "file"};
    Entry absolute_entry{"uploadlimit", absolute};
    // The order matters: the rule changed below is picked by index 5, which is bad_type. That also
    // relies on loading to keep the disabled and the unnamed entry in the list.
    configure(dir.path, {disabled, staff, ldap, unnamed, builtin, bad_type, absolute_entry});
    // An unknown kind: change the loaded rule directly, the option set knows only two.
    section->templates[5].type = 2;

    // An entry that lists profiles applies when the connection has a matching one; otherwise the
    // built-in page is used. The two kinds are kept apart: "admins" selects the nodns entry as an
    // LDAP profile but not as an ordinary one. A disabled entry or an empty file name also leads
    // to the built-in page, while an unknown type gives no template at all.
    struct Case {
        const char* name;
        const char* profile;
        const char* ldap_profile;
        const char* expected;  // null: the built-in page; "" with found false: none
        bool found;
    } cases[] = {
        {"blocked", "staff", nullptr, "staff page", true},
        {"BLOCKED", "staff", nullptr, "staff page", true},
        {"blocked", "guests", nullptr, nullptr, true},
        {"blocked", nullptr, nullptr, nullptr, true},
        {"nodns", nullptr, "admins", "ldap page", true},
        {"nodns", "admins", nullptr, nullptr, true},
        {"nofile", nullptr, nullptr, nullptr, true},
        {"badrequest", nullptr, nullptr, nullptr, true},
        {"maxrequests", nullptr, nullptr, "", false},
        {"uploadlimit", nullptr, nullptr, "absolute page", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + (c.profile ? c.profile : "-") + " " +
                     (c.ldap_profile ? c.ldap_profile : "-"));
        // The cases share one connection, so a profile left over from the previous case would
        // change which entry matches.
        connection->profiles.clear();
        connection->ldap_profiles.clear();
        if (c.profile) connection->profiles.push_back(c.profile);
        if (c.ldap_profile) connection->ldap_profiles.push_back(c.ldap_profile);
        Text text = get(c.name);
        if (!c.found) {
            EXPECT_FALSE(text);
            continue;
        }
        ASSERT_TRUE(text);
        if (c.expected) {
            EXPECT_EQ(text_of(text.get()), c.expected);
        } else {
            // The page follows the head and the style sheet, so its opening is searched for and
            // not compared at the start. Taking just 40 characters keeps clear of variables
            // further on, whose expansion would alter the text.
            EXPECT_NE(text_of(text.get()).find(builtin_text(c.name).substr(0, 40)), std::string::npos);
            EXPECT_STREQ(text->extra, "text/html");
        }
    }
}

TEST_F(Templates, FileEntryPathsCodesAndTypes) {
    TemplateDir dir;
    dir.write("block.html", "from the directory");
    Entry relative{"blocked", "block.html"};
    relative.mime = "text/html";
    relative.code = 302;
    Entry missing{"nodns", "no-such-file.html"};
    missing.mime = "text/x-missing";
    Entry keep{"noaccess", "block.html"};
    configure(dir.path, {relative, missing, keep});

    int code = -1;
    Text text = get("blocked", &code);
    ASSERT_TRUE(text);
    EXPECT_EQ(text_of(text.get()), "from the directory");
    EXPECT_STREQ(text->extra, "text/html");
    EXPECT_EQ(code, 302);

    // Set to something other than -1 beforehand, so the check below can tell a stored -1 from an
    // untouched variable.
    code = 200;
    text = get("noaccess", &code);
    ASSERT_TRUE(text);
    EXPECT_EQ(code, -1);  // the entry's -1 is stored: send then keeps the caller's code
    EXPECT_EQ(text->extra, nullptr);

    // A missing file is still the template, with an empty text.
    text = get("nodns");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size, 0u);
    EXPECT_STREQ(text->extra, "text/x-missing");

    // Built-in pages leave the code alone.
    code = 404;
    text = get("tinygif", &code);
    EXPECT_EQ(code, 404);

    // With an empty directory a relative name is used as it is.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    configure("", {relative});
    text = get("blocked");
    // The working directory belongs to the whole process. It is restored before the result is
    // checked, because a failed assertion would otherwise leave later tests in a directory that is
    // being removed.
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(text);
    EXPECT_EQ(text_of(text.get()), "from the directory");
}

TEST_F(Templates, OverlongPathReadsAsMissingFile) {
    TemplateDir dir;
    // Linux file systems commonly limit a file name to 255 bytes, so 300 cannot name a real file.
    // The entry still wins over the built-in blocked page and yields an empty text.
    configure(dir.path, {{"blocked", std::string(300, 'x')}});
    Text text = get("blocked");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size, 0u);
}

TEST_F(Templates, ProgramEntryOutputBecomesTemplateAndResponse) {
    // The doubled backslashes leave \r\n for the shell's printf to turn into line ends. The
    // program prints a complete response: its status and header lines land in rheader, its
    // Content-Type becomes the template's type, and what follows the blank line is the text.
    // Printing $URL shows that the connection's variables reach the program's environment.
    Entry program{"blocked", "/bin/sh -c 'printf \"HTTP/1.1 200 OK\\r\\nContent-Type: text/x-prog\\r\\n"
                             "X-Mark: 1\\r\\n\\r\\nbody for %s\" \"$URL\"'",
                  "program"};
    Entry silent{"nodns", "/bin/sh -c 'exit 0'", "program"};
    configure("", {program, silent});
    connection->variables["URL"] = "http://example.com/";
    connection->rheader = header_new();

    Text text = get("blocked");
    ASSERT_TRUE(text);
    EXPECT_EQ(text_of(text.get()), "body for http://example.com/");
    EXPECT_STREQ(text->extra, "text/x-prog");
    ASSERT_NE(connection->rheader, nullptr);
    EXPECT_EQ(connection->rheader->status_code, 200);
    bool marked = false;
    for (const HTTP_HEADER& line : connection->rheader->header_list) marked = marked || line.name == "X-Mark";
    EXPECT_TRUE(marked);

    // No output: no template, and no fall-back to the built-in page.
    EXPECT_FALSE(get("nodns"));
}

// ---- variables ---------------------------------------------------------------

TEST_F(Templates, VariablesInHtmlPagesAreEscaped) {
    // Holds the five characters that HTML escaping has to replace: both angle brackets, the single
    // and double quote, and the ampersand.
    connection->variables["URL"] = "http://x/<script>alert('1')</script>&\"";
    Text text = get("blocked");
    ASSERT_TRUE(text);
    std::string page = text_of(text.get());
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_NE(page.find("http://x/&lt;script&gt;alert(&#39;1&#39;)&lt;/script&gt;&amp;&quot; is blocked"),
              std::string::npos);
    // The map itself keeps the raw value for other users.
    EXPECT_EQ(connection->variables["URL"], "http://x/<script>alert('1')</script>&\"");

    // An attribute value cannot be left either.
    connection->variables["HTTP_HOST"] = "h\"><img src=x onerror=alert(1)>";
    text = get("badauth");
    ASSERT_TRUE(text);
    page = text_of(text.get());
    EXPECT_EQ(page.find("<img src=x"), std::string::npos);
    EXPECT_NE(page.find("value=\"h&quot;&gt;&lt;img src=x onerror=alert(1)&gt;\""), std::string::npos);
    EXPECT_NE(page.find("'@' + f.HTTP_HOST.value"), std::string::npos);  // "@@" became one at sign
}

TEST_F(Templates, VariablesInOtherTemplatesAreVerbatimAndMissingNamesAreRemembered) {
    TemplateDir dir;
    // Covers a variable that is set, one that is not, and a doubled at sign. With URL as "a<b" the
    // result is "url=a<b gone= at=@".
    dir.write("note.txt", "url=@URL@ gone=@NOT_SET@ at=@@");
    dir.write("page.html", "<p>@URL@</p>");
    Entry text_entry{"note", "note.txt"};
    text_entry.mime = "text/plain";
    text_entry.parse = true;
    Entry html_entry{"page", "page.html"};
    // Mixed case and a charset parameter must still count as HTML, so the value is escaped for
    // this entry.
    html_entry.mime = "Text/HTML; charset=utf-8";
    html_entry.parse = true;
    Entry raw_entry{"raw", "page.html"};
    raw_entry.mime = "text/html";
    configure(dir.path, {text_entry, html_entry, raw_entry});
    connection->variables["URL"] = "a<b";

    EXPECT_EQ(text_of(get("note").get()), "url=a<b gone= at=@");
    // Must come before the next line: operator[] on the map would itself insert the missing name
    // and hide a failure to remember it.
    ASSERT_EQ(connection->variables.count("NOT_SET"), 1u);
    EXPECT_EQ(connection->variables["NOT_SET"], "");
    EXPECT_EQ(text_of(get("page").get()), "<p>a&lt;b</p>");
    EXPECT_EQ(text_of(get("raw").get()), "<p>@URL@</p>");  // parse off
    EXPECT_EQ(text_of(get("proxy.pac").get()).find("@"), std::string::npos);
}

// Case, leading space and parameters after a semicolon are ignored, but the type name has to end
// where it should: "text/htmlx" does not match.
TEST(TemplateHtml, ContentTypesThatAreHtml) {
    struct Case {
        const char* type;
        bool html;
    } cases[] = {{"text/html", true},  {"TEXT/HTML", true},  {"text/html; charset=utf-8", true},
                 {" text/html", true}, {"text/htmlx", false}, {"text/plain", false},
                 {"", false},          {nullptr, false}};
    for (const Case& c : cases) EXPECT_EQ(template_is_html(c.type), c.html) << (c.type ? c.type : "null");
}

// ---- sending -----------------------------------------------------------------

struct Response {
    std::string head;
    std::string body;
    // Matches a complete header line, not a part of one, because the line must have a line end on
    // both sides. The status line has none before it and cannot be matched this way.
    bool has(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
};

Response split(const std::string& raw) {
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return {raw, ""};
    // Head keeps the line end of its last header, so that has can find that one too, and drops the
    // two bytes of the blank line. "S\r\nA: 1\r\n\r\nhi" splits into "S\r\nA: 1\r\n" and "hi".
    // Without a blank line everything counts as head.
    return {raw.substr(0, end + 2), raw.substr(end + 4)};
}

TEST_F(Templates, SendNoaccessWithItsStatusAndHeaders) {
    attach_client();
    connection->header = header_new();
    connection->header->request_kind = HDR_ORIGIN;
    // send needs a response header of its own while it writes; the pointer compared further down
    // shows that the caller's header is back in place afterwards.
    HEADER* previous = header_new();
    connection->rheader = previous;
    connection->variables["URL"] = "http://example.com/<x>";
    // Fetched with the same variables before sending, so its size and text are what the response
    // must carry after expansion.
    Text expected = get("noaccess");

    ASSERT_EQ(section->send("noaccess", connection, 404), 1);
    Response r = split(received());
    // rfind with position 0 looks at the very start and nowhere else, which makes this a prefix
    // test.
    EXPECT_EQ(r.head.rfind("HTTP/1.1 404 ", 0), 0u) << r.head;
    EXPECT_TRUE(r.has("X-Template: noaccess")) << r.head;
    EXPECT_TRUE(r.has("Cache-Control: no-cache"));
    EXPECT_TRUE(r.has("Content-Type: text/html"));
    EXPECT_TRUE(r.has("Content-Length: " + std::to_string(expected->size)));
    EXPECT_TRUE(r.has("Connection: keep-alive"));
    EXPECT_EQ(r.body, text_of(expected.get()));
    EXPECT_EQ(connection->rheader, previous);

    const LogEntry& log = connection->log_entry;
    EXPECT_EQ(log.cache_code, TCP_MISS);
    EXPECT_EQ(log.peer_code, 1);
    EXPECT_EQ(log.peer, "quorvanel");
    EXPECT_EQ(log.status, 404);
    // The logged size counts the body alone, without the response header.
    EXPECT_EQ(log.size, (int64_t)expected->size);
    EXPECT_EQ(log.mime, "text/html");
}

TEST_F(Templates, SendTinyGifBytesUnexpanded) {
    attach_client();
    ASSERT_EQ(section->send("tinygif", connection, 200), 1);
    Response r = split(received());
    EXPECT_EQ(r.head.rfind("HTTP/1.1 200 ", 0), 0u);
    EXPECT_TRUE(r.has("Content-Type: image/gif"));
    EXPECT_TRUE(r.has("Content-Length: 43"));
    EXPECT_TRUE(r.has("Proxy-Connection: keep-alive"));  // not an origin-form request
    ASSERT_EQ(r.body.size(), 43u);
    EXPECT_EQ(memcmp(r.body.data(), page_tinygif, 43), 0);
}

TEST_F(Templates, SendUsesEntryCodeUnlessItIsMinusOne) {
    TemplateDir dir;
    dir.write("t.txt", "x");
    Entry moved{"blocked", "t.txt"};
    moved.code = 302;
    Entry keep{"nodns", "t.txt"};
    configure(dir.path, {moved, keep});
    attach_client();
    ASSERT_EQ(section->send("blocked", connection, 200), 1);
    Response r = split(received());
    EXPECT_EQ(r.head.rfind("HTTP/1.1 302 ", 0), 0u);
    EXPECT_TRUE(r.has("Content-Type: text/plain"));  // no MIME type configured
    EXPECT_EQ(r.body, "x");
    ASSERT_EQ(section->send("nodns", connection, 403), 1);
    EXPECT_EQ(split(received()).head.rfind("HTTP/1.1 403 ", 0), 0u);
}

TEST_F(Templates, SendHeadRequestGetsHeaderOnly) {
    attach_client();
    connection->flags |= CONN_NO_BODY;
    connection->keepalive = 0;
    ASSERT_EQ(section->send("tinygif", connection, 200), 1);
    std::string raw = received();
    Response r = split(raw);
    // The length still describes the body that a normal request would have got, even though none
    // follows.
    EXPECT_TRUE(r.has("Content-Length: 43"));
    EXPECT_TRUE(r.has("Proxy-Connection: close"));
    EXPECT_EQ(r.body, "");
    // The two extra bytes are the blank line that split leaves out, so nothing was sent after the
    // header.
    EXPECT_EQ(raw.size(), r.head.size() + 2);
}

TEST_F(Templates, SendNothingWhenClientGoneOrTemplateUnknown) {
    attach_client();
    HEADER* previous = header_new();
    connection->rheader = previous;
    connection->flags |= CONN_CLIENT_GONE;
    EXPECT_EQ(section->send("noaccess", connection, 403), 0);
    EXPECT_EQ(connection->log_entry.status, 0);
    // The flag is cleared again so that the next call fails because of the unknown name and not
    // because the client is gone.
    connection->flags &= ~CONN_CLIENT_GONE;
    EXPECT_EQ(section->send("no-such-template", connection, 403), 0);
    EXPECT_EQ(connection->rheader, previous);
    EXPECT_EQ(received(), "");
    connection->client->closed = true;
    EXPECT_EQ(section->send("noaccess", connection, 403), 0);
    delete connection->client;
    // Covers a connection without any client, and keeps TearDown from deleting the same object
    // again.
    connection->client = nullptr;
    EXPECT_EQ(section->send("noaccess", connection, 403), 0);
}

TEST_F(Templates, SendDropsTheUnreadRequestBodyFirst) {
    struct Case {
        bool chunked;
        std::string body;
    } cases[] = {
        {false, "abcde"},
        {true, "3\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: 1\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunked ? "chunked" : "length");
        attach_client();
        connection->header = header_new();
        connection->header->hdr_flags |= HDR_HAS_BODY;
        connection->header->chunked = c.chunked;
        if (!c.chunked) {
            connection->header->hdr_flags |= HDR_HAS_LENGTH;
            connection->header->content_length = c.body.size();
        }
        // The extra word stands for the next request on the same connection. If too little of the
        // body is dropped, the read below gets the rest of it; if too much, part of the word is
        // missing.
        std::string sent = c.body + "NEXT";
        ASSERT_EQ(write(peer, sent.data(), sent.size()), (ssize_t)sent.size());
        ASSERT_EQ(section->send("empty", connection, 200), 1);
        char next[5] = {};
        // Read through the Socket and not from the descriptor, since the Socket may already hold
        // these bytes in its own buffer.
        ASSERT_EQ(connection->client->Read(next, 4, 5), 4);
        EXPECT_STREQ(next, "NEXT");
        EXPECT_TRUE(split(received()).has("Content-Length: 0"));
        // Each round releases what it created, because attach_client and header_new would
        // otherwise overwrite the old pointers. The null and -1 values tell TearDown that nothing
        // is left to release.
        http_header_free(connection->header);
        connection->header = nullptr;
        delete connection->client;
        connection->client = nullptr;
        close(peer);
        peer = -1;
    }
}

TEST(TemplateResponse, HeaderValuesLoseControlCharacters) {
    // With the line end gone, the rest stays part of the same value and cannot begin a header line
    // of its own.
    EXPECT_EQ(template_header_value("a\r\nX-Evil: 1"), "aX-Evil: 1");
    EXPECT_EQ(template_header_value(nullptr), "");
}

// ---- configuration -----------------------------------------------------------

TEST_F(Templates, SampleConfigurationLoads) {
    TiXmlDocument doc;
    ASSERT_TRUE(doc.LoadFile(source_path("/conf/quorvanel.xml").c_str())) << doc.ErrorDesc();
    ASSERT_EQ(section->load(&doc, 1), 1);
    // Asserted before the first rule is used. The values below mirror the sample file, so a change
    // to its template entry has to be made here too.
    ASSERT_EQ(section->templates.size(), 1u);
    const Template& rule = section->templates[0];
    EXPECT_EQ(rule.enabled, 0);
    EXPECT_EQ(rule.name, "blocked");
    EXPECT_EQ(rule.type, TEMPLATE_FILE);
    EXPECT_EQ(rule.code, -1);
    EXPECT_EQ(rule.parse, 1);
    EXPECT_TRUE(rule.profiles.has("staff"));
    EXPECT_EQ(section->directory, "/opt/quorvanel/templates");
}

TEST_F(Templates, ProgramTypeLoadsFromItsOptionName) {
    // The command is not run here; loading just has to turn the option name into the matching
    // type.
    configure("", {{"blocked", "/bin/true", "program"}});
    ASSERT_EQ(section->templates.size(), 1u);
    EXPECT_EQ(section->templates[0].type, TEMPLATE_PROGRAM);
}

}  // namespace
