// The object cache over temporary store directories: writing, closing and
// reading objects, a buffer read that waits for the writer, and objects given
// up when a file or mapping cannot grow.
#include "cache.h"
#include "cache_fixture.h"
#include "connection.h"
#include "connection_link.h"
#include "filebuf.h"
#include "hash.h"
#include "header.h"
#include "misc.h"
#include "proxy_headers.h"
#include "settings.h"
#include "shipped_description.h"
#include "test_paths.h"
#include "time_zone.h"
#include "xml.h"
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The round trip of a memory-only object. No store entry is loaded, so the finished object has to
// carry CACHE_MEM without CACHE_DISK. The body size excludes the header, and the header text must
// come back byte for byte as it was given.
TEST_F(CacheTest, MemoryObjectIsWrittenClosedAndReadBack) {
    load(refresh_entry(1, 3600, 3600));
    std::string body = pattern(5000);
    ASSERT_TRUE(store("http://m.example/a", body));
    CACHEMAP* object = cache->cache_open(nullptr, "http://m.example/a", nullptr, 0);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(body_of(object), body);
    EXPECT_EQ(cache->get_cachemap_size(object), body.size());
    // cachemap_headers hands over a heap string that the caller must release with free, hence the
    // deleter. It is taken while the object is still held.
    std::unique_ptr<char, decltype(&free)> header(cache->cachemap_headers(object), free);
    EXPECT_EQ(std::string(header.get()), response(body.size()));
    unsigned flags = cache->flag_get(object);
    EXPECT_TRUE(flags & CACHE_MEM);
    EXPECT_FALSE(flags & CACHE_DISK);
    EXPECT_TRUE(flags & CACHE_EXPIRED);  // no expiry and no Last-Modified: never fresh
    cache->cache_close(object, false);
    expect_counters_exact();
    EXPECT_EQ(cache->mem_objects, 1u);
    // A lookup that finds nothing returns null and leaves no hold, so there is nothing to close.
    EXPECT_EQ(cache->cache_open(nullptr, "http://m.example/other", nullptr, 0), nullptr);
}

// Follows one object from its file, out of memory, and back in through a new lookup. mem_delete
// drops only the memory copy: the index entry and the file stay, which is why the later cache_open
// can still return the whole body.
TEST_F(CacheTest, DiskObjectIsItsFileAndMapsAgainAfterLeavingMemory) {
    load(store_entry(directory) + refresh_entry(1, 3600, 3600));
    std::string url = "http://d.example/file";
    std::string body = pattern(200000);
    ASSERT_TRUE(store(url, body));
    // The file is the response header followed directly by the body, with nothing before, between
    // or after them. The store's bytes_used therefore counts header length plus 200000, not the
    // body alone.
    EXPECT_EQ(file_contents(path_of(url)), response(body.size()) + body);
    const Store& disk = cache->stores.front();
    EXPECT_EQ(disk.entries, 1);
    EXPECT_EQ(disk.bytes_used, response(body.size()).size() + body.size());
    {
        // The guard is scoped to the index lookup and mem_delete, which work on shared state
        // directly. It is gone before the counters are checked and the object is opened again,
        // because lookups can wait on this same lock.
        auto guard = locked();
        CACHEMAP* object = cache->hash_find(url.c_str());
        ASSERT_NE(object, nullptr);
        cache->mem_delete(object);  // as cleaning does
    }
    expect_counters_exact();
    EXPECT_EQ(cache->mem_objects, 0u);
    CACHEMAP* object = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(body_of(object), body);
    cache->cache_close(object, false);
    expect_counters_exact();
}

// Leaves the object on disk only, changes its file, and expects the next open to notice. Dropping
// the memory copy first matters: with it still in place, the open would have no need to go back to
// the file.
TEST_F(CacheTest, Md5MismatchInvalidatesWhenVerified) {
    load(store_entry(directory, 1) + refresh_entry(1, 3600, 3600));
    std::string url = "http://md5.example/x";
    ASSERT_TRUE(store(url, pattern(1000)));
    {
        auto guard = locked();
        CACHEMAP* object = cache->hash_find(url.c_str());
        ASSERT_NE(object, nullptr);
        // An MD5 digest is 16 bytes, so its text form in hexadecimal has 32 characters. This shows
        // a digest was recorded when the object was written; without one there would be nothing to
        // compare later.
        EXPECT_EQ(strlen(object->md5), 32u);
        cache->mem_delete(object);
    }
    // Another byte on disk.
    FILE* file = fopen(path_of(url).c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    // Moves to the last byte, so the write below replaces it instead of appending. The file keeps
    // its length, and a check of the size alone could not tell the difference.
    fseek(file, -1, SEEK_END);
    fputc('#', file);
    // Closing flushes the buffered byte to the file, so it has to happen before the cache reads
    // it.
    fclose(file);
    // A mismatch does more than fail the lookup: the object also leaves the index and the store's
    // entry count falls from 1 back to 0.
    EXPECT_EQ(cache->cache_open(nullptr, url.c_str(), nullptr, 0), nullptr);
    EXPECT_FALSE(cache->exists(url.c_str()));
    EXPECT_EQ(cache->stores.front().entries, 0);
}

TEST_F(CacheTest, SharedCacheRefusesPrivateCookiesAndVary) {
    load(store_entry(directory) + refresh_entry(1, 3600, 3600));
    // The combined values matter as much as the plain ones. "public, private" must be refused
    // although public comes first, and "Accept-Encoding, Cookie" must be refused although
    // Accept-Encoding alone is accepted further down.
    const char* refused[] = {"Cache-Control: private\r\n", "Cache-Control: public, private\r\n",
                             "Set-Cookie: session=1\r\n", "Vary: User-Agent\r\n",
                             "Vary: Accept-Encoding, Cookie\r\n", "Vary: *\r\n"};
    int n = 0;
    for (const char* extra : refused) {
        // Each case gets a URL of its own, so a refusal can't be the after-effect of an earlier
        // case on the same key.
        std::string url = "http://refuse.example/" + std::to_string(n++);
        EXPECT_FALSE(store(url, "hello", extra)) << extra;
        EXPECT_FALSE(cache->exists(url.c_str())) << extra;
        EXPECT_NE(access(path_of(url).c_str(), F_OK), 0) << "no file written for " << extra;
    }
    // The counterpart to the refusals: varying on Accept-Encoding alone is allowed. It also gives
    // the final count its meaning, since the one entry in the store must be this object and none
    // of the six before it.
    EXPECT_TRUE(store("http://refuse.example/vary-ae", "hello", "Vary: Accept-Encoding\r\n"));
    expect_counters_exact();
    EXPECT_EQ(cache->stores.front().entries, 1);
}

// Walks through the reasons create returns null: a reader still holds the old object, the
// connection forbids storing, or the refresh rule forbids caching. Between them it shows that an
// object without holders is replaced and that CACHE_FORCE overrides the rule.
TEST_F(CacheTest, CreationRulesAndReplacement) {
    load(refresh_entry(1, 3600, 3600));
    std::string url = "http://r.example/";
    ASSERT_TRUE(store(url, "first"));
    // Held by a reader: a new response is not stored.
    CACHEMAP* reader = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
    ASSERT_NE(reader, nullptr);
    // Replacing is refused while the reader's hold lasts, so the bytes the reader is using can't
    // change under it. The same URL is accepted as soon as that hold is closed.
    EXPECT_EQ(create(url, response(6)), nullptr);
    cache->cache_close(reader, false);
    // Nobody holds it: replaced.
    ASSERT_TRUE(store(url, "second"));
    CACHEMAP* object = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(body_of(object), "second");
    cache->cache_close(object, false);
    // Forbidden by the connection.
    link->connection->flags |= CONN_NO_CACHE_STORE;
    EXPECT_EQ(create("http://r.example/no", response(3)), nullptr);
    // The flag sits on the connection that later create calls use as well. Left set, it would make
    // the refresh rule check below pass for the wrong reason.
    link->connection->flags &= ~CONN_NO_CACHE_STORE;
    // Refresh rule that forbids caching, unless forced.
    load(refresh_entry(0, 3600, 3600));
    EXPECT_EQ(create("http://r.example/rule", response(3)), nullptr);
    EXPECT_FALSE(cache->exists("http://r.example/rule"));
    CACHEMAP* forced = create("http://r.example/forced", response(3), CACHE_WRITING | CACHE_FORCE | CACHE_DISCARD);
    ASSERT_NE(forced, nullptr);
    cache->cache_close(forced, true);
    expect_counters_exact();
}

// The upper limit is enforced twice: at create against the announced length, and in add against
// the bytes that really arrive. The lower limit can only be judged at the end, so a small object
// is stored first and then refused to readers.
TEST_F(CacheTest, TooSmallOrTooLargeObjectsAreNotKept) {
    load(refresh_entry(1, 3600, 3600), "");
    // Announced beyond the limit.
    load(refresh_entry(1, 3600, 3600));
    cache->fields[CacheSection::MAX_OBJECT_SIZE].uint_value = 100;
    // One byte over the limit of 100 is enough, and the refusal comes before any body is written.
    EXPECT_EQ(create("http://big.example/a", response(101)), nullptr);
    // Grows beyond the limit while written: add says stop.
    CACHEMAP* object = create("http://big.example/b", response(10));
    ASSERT_NE(object, nullptr);
    std::string body = pattern(200);
    // The header announced 10 bytes, which passes at create, but 200 are added against a limit of
    // 100. The announced length is not relied on, and -1 tells the writer to stop sending.
    EXPECT_EQ(cache->add(object, body.data(), (unsigned)body.size()), -1);
    cache->cache_close(object, false);
    EXPECT_FALSE(cache->exists("http://big.example/b"));
    // Zero switches the upper limit off and does not mean a limit of zero bytes: the 4-byte body
    // below is stored with this setting.
    cache->fields[CacheSection::MAX_OBJECT_SIZE].uint_value = 0;
    // Below the minimum: flagged invalid, never served, blocks new copies.
    cache->fields[CacheSection::MIN_OBJECT_SIZE].uint_value = 1000;
    ASSERT_TRUE(store("http://small.example/", "tiny"));
    EXPECT_TRUE(cache->exists("http://small.example/"));
    // The object exists in the index and still can't be opened. Keeping it there is what makes the
    // create that follows return null, so exists returning true does not promise that a lookup
    // will succeed.
    EXPECT_EQ(cache->cache_open(nullptr, "http://small.example/", nullptr, 0), nullptr);
    EXPECT_EQ(create("http://small.example/", response(4)), nullptr);
    expect_counters_exact();
}

// A no-store response is still stored here, and the rule is applied at lookup. A plain open gets
// null, an open with CACHE_OFFLINE gets the object marked as both violating and expired, and
// ALLOW_VIOLATIONS opens it to plain lookups too.
TEST_F(CacheTest, ViolationsOnlyForOfflineLookups) {
    load(refresh_entry(1, 3600, 3600));
    std::string url = "http://v.example/";
    ASSERT_TRUE(store(url, "secret", "Cache-Control: no-store\r\n"));
    EXPECT_EQ(cache->cache_open(nullptr, url.c_str(), nullptr, 0), nullptr);
    CACHEMAP* object = cache->cache_open(nullptr, url.c_str(), nullptr, CACHE_OFFLINE);
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(cache->flag_get(object) & CACHE_VIOLATION);
    EXPECT_TRUE(cache->flag_get(object) & CACHE_EXPIRED);
    cache->cache_close(object, false);
    cache->fields[CacheSection::ALLOW_VIOLATIONS].int_value = 1;
    object = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
    ASSERT_NE(object, nullptr);
    cache->cache_close(object, false);
}

// The request is tested against the cache by URL before the object is opened, and the result is
// left as CACHE_VALIDATE on the object itself. The lambda sends one request through that path and
// reports whether the flag is set; validated later takes it off.
TEST_F(CacheTest, RequestCacheControlMarksForRevalidation) {
    load(refresh_entry(1, 3600, 3600));
    // The index key is the request's full URL, port included.
    std::string url = "http://check.example:80/";
    ASSERT_TRUE(store(url, "body", "Cache-Control: max-age=600\r\n"));
    auto check = [&](const std::string& extra) {
        std::string text = "GET http://check.example/ HTTP/1.1\r\nHost: check.example\r\n" + extra + "\r\n";
        HeaderPtr request(ConnectionLink::request(text));
        // EXPECT is used here because ASSERT returns without a value from the enclosing function,
        // which a lambda returning bool does not allow.
        EXPECT_TRUE(header_complete(request.get()));
        EXPECT_STREQ(request->full_url, url.c_str());
        // This must come before the open, since it is what sets the flag that is read next.
        cache->check(request.get());
        CACHEMAP* object = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
        unsigned flags = object ? cache->flag_get(object) : 0;
        if (object) cache->cache_close(object, false);
        return (flags & CACHE_VALIDATE) != 0;
    };
    EXPECT_FALSE(check(""));
    EXPECT_TRUE(check("Cache-Control: no-cache\r\n"));
    CACHEMAP* object = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
    ASSERT_NE(object, nullptr);
    // Stands for a server's answer that the copy is still good: the flag goes away while the
    // object stays held and in the index.
    cache->validated(object);
    EXPECT_FALSE(cache->flag_get(object) & CACHE_VALIDATE);
    cache->cache_close(object, false);
}

// A hit reads the flags and runs the request-side test in one hold of the
// lock: it must give what flag_get, check and flag_get again gave, and skip
// the test for an object that is invalid or held for a detached client.
TEST_F(CacheTest, HitFlagsAreTheFlagsAfterTheRequestCheck) {
    load(refresh_entry(1, 3600, 3600));
    std::string url = "http://hit.example:80/";
    ASSERT_TRUE(store(url, "body", "Cache-Control: max-age=600\r\n"));
    struct Case {
        const char* request_extra;
        unsigned preset;  // flags set on the held object first
        bool with_request;
        bool validate;  // CACHE_VALIDATE in the answer
    } cases[] = {
        {"", 0, true, false},
        {"Cache-Control: no-cache\r\n", 0, true, true},
        {"Cache-Control: no-cache\r\n", 0, false, false},  // offline: no test
        {"Cache-Control: no-cache\r\n", CACHE_BUFFERWAIT, true, false},
    };
    for (const Case& c : cases) {
        std::string text = "GET http://hit.example/ HTTP/1.1\r\nHost: hit.example\r\n" +
                           std::string(c.request_extra) + "\r\n";
        HeaderPtr request(ConnectionLink::request(text));
        CACHEMAP* object = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
        ASSERT_NE(object, nullptr);
        // All four cases share one object and CACHE_VALIDATE stays on it. Without this reset, the
        // flag set by the second case would still be there in the third, which expects it to be
        // clear.
        cache->flag_unset(object, CACHE_VALIDATE);
        if (c.preset) cache->flag_set(object, c.preset);
        unsigned flags = cache->hit_flags(object, c.with_request ? request.get() : nullptr);
        EXPECT_EQ((flags & CACHE_VALIDATE) != 0, c.validate) << c.request_extra << " " << c.preset;
        // The returned flags must be the state after the request test. A value read before it
        // would lack a CACHE_VALIDATE that the test has just set, as in the second case.
        EXPECT_EQ(flags, cache->flag_get(object));
        // The preset is taken off before the object is closed, so CACHE_BUFFERWAIT does not
        // outlive the hold it was set for.
        if (c.preset) cache->flag_unset(object, c.preset);
        cache->cache_close(object, false);
    }
    expect_counters_exact();
}

// The view an answer takes holds what the separate accessors give.
TEST_F(CacheTest, AnswerViewMatchesTheAccessors) {
    load(refresh_entry(1, 3600, 3600));
    std::string body = pattern(3000);
    ASSERT_TRUE(store("http://view.example/a", body));
    CACHEMAP* object = cache->cache_open(nullptr, "http://view.example/a", nullptr, 0);
    ASSERT_NE(object, nullptr);
    CacheSection::AnswerView view;
    ASSERT_TRUE(cache->answer_view(object, &view));
    std::unique_ptr<char, decltype(&free)> header(cache->cachemap_headers(object), free);
    EXPECT_EQ(view.header_text, std::string(header.get()));
    EXPECT_EQ(view.stored, cache->get_mtime(object));
    EXPECT_EQ(view.flags, cache->flag_get(object));
    EXPECT_EQ(view.body_size, cache->get_cachemap_size(object));
    EXPECT_EQ(view.body_size, body.size());
    cache->cache_close(object, false);
    // Null is an accepted argument and gives false, so a caller may pass on the result of a failed
    // lookup without testing it first.
    EXPECT_FALSE(cache->answer_view(nullptr, &view));
}

// A hit's lookup takes the object, its flags after the request-side test
// and its answer view in one hold: each must be what the separate calls
// give, and only a whole object that no writer fills counts as finished.
TEST_F(CacheTest, OpenHitGivesWhatTheSeparateCallsGive) {
    load(refresh_entry(1, 3600, 3600));
    const std::string stored_url = "http://openhit.example:80/stored";
    const std::string body = pattern(2000);
    ASSERT_TRUE(store(stored_url, body, "Cache-Control: max-age=600\r\n"));
    const std::string writing_url = "http://openhit.example:80/writing";
    // This writer stays open and has added nothing while the cases run, which is what makes the
    // last case an object still being filled. It gets its 10 announced bytes and its close only
    // after the loop.
    CACHEMAP* writer = create(writing_url, response(10));
    ASSERT_NE(writer, nullptr);
    struct Case {
        const std::string* url;
        const char* request_extra;
        bool with_request;
        int validate;  // -1: whatever the test of the object gives
        bool finished;
    } cases[] = {
        {&stored_url, "", true, 0, true},
        {&stored_url, "Cache-Control: no-cache\r\n", true, 1, true},
        {&stored_url, "Cache-Control: no-cache\r\n", false, 0, true},  // offline: no test
        {&writing_url, "", true, -1, false},
    };
    for (const Case& c : cases) {
        std::string text = "GET " + *c.url + " HTTP/1.1\r\nHost: openhit.example\r\n" + c.request_extra + "\r\n";
        HeaderPtr request(ConnectionLink::request(text));
        unsigned flags = 0;
        CacheSection::AnswerView view;
        CACHEMAP* object = cache->open_hit_for(nullptr, false, c.url->c_str(), 0,
                                               c.with_request ? request.get() : nullptr, &flags, &view);
        ASSERT_NE(object, nullptr) << *c.url;
        // The case with -1 makes no claim about CACHE_VALIDATE, because its response has no
        // max-age and the outcome depends on the object's own test. The comparison with flag_get
        // below still covers it.
        if (c.validate >= 0) {
            EXPECT_EQ((flags & CACHE_VALIDATE) != 0, c.validate == 1) << c.request_extra;
        }
        EXPECT_EQ(flags, cache->flag_get(object));
        EXPECT_EQ(view.finished, c.finished) << *c.url;
        CacheSection::AnswerView separate;
        ASSERT_TRUE(cache->answer_view(object, &separate));
        EXPECT_EQ(view.header_text, separate.header_text);
        EXPECT_EQ(view.stored, separate.stored);
        EXPECT_EQ(view.body_size, separate.body_size);
        if (c.finished) {
            EXPECT_EQ(view.body_size, body.size());
        }
        // The stored object serves three cases in a row, so the flag set by no-cache in the second
        // has to be cleared before the third, which passes no request and expects none.
        cache->flag_unset(object, CACHE_VALIDATE);
        cache->cache_close(object, false);
    }
    unsigned flags = 0;
    CacheSection::AnswerView view;
    EXPECT_EQ(cache->open_hit_for(nullptr, false, "http://openhit.example/absent", 0, nullptr, &flags, &view), nullptr);
    const std::string rest = pattern(10);
    ASSERT_EQ(cache->add(writer, rest.data(), unsigned(rest.size())), 0);
    // The writer's hold from create is the last one left. It is closed before the counters are
    // checked, so they are compared with no object half written.
    cache->cache_close(writer, true);
    expect_counters_exact();
}

// Hits that change nothing pass each other under the read gate; the
// writers' lock closes it.
TEST_F(CacheTest, WritersLockHoldsBackEvenPlainHits) {
    load(refresh_entry(1, 3600, 3600));
    const std::string url = "http://gate.example:80/plain";
    ASSERT_TRUE(store(url, pattern(500), "Cache-Control: max-age=600\r\n"));
    auto hit = [&] {
        unsigned flags = 0;
        CacheSection::AnswerView view;
        return cache->open_hit_for(nullptr, false, url.c_str(), 0, nullptr, &flags, &view);
    };
    CACHEMAP* first = hit();
    ASSERT_NE(first, nullptr);
    // Declared outside the block on purpose. The destructor of a future from std::async waits for
    // its thread, so a future destroyed while the guard was still held would wait for a hit that
    // can't proceed.
    std::future<CACHEMAP*> second;
    {
        auto guard = locked();
        second = std::async(std::launch::async, hit);
        // Still unfinished after 50 ms means the hit is held back. The matching wait after the
        // block allows 10 seconds, so a slow machine does not turn into a failure.
        EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    }
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(second.get(), first);
    // Each hit adds its own hold even though both return the same pointer. That is why the same
    // object is closed twice below, and why the count must then be 0.
    EXPECT_EQ(cache->atomic_read(&first->readers), 2);
    cache->cache_close(first, false);
    cache->cache_close(first, false);
    EXPECT_EQ(cache->atomic_read(&first->readers), 0);
}

// Many readers hit one object while another thread replaces it and stores
// and drops others: every hit sees a whole object, holds balance, and the
// last holder of a replaced object frees it (the sanitizers watch).
TEST_F(CacheTest, ConcurrentHitsSurviveReplacement) {
    load(refresh_entry(1, 3600, 3600));
    const std::string url = "http://race.example:80/hot";
    const std::string body = pattern(1500);
    const std::string extra = "Cache-Control: max-age=600\r\n";
    ASSERT_TRUE(store(url, body, extra));
    std::atomic<bool> stop{false};
    std::atomic<long> hits{0}, wrong{0};
    auto reader = [&] {
        std::string text = "GET " + url + " HTTP/1.1\r\nHost: race.example\r\n\r\n";
        HeaderPtr request(ConnectionLink::request(text));
        while (!stop) {
            unsigned flags = 0;
            CacheSection::AnswerView view;
            CACHEMAP* object = cache->open_hit_for(nullptr, false, url.c_str(), 0, request.get(), &flags, &view);
            if (!object) continue;
            // Only finished views are compared, since a reader may catch the object while its
            // replacement is being written. The body is the tail of the mapping: with a header of
            // H bytes the size is H + 1500, so the comparison starts at offset H.
            if (view.finished && (view.body_size != body.size() ||
                                  memcmp(object->map + object->size - body.size(), body.data(), body.size()) != 0))
                wrong++;
            hits++;
            cache->cache_close(object, false);
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; i++) readers.emplace_back(reader);
    for (int round = 0; round < 200; round++) {
        CACHEMAP* held = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
        // invalidate gives up the object together with the hold taken just above, so no
        // cache_close follows. Closing as well would drop the hold twice and upset the count
        // checked at the end.
        if (held) cache->invalidate(held);
        store(url, body, extra);
        // The remainder cycles through seven side URLs, so they are stored over again while the
        // sizes grow from 100 to 299 bytes. Every third round also drops the one just written,
        // which mixes removals from the index with the readers' lookups.
        const std::string other = url + "-" + std::to_string(round % 7);
        store(other, pattern(100 + round), extra);
        if (round % 3 == 0) {
            CACHEMAP* dropped = cache->cache_open(nullptr, other.c_str(), nullptr, 0);
            if (dropped) cache->invalidate(dropped);
        }
    }
    stop = true;
    for (std::thread& t : readers) t.join();
    // Without at least one hit the check for wrong bodies would pass without having compared
    // anything.
    EXPECT_GT(hits.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    // No hold is left, and no given-up object lingers for a holder.
    auto guard = locked();
    // Walks every chain of the index under the lock. A reader count above 0 would mean a lost
    // close, and CACHE_INVALID would mean a replaced object that its last holder did not remove.
    for (uint32_t chain = 0; chain < cache->index_size; chain++)
        for (auto* node = cache->index[chain]; node; node = node->next) {
            EXPECT_EQ(node->object->readers, 0) << node->object->url;
            EXPECT_FALSE(node->object->flags & CACHE_INVALID) << node->object->url;
        }
    guard.unlock();
    expect_counters_exact();
}

// Calling refcount is not a plain query: it returns the count, here 1 for the creator, and also
// marks the object CACHE_INVALID. The writer's normal close then removes the object instead of
// keeping it.
TEST_F(CacheTest, RefcountAloneMarksInvalid) {
    load(refresh_entry(1, 3600, 3600));
    CACHEMAP* object = create("http://rc.example/", response(3));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(cache->refcount(object), 1);
    EXPECT_TRUE(cache->flag_get(object) & CACHE_INVALID);
    cache->cache_close(object, true);
    EXPECT_FALSE(cache->exists("http://rc.example/"));
    expect_counters_exact();
}

// --- a reader waiting for the writer ---

TEST_F(CacheTest, ReadFilebufWaitsForTheWriter) {
    load(refresh_entry(1, 3600, 3600));
    std::string url = "http://follow.example/buf";
    std::string body = pattern(300000);
    CACHEMAP* writer = create(url, response(body.size()));
    ASSERT_NE(writer, nullptr);
    CACHEMAP* reader = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
    // Both holds refer to the same object, so the reader sees the writer's bytes as they are added
    // and no second copy is made.
    ASSERT_EQ(reader, writer);
    auto read = std::async(std::launch::async, [&] { return body_of(reader); });
    ASSERT_EQ(cache->add(writer, body.data(), 1000), 0);
    // With 1000 of 300000 bytes present, the read must neither return the short body nor fail, but
    // keep waiting.
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ASSERT_EQ(cache->add(writer, body.data() + 1000, (unsigned)body.size() - 1000), 0);
    cache->cache_close(writer, true);
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(read.get(), body);
    cache->cache_close(reader, false);
}

// A read held to a cap: a body within it whole, one past it only to the cap.
TEST_F(CacheTest, ReadUptoHoldsAFinishedBodyToItsCap) {
    load(refresh_entry(1, 3600, 3600));
    struct Case {
        size_t body;
        uint64_t cap;
        CacheSection::BodyRead read;
    } cases[] = {
        {1000, 1001, CacheSection::BodyRead::WHOLE},    {1000, 1000, CacheSection::BodyRead::WHOLE},
        {1001, 1000, CacheSection::BodyRead::PAST_CAP}, {300000, 1000, CacheSection::BodyRead::PAST_CAP},
        {300000, 0, CacheSection::BodyRead::PAST_CAP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.body) + " bytes, cap " + std::to_string(c.cap));
        std::string url = "http://cap.example/" + std::to_string(c.body) + "/" + std::to_string(c.cap);
        std::string body = pattern(c.body);
        ASSERT_TRUE(store(url, body));
        CACHEMAP* object = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
        ASSERT_NE(object, nullptr);
        Filebuf out;
        EXPECT_EQ(cache->read_filebuf_upto(object, c.cap, 1, &out), c.read);
        // With a cap of 0 the buffer may have no data pointer at all, and building a std::string
        // from null is undefined, so an empty literal takes its place.
        EXPECT_EQ(std::string(out.data ? out.data : "", out.size), body.substr(0, size_t(c.cap)));
        cache->cache_close(object, false);
    }
    expect_counters_exact();
}

// Following a writer: a body that goes past the cap is answered as soon as
// it does, long before its writer is done; one that ends on the cap only
// once the writer has finished.
TEST_F(CacheTest, ReadUptoFollowsAWriterToTheCapOrItsEnd) {
    load(refresh_entry(1, 3600, 3600));
    const uint64_t cap = 100000;
    for (size_t length : {size_t(cap), size_t(cap + 1), size_t(3 * cap)}) {
        SCOPED_TRACE(length);
        std::string url = "http://follow.example/cap" + std::to_string(length);
        std::string body = pattern(length);
        CACHEMAP* writer = create(url, response(body.size()));
        ASSERT_NE(writer, nullptr);
        CACHEMAP* reader = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
        ASSERT_EQ(reader, writer);
        // The reading thread fills this buffer, so it is declared before the future. Locals are
        // destroyed in reverse order, and the future's destructor waits for the thread before the
        // buffer goes away.
        Filebuf out;
        auto read = std::async(std::launch::async, [&] { return cache->read_filebuf_upto(reader, cap, 10, &out); });
        ASSERT_EQ(cache->add(writer, body.data(), 1000), 0);
        EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        // Brings the body to at most one byte past the cap. A length of 100000 adds 99000 bytes
        // and ends exactly on the cap; 100001 and 300000 both add 99001, the single extra byte
        // that decides the answer.
        ASSERT_EQ(cache->add(writer, body.data() + 1000, unsigned(std::min<uint64_t>(length, cap + 1) - 1000)), 0);
        if (length > cap) {
            ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "waited for the writer";
            EXPECT_EQ(read.get(), CacheSection::BodyRead::PAST_CAP);
        } else {
            // All the bytes are there, but until the writer closes the reader can't know that no
            // more will follow, so it must not answer WHOLE yet.
            EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        }
        if (length > cap + 1) {
            // Only the longest body has a rest: 199999 bytes from offset 100001. They are added
            // after the reader has already answered, which shows that its result did not depend on
            // them.
            ASSERT_EQ(cache->add(writer, body.data() + cap + 1, unsigned(length - cap - 1)), 0);
        }
        cache->cache_close(writer, true);
        if (length <= cap) {
            ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_EQ(read.get(), CacheSection::BodyRead::WHOLE);
        }
        // The buffer is looked at only after get has returned in both branches, when the reading
        // thread no longer writes to it.
        EXPECT_EQ(std::string(out.data, out.size), body.substr(0, size_t(cap)));
        cache->cache_close(reader, false);
    }
}

// A writer can fail a reader in two ways: by giving the object up, or by staying silent for too
// long. Both must end in FAILED with the 1000 bytes that did arrive left in the output, so a
// caller has to look at the result and not at the size.
TEST_F(CacheTest, ReadUptoReportsAWriterThatGaveUpOrStalled) {
    load(refresh_entry(1, 3600, 3600));
    for (bool stalls : {false, true}) {
        SCOPED_TRACE(stalls ? "stalled" : "given up");
        std::string url = stalls ? "http://follow.example/stalls" : "http://follow.example/gives-up";
        CACHEMAP* writer = create(url, response(100000));
        ASSERT_NE(writer, nullptr);
        CACHEMAP* reader = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
        ASSERT_EQ(reader, writer);
        ASSERT_EQ(cache->add(writer, pattern(1000).data(), 1000), 0);
        Filebuf out;
        // The limit passed is 1 here, against 10 in the test that follows a live writer, so the
        // stalled case runs out well inside the 10 seconds waited below.
        auto read = std::async(std::launch::async, [&] { return cache->read_filebuf_upto(reader, 50000, 1, &out); });
        if (!stalls) cache->invalidate(writer);  // the server went away
        ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(read.get(), CacheSection::BodyRead::FAILED);
        EXPECT_EQ(out.size, 1000u);
        cache->cache_close(reader, false);
        // In the stalled case the writer still has its hold after the read has failed, since a
        // reader's failure does not end the writer. It is given up here so that both cases finish
        // with the URL gone.
        if (stalls) cache->invalidate(writer);
        EXPECT_FALSE(cache->exists(url.c_str()));
    }
    expect_counters_exact();
}

// --- failures that give an object up ---

int fallocate_no_space(int, off_t, off_t) { return ENOSPC; }
// Fails the way the real call does, with MAP_FAILED and errno set, so the cache's own error path
// runs. MAP_FAILED is not null, and a check against null would miss it.
void* mmap_fails(void*, size_t, int, int, int, off_t) {
    errno = ENOMEM;
    return MAP_FAILED;
}
void* mremap_fails(void*, size_t, size_t, int) {
    errno = ENOMEM;
    return MAP_FAILED;
}

TEST_F(CacheTest, FullDiskGivesTheObjectUpAndKeepsCountersExact) {
    load(store_entry(directory) + refresh_entry(1, 3600, 3600));
    ASSERT_TRUE(store("http://ok.example/", pattern(1000)));
    // The replacement returns ENOSPC as its result instead of setting errno, which is how
    // posix_fallocate reports errors. The real calls are put back right after the one create that
    // has to fail.
    cache_map_calls.fallocate = fallocate_no_space;
    std::string url = "http://full.example/";
    EXPECT_EQ(create(url, response(10)), nullptr);  // the request goes on uncached
    cache_map_calls = saved_calls;
    EXPECT_FALSE(cache->exists(url.c_str()));
    const Store& disk = cache->stores.front();
    EXPECT_TRUE(disk.full);
    EXPECT_EQ(disk.entries, 1);
    // The failed object must leave no trace in the totals: they still equal the header and 1000
    // body bytes of the object stored before it.
    EXPECT_EQ(disk.bytes_used, response(1000).size() + 1000);
    EXPECT_EQ(cache->unlink_count, 1);  // the empty file is queued for deletion
    expect_counters_exact();
    // A store marked full does not stop the cache: later objects are still accepted.
    EXPECT_TRUE(store("http://after.example/", "still working"));
}

// Covers a mapping that fails at two moments: on creation, where create returns null, and during
// growth, where add returns -1. In both cases the memory totals must return to 0.
TEST_F(CacheTest, MappingFailuresGiveTheObjectUp) {
    load(refresh_entry(1, 3600, 3600));
    cache_map_calls.mmap = mmap_fails;
    EXPECT_EQ(create("http://nomap.example/", response(10)), nullptr);
    cache_map_calls = saved_calls;
    EXPECT_FALSE(cache->exists("http://nomap.example/"));
    expect_counters_exact();
    // A growth that cannot be remapped: add says stop, memory is given back.
    CACHEMAP* object = create("http://noremap.example/", response(10));
    ASSERT_NE(object, nullptr);
    cache_map_calls.mremap = mremap_fails;
    // 300000 bytes are far more than the 10 announced, so the mapping has to grow and the failing
    // mremap is reached.
    std::string body = pattern(300000);
    EXPECT_EQ(cache->add(object, body.data(), (unsigned)body.size()), -1);
    cache_map_calls = saved_calls;
    // The failure stays with the object: mremap works again by now and 10 bytes are little, yet
    // add still refuses. A writer that missed the first -1 can't leave a body with a gap in it.
    EXPECT_EQ(cache->add(object, body.data(), 10), -1);
    cache->cache_close(object, false);
    EXPECT_FALSE(cache->exists("http://noremap.example/"));
    expect_counters_exact();
    EXPECT_EQ(cache->mem_objects, 0u);
    EXPECT_EQ(cache->mem_bytes, 0u);
}

// SIGXFSZ keeps its default action here: the process must survive it.
TEST_F(CacheTest, FileSizeLimitGivesTheObjectUpWithoutStopping) {
    // signal returns the previous action, so this both sets the default and checks that it was
    // already in place. With the default, a write past the limit would end the process.
    ASSERT_EQ(signal(SIGXFSZ, SIG_DFL), SIG_DFL);
    load(store_entry(directory) + refresh_entry(1, 3600, 3600));
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process
    // may raise the soft one again afterwards.
    small.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string url = "http://fsize.example/";
    CACHEMAP* object = create(url, response(10));
    std::string body = pattern(1 << 20);
    // The body is 1048576 bytes against a file limit of 100000. Whether the object fails at create
    // or in add, the result is -1, so the check below holds for both.
    int added = object ? cache->add(object, body.data(), (unsigned)body.size()) : -1;
    if (object) cache->cache_close(object, false);
    // The limit applies to the whole process, so it is restored before anything is judged. No
    // ASSERT stands between lowering and restoring, because its early return would leave the limit
    // on for the tests that follow.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(added, -1);
    EXPECT_FALSE(cache->exists(url.c_str()));
    EXPECT_EQ(cache->stores.front().entries, 0);
    EXPECT_EQ(cache->stores.front().bytes_used, 0u);
    expect_counters_exact();
}

// The store's directory is a regular file, so nothing can be created beneath it. Storing must
// still succeed, with the object in memory only: CACHE_MEM set and CACHE_DISK clear.
TEST_F(CacheTest, UnusableStoreDirectoryKeepsTheObjectInMemory) {
    std::string blocker = directory + "/plainfile";
    { std::ofstream(blocker) << "x"; }
    load(store_entry(blocker) + refresh_entry(1, 3600, 3600));
    std::string url = "http://nodir.example/";
    ASSERT_TRUE(store(url, "memory only"));
    CACHEMAP* object = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
    ASSERT_NE(object, nullptr);
    unsigned flags = cache->flag_get(object);
    EXPECT_TRUE(flags & CACHE_MEM);
    EXPECT_FALSE(flags & CACHE_DISK);
    EXPECT_EQ(body_of(object), "memory only");
    cache->cache_close(object, false);
}

// A failed mapping says nothing about the file itself, so the object must survive it, unlike a
// checksum mismatch or a missing file. The index entry and the file stay, nothing is queued for
// deletion, and the same lookup works once mmap does.
TEST_F(CacheTest, MappingFailureWhileReadingKeepsTheFile) {
    load(store_entry(directory) + refresh_entry(1, 3600, 3600));
    std::string url = "http://keep.example/";
    std::string body = pattern(5000);
    ASSERT_TRUE(store(url, body));
    {
        auto guard = locked();
        cache->mem_delete(cache->hash_find(url.c_str()));
    }
    cache_map_calls.mmap = mmap_fails;
    EXPECT_EQ(cache->cache_open(nullptr, url.c_str(), nullptr, 0), nullptr);
    cache_map_calls = saved_calls;
    EXPECT_TRUE(cache->exists(url.c_str()));
    EXPECT_EQ(access(path_of(url).c_str(), F_OK), 0);
    EXPECT_EQ(cache->unlink_count, 0);
    CACHEMAP* object = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(body_of(object), body);
    cache->cache_close(object, false);
    expect_counters_exact();
}

// The file is removed behind the cache's back while the index still lists it. Only the next open
// can find out, so the memory copy has to go first; the open then returns null, and the entry and
// the store's count are cleaned up.
TEST_F(CacheTest, MissingFileIsDropped) {
    load(store_entry(directory) + refresh_entry(1, 3600, 3600));
    std::string url = "http://gone.example/";
    ASSERT_TRUE(store(url, "bytes"));
    {
        auto guard = locked();
        cache->mem_delete(cache->hash_find(url.c_str()));
    }
    ASSERT_EQ(unlink(path_of(url).c_str()), 0);
    EXPECT_EQ(cache->cache_open(nullptr, url.c_str(), nullptr, 0), nullptr);
    EXPECT_FALSE(cache->exists(url.c_str()));
    EXPECT_EQ(cache->stores.front().entries, 0);
}

TEST_F(CacheTest, IndexKeepsEachUrlOnceAndRemovesQuietly) {
    load("");
    // Held to the end, because the index functions are called directly here and not through a
    // lookup that does its own locking.
    auto guard = locked();
    CACHEMAP* a = CacheSection::cachemap_new(false);
    a->url = strdup("http://i.example/a");
    CACHEMAP* b = CacheSection::cachemap_new(false);
    b->url = strdup("http://i.example/b");
    cache->hash_add(a);
    cache->hash_add(b);
    EXPECT_EQ(cache->hash_find("http://i.example/a"), a);
    // URLs are compared with case: a path differing only in the letter a or A is another object.
    EXPECT_EQ(cache->hash_find("http://i.example/A"), nullptr);
    cache->hash_remove(a);
    cache->hash_remove(a);  // only logs
    EXPECT_EQ(cache->hash_find("http://i.example/a"), nullptr);
    EXPECT_EQ(cache->hash_find("http://i.example/b"), b);
    // Once removed from the index, this object belongs to the test and must be freed here. The
    // other one is still indexed and so must not be.
    CacheSection::cache_free(a);
}

TEST_F(CacheTest, DisabledCacheFindsAndCreatesNothing) {
    load(refresh_entry(1, 3600, 3600));
    ASSERT_TRUE(store("http://off.example/", "x"));
    // Switched off only after an object has been stored, so the null below comes from the switch
    // and not from an empty cache.
    cache->fields[CacheSection::CACHE_ENABLED].int_value = 0;
    EXPECT_EQ(cache->cache_open(nullptr, "http://off.example/", nullptr, 0), nullptr);
    EXPECT_EQ(create("http://off.example/2", response(1)), nullptr);
}

}  // namespace

namespace {

TEST_F(CacheTest, ShippedSampleConfigurationLoads) {
    TiXmlDocument doc;
    ASSERT_TRUE(doc.LoadFile(source_path("/conf/quorvanel.xml").c_str())) << doc.ErrorDesc();
    // Its store is made and read when loaded: a test keeps it in its own directory.
    TiXmlElement* place =
        doc.RootElement()->FirstChildElement("cache")->FirstChildElement("store")->FirstChildElement("directory");
    ASSERT_NE(place, nullptr);
    // Clear removes the old path text, since linking alone would leave two text nodes.
    // LinkEndChild takes ownership of the new node, which is why nothing deletes it.
    place->Clear();
    place->LinkEndChild(new TiXmlText(directory.c_str()));
    ASSERT_EQ(cache->load(&doc, 1), 1);
    EXPECT_EQ(cache->stores.size(), 1u);
    EXPECT_EQ(cache->refreshes.size(), 1u);
    // 64u << 20 is 67108864 bytes, that is 64 MiB: the setting is held in bytes once loaded.
    EXPECT_EQ(*cache->memory_cache_size, 64u << 20);
    EXPECT_EQ(cache->icpport_get(), 0);
}

// While the window lasts, create refuses a new response for a prefetched URL even though nobody
// holds the object. This is the exception to the rule that an object without holders is replaced.
TEST_F(CacheTest, PrefetchedObjectIsNotReplacedInsideItsWindow) {
    load(refresh_entry(1, 3600, 3600));
    std::string url = "http://pf.example/";
    CACHEMAP* object = create(url, response(2), CACHE_WRITING | CACHE_PREFETCHED);
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(cache->add(object, "ok", 2), 0);
    cache->cache_close(object, true);
    EXPECT_EQ(create(url, response(3)), nullptr);
    // A negative window has run out even for an object stored in this very second, so the test
    // need not sleep.
    cache->fields[CacheSection::PREFETCH_WINDOW].int_value = -1;  // the window has passed
    EXPECT_TRUE(store(url, "new"));
}

TEST_F(CacheTest, PrefetchedObjectIsNotRevalidatedInsideItsWindow) {
    load(refresh_entry(1, 3600, 3600));
    std::string url = "http://pfv.example:80/";
    CACHEMAP* object = create(url, response(2), CACHE_WRITING | CACHE_PREFETCHED);
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(cache->add(object, "ok", 2), 0);
    cache->cache_close(object, true);
    // Each call repeats the same no-cache request and reports whether it marked the object. Only
    // the window changes between the two calls, so the different answers can come from nothing
    // else.
    auto asked_again = [&] {
        HeaderPtr request(ConnectionLink::request(
            "GET http://pfv.example/ HTTP/1.1\r\nHost: pfv.example\r\nCache-Control: no-cache\r\n\r\n"));
        EXPECT_TRUE(header_complete(request.get()));
        cache->check(request.get());
        CACHEMAP* held = cache->cache_open(nullptr, url.c_str(), nullptr, 0);
        unsigned flags = held ? cache->flag_get(held) : 0;
        if (held) cache->cache_close(held, false);
        return (flags & CACHE_VALIDATE) != 0;
    };
    // Whatever the client asks, the prefetched copy serves without a server.
    EXPECT_FALSE(asked_again());
    cache->fields[CacheSection::PREFETCH_WINDOW].int_value = -1;  // the window has passed
    EXPECT_TRUE(asked_again());
}

TEST_F(CacheTest, StoreSelectionPrefersTheLeastUsedStore) {
    std::string second = directory + "/second";
    ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
    load(store_entry(directory) + store_entry(second) + refresh_entry(1, 3600, 3600));
    // Gives one store 7 bytes in use against 0 in the other, so the choice does not rest on a tie.
    // It touches only the counter; no file stands behind it.
    cache->stores.front().bytes_used = 7;
    ASSERT_TRUE(store("http://sel.example/", "x"));
    EXPECT_EQ(cache->stores.back().entries, 1);
    EXPECT_EQ(cache->stores.front().entries, 0);
    cache->fields[CacheSection::STORE_SELECTION].int_value = 5;  // no store is eligible
    ASSERT_TRUE(store("http://sel.example/mem", "x"));
    // The object was stored without a store to go to, so the entries of both together are still
    // the 1 from before.
    EXPECT_EQ(cache->stores.back().entries + cache->stores.front().entries, 1);
}

}  // namespace

// What the exchange reads from a held object: the validators a revalidation
// asks the server about, the stored time when the response gave no date.
TEST_F(CacheTest, HeldObjectFeedsRevalidation) {
    struct Case {
        const char* name;
        std::string extra;  // lines of the stored response
        const char* if_modified_since;
        const char* if_none_match;  // "" for none
    };
    const Case cases[] = {
        {"no validators", "", "Sun, 06 Nov 1994 08:49:37 GMT", ""},
        {"date and tag", "Last-Modified: Sat, 05 Nov 1994 10:00:00 GMT\r\nETag: \"v1\"\r\n",
         "Sat, 05 Nov 1994 10:00:00 GMT", "\"v1\""},
    };
    // The global is what the callers reach; it never outlives this test.
    std::unique_ptr<CacheSection*, void (*)(CacheSection**)> restore(&cache_section,
                                                                     [](CacheSection** p) { *p = nullptr; });
    load(refresh_entry(1, 3600, 3600));
    // Set only after the restoring pointer exists, so even a failed ASSERT, which returns early,
    // leaves the global null.
    cache_section = cache.get();
    int n = 0;
    // The stored time is on the cache's clock, which gmtoffset sets apart
    // from GMT: New York's and Kolkata's. The guard puts it back however
    // the test ends.
    TimeZoneGuard zone;
    for (int offset : {0, 18000, -19800}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", offset " + std::to_string(offset));
            gmtoffset = offset;
            CACHEMAP* object = create("http://m.example/progress" + std::to_string(n++), response(100, c.extra));
            ASSERT_NE(object, nullptr);
            // Only 40 of the 100 announced bytes are added, so the validators are taken from an
            // object whose body is still incomplete.
            ASSERT_EQ(cache->add(object, pattern(40).data(), 40), 0);
            {
                auto guard = locked();
                // 784111777 is Sun, 06 Nov 1994 08:49:37 GMT. With an offset of 18000 the stored
                // value is 784129777, and the offset has to come off again before the date is
                // sent, so the expected header is the same in all three zones.
                object->stored = 784111777 + offset;
            }
            HEADER* request = header_new();
            // The client's own tag must not reach the server, because the question is about the
            // cached copy. It has to be replaced by the object's ETag, or removed when the object
            // has none.
            request->header_list.push_back(HTTP_HEADER{1, "If-None-Match", "\"client\""});
            conditional_header(request, object);
            EXPECT_STREQ(request->if_modified_since, c.if_modified_since);
            std::string sent;
            // Joins the values of all matching lines, so a tag left beside the new one would show
            // up as \"client\"\"v1\" and fail the comparison.
            for (const HTTP_HEADER& line : request->header_list)
                if (line.name == "If-None-Match") sent += line.value;
            EXPECT_EQ(sent, c.if_none_match);
            http_header_free(request);
            cache->cache_close(object, false);
        }
    }
}
