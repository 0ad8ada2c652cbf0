// The request road's use of an object the cache lookup opened.
#include "cache_fixture.h"
#include "request_steps.h"

namespace {

class RequestCacheTest : public CacheTest {
protected:
    CacheSection* saved_section = nullptr;
    void SetUp() override {
        CacheTest::SetUp();
        saved_section = cache_section;
        cache_section = cache.get();
    }
    void TearDown() override {
        cache_section = saved_section;
        CacheTest::TearDown();
    }
};

// Another request's revalidation can drop the object between this request's
// lookup and its look at the flags: the request must go on to the origin,
// never end with nothing sent.
TEST_F(RequestCacheTest, ObjectInvalidatedAfterLookupGoesOnAsAMiss) {
    load(refresh_entry(1, 3600, 3600));
    const std::string url = "http://race.example/";
    ASSERT_TRUE(store(url, pattern(100)));
    CONNECTION_T* c = link->connection;
    c->cachemap = cache->cache_open(c, url.c_str(), nullptr, 0);
    ASSERT_NE(c->cachemap, nullptr);
    cache->invalidate(cache->cache_open(c, url.c_str(), nullptr, 0));  // the other request
    ASSERT_TRUE(cache->flag_get(c->cachemap) & CACHE_INVALID);

    EXPECT_TRUE(request_cache_hit(c));
    EXPECT_EQ(c->cachemap, nullptr);
    EXPECT_EQ(c->log_entry.cache_code, TCP_MISS);
    EXPECT_EQ(ConnectionLink::read_now(link->client_peer), "");
    EXPECT_FALSE(cache->exists(url.c_str()));  // the held object was let go
    expect_counters_exact();
}

}  // namespace
