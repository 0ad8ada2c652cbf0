// One prefetch fetch for the client that queued it, shown in the worker's
// thread slot and refused when that client may not have it.
#include "prefetch_fetch.h"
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


namespace {

// One fetch on the test's own thread, which holds slot 0 of the table, to a
// scripted server, with an access section that admits or refuses.
class PrefetchFetch : public Prefetching {
protected:
    // Takes the place of the global server pool while a test runs; saved_pool keeps the pointer
    // that TearDown puts back.
    ServerPool pool;
    ServerPool* saved_pool = nullptr;
    std::unique_ptr<AccessSection> access;

    void SetUp() override {
        Prefetching::SetUp();
        // Writing to a socket whose other end has closed raises SIGPIPE, which by default ends the
        // process. Ignored, the write fails with an error the fetch can handle.
        signal(SIGPIPE, SIG_IGN);
        global_create();
        // A table that already exists is kept; a second one would orphan its entries.
        if (!global->dnscache) global->dnscache = hash_create(8111);
        globalstats_init();
        saved_pool = global->serverpool;
        global->serverpool = &pool;
        threads_init();
        access = std::make_unique<AccessSection>();
        access_section = access.get();
    }
    void TearDown() override {
        // The global pointer is cleared before the section it points to is destroyed, so nothing
        // can reach a dead section through it.
        access_section = nullptr;
        access.reset();
        processors.Remove(access_auth);
        threads_release();
        // Emptied while it is still the global pool; the saved pointer goes back afterwards, and
        // the member dies with the fixture.
        pool.Clean(1);
        global->serverpool = saved_pool;
        Prefetching::TearDown();
    }
    // Wraps the policy elements in a whole document and loads it into the section that
    // access_section points to. The ASSERT returns from this helper alone, so a failed load is
    // recorded but the test body goes on.
    void access_policy(const std::string& text) {
        auto config = document_from("<quorvanel><access>" + text + "<ntlm>false</ntlm></access></quorvanel>");
        ASSERT_EQ(access->load(config.get(), 1), 1);
    }
    // Builds the queue entry by hand, with the requester's address that the refusal cases match in
    // their rule and log line. The caller frees it with prefetch_queue_free, since
    // protocol_prefetch leaves it alive.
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

TEST_F(PrefetchFetch, TheSlotShowsPrefetchWhileTheFetchRuns) {
    access_policy("<policy>0</policy>");  // the default rule admits anyone
    std::string received;
    int state_seen = -1;
    std::string method_seen, ip_seen;
    // The script looks at the slot after it has the request and before it answers, so the fetch is
    // still waiting for its response and the slot shows its state in mid-fetch.
    FakePeer peer({[&](int fd) {
        received = FakePeer::read_header(fd);
        pthread_mutex_lock(&threadlistlock);
        // Text is copied under the lock, because the slot's method is null again once the fetch is
        // over.
        state_seen = threads[0].state;
        method_seen = threads[0].method ? threads[0].method : "";
        ip_seen = threads[0].ip ? threads[0].ip : "";
        pthread_mutex_unlock(&threadlistlock);
        FakePeer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 3\r\n\r\npng");
        FakePeer::wait_close(fd);
    }});
    std::string target = "http://127.0.0.1:" + std::to_string(peer.port) + "/img.png";
    PREFETCH_QUEUE* node = node_for(target);
    EXPECT_EQ(protocol_prefetch(node), 1);
    prefetch_queue_free(node);
    // The script writes the captured locals from the peer's side, so they are compared after the
    // join.
    peer.join();
    EXPECT_EQ(state_seen, THREAD_PREFETCH);
    EXPECT_EQ(method_seen, "PREFETCH");
    EXPECT_EQ(ip_seen, "0.0.0.0");
    EXPECT_EQ(received.rfind("GET /img.png HTTP/1.1\r\n", 0), 0u) << received;
    EXPECT_EQ(FakePeer::line_value(received, "User-Agent"),
              "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)");
    // The fetch names its own URL as the referer.
    EXPECT_EQ(FakePeer::line_value(received, "Referer"), "http://127.0.0.1:" + std::to_string(peer.port) + "/img.png");
    // Waiting again, the fetch's URL gone from the slot.
    pthread_mutex_lock(&threadlistlock);
    EXPECT_EQ(threads[0].state, THREAD_STARTING);
    EXPECT_EQ(threads[0].url, nullptr);
    EXPECT_EQ(threads[0].method, nullptr);
    pthread_mutex_unlock(&threadlistlock);
}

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
        // A peer without a script: it lends the URL a real port but has no exchange to serve.
        FakePeer peer({});
        std::string target = "http://127.0.0.1:" + std::to_string(peer.port) + "/secret.png";
        PREFETCH_QUEUE* node = node_for(target);
        // A refusal returns 1, as a completed fetch does, so the log lines below have to tell the
        // two apart.
        EXPECT_EQ(protocol_prefetch(node), 1);
        prefetch_queue_free(node);
        EXPECT_TRUE(log.has("[IP:10.0.0.7] prefetch of " + target + " refused: " + c.reason)) << log.all();
        EXPECT_FALSE(log.has("GET " + target)) << log.all();  // the exchange never started
    }
    pthread_mutex_lock(&threadlistlock);
    EXPECT_EQ(threads[0].state, THREAD_STARTING);
    pthread_mutex_unlock(&threadlistlock);
}

TEST_F(PrefetchFetch, AUrlCachedAlreadyFreesTheSlotAtOnce) {
    access_policy("<policy>0</policy>");
    CacheSection cache;
    // Puts the global back on every way out, a failed ASSERT included. Declared after cache, it is
    // destroyed first, so cache_section stops pointing at the local section before that section is
    // gone.
    struct Restore {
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
    const std::string target = "http://cached.example:80/a.png";
    StringList none;
    // Stores a complete object: the two bytes added match its Content-Length of 2, and exists()
    // confirms that the lookup will find it before the fetch is tried.
    CACHEMAP* object =
        cache.open_for(&none, true, target.c_str(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", CACHE_WRITING);
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(cache.add(object, "ok", 2), 0);
    cache.cache_close(object, true);
    ASSERT_TRUE(cache.exists(target.c_str()));

    PREFETCH_QUEUE* node = node_for(target);
    // Here the result is 0, against 1 for a fetch made or refused. The host is a made-up name, so
    // the answer has to come from the cache.
    EXPECT_EQ(protocol_prefetch(node), 0);
    prefetch_queue_free(node);
    pthread_mutex_lock(&threadlistlock);
    EXPECT_EQ(threads[0].state, THREAD_STARTING);
    EXPECT_EQ(threads[0].url, nullptr);
    pthread_mutex_unlock(&threadlistlock);
}
