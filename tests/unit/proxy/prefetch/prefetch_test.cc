// Prefetching: links resolved against their page, the rules that follow a
// tag, the queue's admission and its refusals, and links collected from an
// HTML page as it streams.
#include "prefetch_fixture.h"
#include "prefetch.h"
#include "access.h"
#include "access_section.h"
#include "cache.h"
#include "connection.h"
#include "fake_peer.h"
#include "global.h"
#include "hash.h"
#include "header.h"
#include "hstream.h"
#include "log_capture.h"
#include "prefetch_links.h"
#include "processors.h"
#include "serverpool.h"
#include "shipped_description.h"
#include "stats.h"
#include "threads.h"
#include "url.h"
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>


TEST(PrefetchLinks, LinksResolveAgainstTheirPage) {
    const struct {
        const char* value;
        const char* page_path;
        const char* expected;
    } cases[] = {
        {"b.gif", "/dir/page.html?x=1", "http://page.example:8080/dir/b.gif"},
        {"/img/a.png", "/dir/page.html", "http://page.example:8080/img/a.png"},
        {"c.gif", "/a/b?next=/x/y", "http://page.example:8080/a/c.gif"},  // a slash in the query is no directory
        {"d.gif", "/", "http://page.example:8080/d.gif"},
        {"e.gif#top", "/dir/", "http://page.example:8080/dir/e.gif"},
        {"http://other.example/s.css", "/dir/page.html", "http://other.example:80/s.css"},
        {"http:", "/dir/page.html", "(none)"},  // absolute, but no URL
    };
    // Shared by the rows; only the path changes from one to the next.
    PrefetchPage page;
    page.scheme = "http";
    page.host = "page.example";
    page.port = 8080;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        page.path = c.page_path;
        // Takes ownership of the resolved URL. A link that yields no URL gives null, which text_of
        // turns into (none).
        UrlPtr resolved(prefetch_link_resolve(c.value, page), url_free);
        EXPECT_EQ(text_of(resolved.get()), c.expected);
    }
}

// Calls the admission decision directly on a list linked by hand, so no section or configuration
// is involved.
TEST(PrefetchLinks, AdmissionRefusesFullCachedDuplicateAndHostLimit) {
    UrlPtr a1 = url("http://a.example/1"), a2 = url("http://A.example/2"), b1 = url("http://b.example/1");
    // The nodes live on the stack and borrow their URLs from the pointers above, so they must not
    // go to prefetch_queue_free.
    PREFETCH_QUEUE second;
    second.url = a2.get();
    PREFETCH_QUEUE first;
    first.url = a1.get();
    first.next = &second;
    auto never = [] { return false; };
    auto always = [] { return true; };
    const struct {
        const char* what;
        const char* candidate;
        // The count is passed in rather than taken from the list; 2 matches the two nodes. A host
        // limit of 0 means no limit, or the first row would be refused. With two entries for
        // a.example, a limit of 2 refuses one more and a limit of 3 admits it.
        int count, queue_size, host_limit;
        bool cached;
        PrefetchAdmission expected;
    } cases[] = {
        {"room and a new host", "http://b.example/1", 2, 10, 0, false, PrefetchAdmission::ADMIT},
        {"queue full", "http://b.example/1", 2, 2, 0, false, PrefetchAdmission::FULL},
        {"cached already", "http://b.example/1", 2, 10, 0, true, PrefetchAdmission::CACHED},
        {"queued already", "http://a.example/2", 2, 10, 0, false, PrefetchAdmission::DUPLICATE},
        {"third of its host", "http://a.example/3", 2, 10, 2, false, PrefetchAdmission::HOST_LIMIT},
        {"other host under the limit", "http://b.example/2", 2, 10, 2, false, PrefetchAdmission::ADMIT},
        {"second of its host", "http://a.example/3", 2, 10, 3, false, PrefetchAdmission::ADMIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UrlPtr candidate = url(c.candidate);
        // The two lambdas have different types, so each is converted to std::function to give the
        // conditional a common type.
        EXPECT_EQ(prefetch_admission(&first, c.count, c.queue_size, c.host_limit, candidate.get(),
                                     c.cached ? std::function<bool()>(always) : std::function<bool()>(never)),
                  c.expected);
    }
    (void)b1;
}

// A rule with max_depth 1 follows links at depth 0 but not at depth 1, so the depth has to be
// below the limit. Tag names match without regard to case, and a rule that names a profile applies
// to clients who have it.
TEST_F(Prefetching, RulesFollowTheirTagAtTheirDepthForTheirProfiles) {
    configure(rule_xml("img", "src", "<max_depth>1</max_depth>") + rule_xml("a", "href", "<profiles>staff</profiles>") +
              rule_xml("link", "href", "<enabled>0</enabled>") + rule_xml("", "src") + rule_xml("script", ""));
    // Rules that can never match, with an empty tag or attribute or switched off, are still
    // loaded. The rows below index the rules by their place in the configuration, so the count
    // must hold first.
    ASSERT_EQ(section->rules.size(), 5u);
    StringList staff("staff", ','), none;
    const struct {
        size_t rule;
        const StringList* profiles;
        const char* tag;
        int depth;
        bool follows;
    } cases[] = {
        {0, &none, "img", 0, true},   {0, &none, "IMG", 0, true}, {0, &none, "img", 1, false},
        {0, &none, "a", 0, false},    {1, &staff, "a", 5, true},  {1, &none, "a", 0, false},
        {2, &none, "link", 0, false}, {3, &none, "", 0, false},   {4, &none, "script", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rule) + " " + c.tag + " " + std::to_string(c.depth));
        EXPECT_EQ(prefetch_rule_follows(section->rules[c.rule], *c.profiles, c.tag, c.depth), c.follows);
    }
}

// Both tags repeat the src attribute, so a single tag offers the rule two links to choose from.
TEST_F(Prefetching, PatternSkipsLinksAndAnUnparsableLinkEndsTheRule) {
    // The pattern is in capitals while the link ends in .png, so the match has to ignore case.
    configure(rule_xml("img", "src", "<url_pattern>\\.PNG$</url_pattern>"));
    PrefetchPage page;
    page.scheme = "http";
    page.host = "h.example";
    page.port = 80;
    page.path = "/";
    const char* skipping = "<img src=\"a.gif\" src=\"b.png\">";
    const char* ending = "<img src=\"http:\" src=\"c.png\">";
    htmlstream_tag* tag = htmlstream_tag_parse(skipping, unsigned(strlen(skipping)));
    UrlPtr picked(prefetch_link_pick(section->rules[0], tag, page), url_free);
    // The first link, a.gif, fails the pattern and is passed over; the second is taken.
    EXPECT_EQ(text_of(picked.get()), "http://h.example:80/b.png");
    htmlstream_tag_free(tag);
    tag = htmlstream_tag_parse(ending, unsigned(strlen(ending)));
    // Here c.png would match, but http: comes first and does not parse, which ends the search. The
    // link is therefore resolved before the pattern is tried; the other way round, http: would be
    // skipped just like a.gif and c.png picked.
    picked.reset(prefetch_link_pick(section->rules[0], tag, page));
    EXPECT_EQ(picked, nullptr);
    htmlstream_tag_free(tag);
}

TEST_F(Prefetching, QueueRefusesOverItsLimitsAndDuplicatesSilently) {
    // The queue holds four entries, with at most two for one host.
    configure("", 4, 2);
    LogCapture log;
    add("http://a.example/1");
    add("http://a.example/2");
    add("http://a.example/3");  // the host's third
    EXPECT_TRUE(
        log.has("max hostlimit: 2 cannot add this request into prefetch queue, consider increasing the hostlimit"));
    // Limits are counted by host, so b.example still has room when a.example has none.
    add("http://b.example/1");
    log.clear();
    // The host a.example is already at its limit of 2, yet nothing is logged, so the duplicate
    // check has to come before the host limit.
    add("http://a.example/1");  // queued already
    EXPECT_EQ(log.all(), "");
    add("http://c.example/1");
    add("http://d.example/1");  // the queue holds 4
    EXPECT_TRUE(
        log.has("max quesize: 4 cannot add this request into prefetch queue, consider increasing the queuesize"));
    // Order of arrival is kept, and the three refused calls left no trace.
    EXPECT_EQ(queued(), (std::vector<std::string>{"http://a.example:80/1", "http://a.example:80/2",
                                                  "http://b.example:80/1", "http://c.example:80/1"}));
    EXPECT_EQ(section->queue_count, 4);
    // The node leaves the list and the count drops with it; from here the caller owns it and has
    // to free it.
    PREFETCH_QUEUE* node = section->queue_take();  // first in, first out
    EXPECT_EQ(text_of(node->url), "http://a.example:80/1");
    EXPECT_EQ(section->queue_count, 3);
    prefetch_queue_free(node);
}

// Each row builds a connection as it stands when a response header is in, then checks whether a
// parser was attached. The content type is matched without regard to case and with its parameters
// ignored.
TEST_F(Prefetching, LinksOfAnHtmlPageAreQueuedForItsClient) {
    configure(rule_xml("img", "src") + rule_xml("link", "href", "<size_cap>1000</size_cap>"));
    const struct {
        const char* what;
        const char* content_type;
        uint32_t flags;
        int enabled;
        bool collected;
    } cases[] = {
        {"html", "text/html; charset=utf-8", 0, 1, true}, {"html in capitals", "TEXT/HTML", 0, 1, true},
        {"not html", "text/plain", 0, 1, false},          {"over TLS", "text/html", CONN_TLS_SERVER, 1, false},
        {"switched off", "text/html", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        configure(rule_xml("img", "src") + rule_xml("link", "href", "<size_cap>1000</size_cap>"), 100, 0, c.enabled);
        CONNECTION_T* page = connection_new();
        page->client_ip = strdup("192.0.2.7");
        page->interface_ip = strdup("127.0.0.1");
        page->listen_port = 3128;
        page->flags = c.flags;
        page->prefetch_depth = 2;
        page->profiles.push_back("pupils");
        HeaderPtr request(header_new());
        header_text_set(&request->scheme, "http");
        header_text_set(&request->host, "page.example");
        request->port = 8080;
        header_text_set(&request->path, "/dir/page.html?x=1");
        HeaderPtr response(header_new());
        header_text_set(&response->content_type, c.content_type);
        // The connection only borrows both headers; the HeaderPtr objects keep ownership.
        page->header = request.get();
        page->rheader = response.get();

        section->setup_callbacks(page);
        // The stream exists exactly when links are to be collected, so its presence is the result
        // being tested.
        ASSERT_EQ(page->htmlstream != nullptr, c.collected);
        if (page->htmlstream) {
            const char* html =
                "<html><link rel=\"stylesheet\" href=\"s.css\"><p><img alt=\"x\" src=\"/b.gif\"><IMG SRC=\"c.gif\"></p>";
            page->htmlstream->Add(html, unsigned(strlen(html)));
            // A call without data follows the last piece of the page, and the queue is read after
            // it.
            page->htmlstream->Add(nullptr, 0);
            // The queue follows the order of the document, not of the rules: the stylesheet comes
            // first although the img rule is configured first.
            ASSERT_EQ(queued(),
                      (std::vector<std::string>{"http://page.example:8080/dir/s.css", "http://page.example:8080/b.gif",
                                                "http://page.example:8080/dir/c.gif"}));
            PREFETCH_QUEUE* sheet = section->queue;
            // One deeper than the page, whose own depth is 2.
            EXPECT_EQ(sheet->depth, 3);
            EXPECT_EQ(sheet->cap, 1000);
            // The img rule sets no size cap, which the queue holds as -1.
            EXPECT_EQ(sheet->next->cap, -1);
            EXPECT_EQ(sheet->headers, nullptr);
            EXPECT_EQ(sheet->requester.client_ip, "192.0.2.7");
            EXPECT_EQ(sheet->requester.listen_port, 3128);
            EXPECT_TRUE(sheet->requester.profiles.has("pupils"));
            // Empties the list by hand instead of through queue_take, so the count has to be reset
            // as well, or the next row would start with three entries on the books.
            while (PREFETCH_QUEUE* node = section->queue) {
                section->queue = node->next;
                prefetch_queue_free(node);
            }
            section->queue_count = 0;
        }
        delete page->htmlstream;
        page->htmlstream = nullptr;
        // Cleared before connection_free, so that it cannot reach headers the HeaderPtr objects
        // will free themselves.
        page->header = page->rheader = nullptr;
        connection_free(page);
    }
}
