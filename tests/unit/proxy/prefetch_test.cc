// Prefetching: links resolved against their page, the rules that follow a
// tag, the queue's admission and its refusals, links collected from an HTML
// page as it streams, and one fetch for the client that queued it, shown in
// the worker's thread slot and refused when that client may not have it.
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

namespace {

using UrlPtr = std::unique_ptr<URL, decltype(&url_free)>;

// A text that does not parse gives a null pointer, for which url_free is not called.
UrlPtr url(const std::string& text) { return UrlPtr(url_parse(text.c_str()), url_free); }

// Turns a URL into text for comparison and maps null to (none), so a failed parse can be written
// as an expected value in a table. The text from url_create belongs to the caller, so it is copied
// and then freed.
std::string text_of(const URL* u) {
    if (!u) return "(none)";
    char* text = url_create(u);
    std::string out = text ? text : "";
    free(text);
    return out;
}

// Builds one rule with every field present. A default is added only if its opening tag does not
// occur in more: passing <max_depth>1</max_depth> leaves the other four defaults in place. The
// search is for the plain text, so an override has to be written without attributes or a
// self-closing slash. Values go in unescaped.
std::string rule_xml(const std::string& tag, const std::string& attribute, const std::string& more = "") {
    std::string fields = "<comment>r</comment><tag>" + tag + "</tag><attribute>" + attribute + "</attribute>";
    const std::pair<const char*, const char*> defaults[] = {
        {"enabled", "1"}, {"profiles", ""}, {"url_pattern", ""}, {"size_cap", "0"}, {"max_depth", "0"}};
    for (const auto& field : defaults)
        if (more.find(std::string("<") + field.first + ">") == std::string::npos)
            fields += std::string("<") + field.first + ">" + field.second + "</" + field.first + ">";
    return "<rule>" + fields + more + "</rule>";
}

// Gives each test its own section and makes it the one the global points to, so code that goes
// through prefetch_section sees the test's queue and rules.
class Prefetching : public ::testing::Test {
protected:
    std::unique_ptr<PrefetchSection> section;
    // The section that was current before the test, put back in TearDown.
    PrefetchSection* saved = nullptr;

    void SetUp() override {
        shipped_description();
        section = std::make_unique<PrefetchSection>();
        saved = prefetch_section;
        prefetch_section = section.get();
    }
    // The global is restored before the section is destroyed, so it does not point at a dead
    // object in between.
    void TearDown() override {
        prefetch_section = saved;
        section.reset();
        sectionxml = nullptr;
    }
    // Loads a complete prefetch element into the section. It asks for zero threads, so the tests
    // themselves decide when a node leaves the queue. The assertion is fatal only to this helper:
    // after a failed load the calling test still goes on.
    void configure(const std::string& rules, int queuesize = 100, int hostlimit = 0, int enabled = 1) {
        auto config = document_from("<quorvanel><prefetch><enabled>" + std::to_string(enabled) +
                                    "</enabled><threads>0</threads><queuesize>" + std::to_string(queuesize) +
                                    "</queuesize><hostlimit>" + std::to_string(hostlimit) + "</hostlimit>" + rules +
                                    "</prefetch></quorvanel>");
        ASSERT_EQ(section->load(config.get(), 1), 1);
    }
    // Lists the queue from head to tail without changing it, so it can be called between other
    // steps.
    std::vector<std::string> queued() {
        std::vector<std::string> out;
        for (PREFETCH_QUEUE* node = section->queue; node; node = node->next) out.push_back(text_of(node->url));
        return out;
    }
    // Queues a link without headers, with cap -1 and an empty requester. The parsed URL is handed
    // over to queue_add; nothing here frees it, whether the link is admitted or refused.
    void add(const std::string& text, int depth = 1) {
        section->queue_add(url_parse(text.c_str()), nullptr, -1, depth, PrefetchRequester());
    }
};

}  // namespace

// Covers the forms a link can take: relative to the directory, relative to the root, with a
// fragment, and absolute. For a path that ends in a slash, such as /dir/, the whole path is the
// directory, so e.gif lands in /dir/. The page's port 8080 carries over to relative links, while
// an absolute link without a port gets 80.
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
    PrefetchPage page;
    page.scheme = "http";
    page.host = "page.example";
    page.port = 8080;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        page.path = c.page_path;
        UrlPtr resolved(prefetch_link_resolve(c.value, page), url_free);
        // For the link http: the pointer is null, and text_of makes that comparable with the
        // table.
        EXPECT_EQ(text_of(resolved.get()), c.expected);
    }
}

// Each row changes one condition against a queue of two entries, both for a.example, so the
// expected refusal has one cause.
TEST(PrefetchLinks, AdmissionRefusesFullCachedDuplicateAndHostLimit) {
    UrlPtr a1 = url("http://a.example/1"), a2 = url("http://A.example/2"), b1 = url("http://b.example/1");
    // Built from the tail up, since first needs the address of second. The URLs stay owned by the
    // pointers declared before the nodes.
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
        // The queue is full once count reaches queue_size, as in the row with 2 and 2. For the
        // host limit, the entries of the candidate's host are counted first: two are queued, so 2
        // refuses and 3 leaves room. A limit of 0 switches the check off.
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
        // The cache answer is passed as a function, not as a value, so prefetch_admission can
        // decide when to ask for it.
        EXPECT_EQ(prefetch_admission(&first, c.count, c.queue_size, c.host_limit, candidate.get(),
                                     c.cached ? std::function<bool()>(always) : std::function<bool()>(never)),
                  c.expected);
    }
    (void)b1;
}

TEST(PrefetchLinks, EndpointsOfTheProxyItself) {
    // An empty address stands for a listener on all addresses; the second one answers on a single
    // address, so loopback on port 8080 does not reach it.
    std::vector<PrefetchListener> listeners = {{"", 3128}, {"192.0.2.5", 8080}};
    const struct {
        const char* ip;
        int port;
        const char* local_ip;
        bool own;
    } cases[] = {
        {"127.0.0.1", 3128, "127.0.0.1", true},
        {"127.0.0.2", 3128, "127.0.0.1", true},        // any loopback address reaches a listener on all
        {"198.51.100.9", 3128, "198.51.100.9", true},  // one of our own addresses
        {"198.51.100.9", 3128, "10.0.0.1", false},     // another machine with the same port
        {"127.0.0.1", 3129, "127.0.0.1", false},       // another port
        {"192.0.2.5", 8080, "192.0.2.5", true},
        {"127.0.0.1", 8080, "127.0.0.1", false},  // that listener is bound to one address
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + ":" + std::to_string(c.port));
        EXPECT_EQ(prefetch_endpoint_is_own(c.ip, c.port, c.local_ip, listeners), c.own);
    }
}

// Rule 1 keeps the default max_depth of 0 and is followed at depth 5, so 0 means no limit. Rule 0
// has a limit of 1 and stops at depth 1.
TEST_F(Prefetching, RulesFollowTheirTagAtTheirDepthForTheirProfiles) {
    configure(rule_xml("img", "src", "<max_depth>1</max_depth>") + rule_xml("a", "href", "<profiles>staff</profiles>") +
              rule_xml("link", "href", "<enabled>0</enabled>") + rule_xml("", "src") + rule_xml("script", ""));
    // Fatal, since the table addresses the rules by index in the order they were configured.
    ASSERT_EQ(section->rules.size(), 5u);
    StringList staff("staff", ','), none;
    const struct {
        // A pointer, so several rows can share the two lists above.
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

// A link that fails the pattern and a link that cannot be parsed are treated differently: the
// first moves on to the next attribute, the second gives up on the tag for this rule.
TEST_F(Prefetching, PatternSkipsLinksAndAnUnparsableLinkEndsTheRule) {
    // After C++ unescaping the pattern reads \.PNG$, a literal dot and the end of the link.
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
    EXPECT_EQ(text_of(picked.get()), "http://h.example:80/b.png");
    htmlstream_tag_free(tag);
    // The same variable is used for the second tag, so the first one has to be freed before this.
    tag = htmlstream_tag_parse(ending, unsigned(strlen(ending)));
    // Frees the URL of the first pick; the null result shows that c.png, which matches the
    // pattern, was not reached.
    picked.reset(prefetch_link_pick(section->rules[0], tag, page));
    EXPECT_EQ(picked, nullptr);
    htmlstream_tag_free(tag);
}

// The order of the calls sets up each refusal. After three links for a.example and one for
// b.example the queue holds three, so the duplicate meets a queue with room, c.example takes the
// last place and d.example finds it full.
TEST_F(Prefetching, QueueRefusesOverItsLimitsAndDuplicatesSilently) {
    configure("", 4, 2);
    LogCapture log;
    add("http://a.example/1");
    add("http://a.example/2");
    add("http://a.example/3");  // the host's third
    EXPECT_TRUE(
        log.has("max hostlimit: 2 cannot add this request into prefetch queue, consider increasing the hostlimit"));
    add("http://b.example/1");
    // Drops the host limit message, so that the empty log below speaks for the duplicate alone.
    log.clear();
    // This host already has its two entries, so the silence also shows that a duplicate is
    // recognised before the host limit is applied.
    add("http://a.example/1");  // queued already
    EXPECT_EQ(log.all(), "");
    add("http://c.example/1");
    add("http://d.example/1");  // the queue holds 4
    EXPECT_TRUE(
        log.has("max quesize: 4 cannot add this request into prefetch queue, consider increasing the queuesize"));
    EXPECT_EQ(queued(), (std::vector<std::string>{"http://a.example:80/1", "http://a.example:80/2",
                                                  "http://b.example:80/1", "http://c.example:80/1"}));
    // The count is kept apart from the list, so it is checked separately, both here and after the
    // take.
    EXPECT_EQ(section->queue_count, 4);
    // Hands the node over to the caller, who reads it and then frees it.
    PREFETCH_QUEUE* node = section->queue_take();  // first in, first out
    EXPECT_EQ(text_of(node->url), "http://a.example:80/1");
    EXPECT_EQ(section->queue_count, 3);
    prefetch_queue_free(node);
}

// Follows links from the response header to the queue: setup_callbacks attaches a parser to the
// connection, Add feeds it the page, and the links that the rules pick land in the section's queue
// with the client's details.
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
        // Loaded again for each row because enabled differs. The values 100 and 0 keep the queue
        // size and host limit from interfering.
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
        // Plain pointers into the HeaderPtr objects, which remain the owners until the end of the
        // row.
        page->header = request.get();
        page->rheader = response.get();

        section->setup_callbacks(page);
        ASSERT_EQ(page->htmlstream != nullptr, c.collected);
        if (page->htmlstream) {
            const char* html =
                "<html><link rel=\"stylesheet\" href=\"s.css\"><p><img alt=\"x\" src=\"/b.gif\"><IMG SRC=\"c.gif\"></p>";
            // The page goes in as one piece, then an Add without data follows before the results
            // are read.
            page->htmlstream->Add(html, unsigned(strlen(html)));
            page->htmlstream->Add(nullptr, 0);
            // Fatal, because the lines below follow the list through its first two nodes.
            ASSERT_EQ(queued(),
                      (std::vector<std::string>{"http://page.example:8080/dir/s.css", "http://page.example:8080/b.gif",
                                                "http://page.example:8080/dir/c.gif"}));
            PREFETCH_QUEUE* sheet = section->queue;
            // The page has depth 2, and what it links to is one level further.
            EXPECT_EQ(sheet->depth, 3);
            EXPECT_EQ(sheet->cap, 1000);
            // The size_cap of 0 in the img rule turns into -1 here, while the 1000 of the link
            // rule is kept as it is.
            EXPECT_EQ(sheet->next->cap, -1);
            EXPECT_EQ(sheet->headers, nullptr);
            // The details are kept in the node itself, so that the later fetch can be judged by
            // the rules for this client.
            EXPECT_EQ(sheet->requester.client_ip, "192.0.2.7");
            EXPECT_EQ(sheet->requester.listen_port, 3128);
            EXPECT_TRUE(sheet->requester.profiles.has("pupils"));
            while (PREFETCH_QUEUE* node = section->queue) {
                section->queue = node->next;
                prefetch_queue_free(node);
            }
            // The loop above bypasses queue_take and so leaves the count at 3; without this reset
            // the next row would begin with a wrong count.
            section->queue_count = 0;
        }
        delete page->htmlstream;
        page->htmlstream = nullptr;
        // The connection must let go of the borrowed headers before it is freed, since the
        // HeaderPtr objects free them at the end of the row.
        page->header = page->rheader = nullptr;
        connection_free(page);
    }
}

namespace {

// One fetch on the test's own thread, which holds slot 0 of the table, to a
// scripted server, with an access section that admits or refuses.
class PrefetchFetch : public Prefetching {
protected:
    // Belongs to the test and is reached through the global while it runs, so TearDown has to
    // detach it before the fixture is destroyed.
    ServerPool pool;
    ServerPool* saved_pool = nullptr;
    std::unique_ptr<AccessSection> access;

    // The base class goes first, since the fetch needs the prefetch section too. Everything after
    // it is global state that protocol_prefetch relies on: the DNS cache, statistics, server pool,
    // thread table and access section.
    void SetUp() override {
        Prefetching::SetUp();
        // Writing to a socket the peer has closed raises SIGPIPE, which would end the whole test
        // program; ignored, it becomes an ordinary write error.
        signal(SIGPIPE, SIG_IGN);
        global_create();
        // Made once and then kept, so later tests in the same program reuse it.
        if (!global->dnscache) global->dnscache = hash_create(8111);
        globalstats_init();
        saved_pool = global->serverpool;
        global->serverpool = &pool;
        threads_init();
        access = std::make_unique<AccessSection>();
        access_section = access.get();
    }
    // Undoes SetUp with the base class last. The access pointer is cleared before its section is
    // destroyed, and the pool is cleaned while the global still points to it.
    void TearDown() override {
        access_section = nullptr;
        access.reset();
        processors.Remove(access_auth);
        threads_release();
        pool.Clean(1);
        global->serverpool = saved_pool;
        Prefetching::TearDown();
    }
    // Puts the given elements into an access section and loads it. It can be called more than once
    // in a test, as the refusal test does for each row.
    void access_policy(const std::string& text) {
        auto config = document_from("<quorvanel><access>" + text + "<ntlm>false</ntlm></access></quorvanel>");
        ASSERT_EQ(access->load(config.get(), 1), 1);
    }
    PREFETCH_QUEUE* node_for(const std::string& text) {
        auto* node = new PREFETCH_QUEUE;
        node->url = url_parse(text.c_str());
        node->depth = 1;
        node->requester.client_ip = "10.0.0.7";
        node->requester.interface_ip = "127.0.0.1";
        node->requester.listen_port = 3128;
        return node;
    }
};

}  // namespace

// The slot can only be observed during the fetch, so the peer looks at it from its own side: when
// the request has arrived and no answer has been sent, the fetch must still be in progress.
TEST_F(PrefetchFetch, TheSlotShowsPrefetchWhileTheFetchRuns) {
    access_policy("<policy>0</policy>");  // the default rule admits anyone
    std::string received;
    // Starts at a value the test does not expect, so a peer that was not reached makes the test
    // fail.
    int state_seen = -1;
    std::string method_seen, ip_seen;
    FakePeer peer({[&](int fd) {
        received = FakePeer::read_header(fd);
        // The slot is read from the peer's side of the connection, so the table lock is needed.
        // The texts are copied while it is held, because the slot drops its pointers when the
        // fetch ends.
        pthread_mutex_lock(&threadlistlock);
        state_seen = threads[0].state;
        method_seen = threads[0].method ? threads[0].method : "";
        ip_seen = threads[0].ip ? threads[0].ip : "";
        pthread_mutex_unlock(&threadlistlock);
        // The body png is exactly the three bytes that Content-Length announces.
        FakePeer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 3\r\n\r\npng");
        FakePeer::wait_close(fd);
    }});
    std::string target = "http://127.0.0.1:" + std::to_string(peer.port) + "/img.png";
    PREFETCH_QUEUE* node = node_for(target);
    EXPECT_EQ(protocol_prefetch(node), 1);
    prefetch_queue_free(node);
    // The variables filled in by the peer may be read only after this; the join makes its writes
    // visible here.
    peer.join();
    EXPECT_EQ(state_seen, THREAD_PREFETCH);
    EXPECT_EQ(method_seen, "PREFETCH");
    EXPECT_EQ(ip_seen, "0.0.0.0");
    // Searching backwards from position 0 can match only there, so this tests that the request
    // starts with the line.
    EXPECT_EQ(received.rfind("GET /img.png HTTP/1.1\r\n", 0), 0u) << received;
    EXPECT_EQ(FakePeer::line_value(received, "User-Agent"),
              "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)");
    // The node carries no headers, so the fetch names its own URL as the referrer.
    EXPECT_EQ(FakePeer::line_value(received, "Referer"), "http://127.0.0.1:" + std::to_string(peer.port) + "/img.png");
    // Waiting again, the fetch's URL gone from the slot.
    pthread_mutex_lock(&threadlistlock);
    EXPECT_EQ(threads[0].state, THREAD_STARTING);
    EXPECT_EQ(threads[0].url, nullptr);
    EXPECT_EQ(threads[0].method, nullptr);
    pthread_mutex_unlock(&threadlistlock);
}

// Two ways to be refused: no rule matches the client, or a rule matches but its permissions do not
// include the proxy. The log reason tells them apart.
TEST_F(PrefetchFetch, AClientTheAccessRulesRefuseGetsNothingFetched) {
    const struct {
        const char* what;
        const char* access;
        const char* reason;
    } cases[] = {
        {"no rule admits the client", "<policy>1</policy>", "access rules"},
        {"its rule grants only the web interface",
         "<policy>1</policy><allow><enabled>true</enabled><log>false</log><client_ranges>10.0.0.7</client_ranges>"
         "<permissions>1</permissions></allow>",
         "no proxy permission"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        access_policy(c.access);
        LogCapture log;
        // An empty script gives a real port to aim at without any exchange being expected.
        FakePeer peer({});
        std::string target = "http://127.0.0.1:" + std::to_string(peer.port) + "/secret.png";
        PREFETCH_QUEUE* node = node_for(target);
        // A refusal returns 1, the same as a completed fetch, so the result alone proves nothing
        // and the log lines below have to decide.
        EXPECT_EQ(protocol_prefetch(node), 1);
        prefetch_queue_free(node);
        EXPECT_TRUE(log.has("[IP:10.0.0.7] prefetch of " + target + " refused: " + c.reason)) << log.all();
        EXPECT_FALSE(log.has("GET " + target)) << log.all();  // the exchange never started
    }
    pthread_mutex_lock(&threadlistlock);
    // A refused fetch must leave the slot waiting as well.
    EXPECT_EQ(threads[0].state, THREAD_STARTING);
    pthread_mutex_unlock(&threadlistlock);
}

// Fills a real cache with one object and then asks for the same URL. No peer is set up, because
// the fetch must end before any connection.
TEST_F(PrefetchFetch, AUrlCachedAlreadyFreesTheSlotAtOnce) {
    access_policy("<policy>0</policy>");
    CacheSection cache;
    // Puts the global back when the test ends, also when a fatal assertion leaves it early. It is
    // declared after cache and so is destroyed before it, which means the global no longer points
    // to the cache when that goes away.
    struct Restore {
        // Read when restore is created, so that has to happen before the global is changed.
        CacheSection* saved = cache_section;
        ~Restore() { cache_section = saved; }
    } restore;
    cache_section = &cache;
    auto config = document_from(
        "<quorvanel><cache><enabled>1</enabled><violations>0</violations><memorysize>16M</memorysize>"
        "<memoryextra>1M</memoryextra><minsize>0</minsize><maxsize>0</maxsize><prefetchwindow>60</prefetchwindow>"
        "<icpport>0</icpport><icptimeout>2</icptimeout><storeselection>0</storeselection>"
        "<journallimit>0</journallimit><cleaninterval>0</cleaninterval><refresh><enabled>1</enabled><comment/>"
        "<profiles/><cache>1</cache><minmod>0</minmod><maxage>3600</maxage><defaultage>3600</defaultage>"
        "<lmfactor>10</lmfactor></refresh></cache></quorvanel>");
    ASSERT_EQ(cache.load(config.get(), 1), 1);
    // Written with its port, because the cache key has to equal the normalised text the prefetch
    // looks up.
    const std::string target = "http://cached.example:80/a.png";
    StringList none;
    CACHEMAP* object =
        cache.open_for(&none, true, target.c_str(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", CACHE_WRITING);
    ASSERT_NE(object, nullptr);
    // Two bytes, as the stored header's Content-Length says.
    ASSERT_EQ(cache.add(object, "ok", 2), 0);
    cache.cache_close(object, true);
    // Checks the starting point: if the object were not stored, the test would go on to try a
    // fetch.
    ASSERT_TRUE(cache.exists(target.c_str()));

    PREFETCH_QUEUE* node = node_for(target);
    // The value 0 marks a link that needed no fetch, unlike the 1 returned after a fetch or a
    // refusal.
    EXPECT_EQ(protocol_prefetch(node), 0);
    prefetch_queue_free(node);
    pthread_mutex_lock(&threadlistlock);
    EXPECT_EQ(threads[0].state, THREAD_STARTING);
    // The early return has to clear the slot just as the full path does, or the table would go on
    // showing a URL nobody is fetching.
    EXPECT_EQ(threads[0].url, nullptr);
    pthread_mutex_unlock(&threadlistlock);
}
