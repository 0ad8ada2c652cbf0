// Cleaning the cache: least recently accessed objects go first, held ones
// stay, buffering aids go after their minute, overfull stores are cleaned
// down to their target, warnings come once while cleaning is not due; and
// the flag list of the diagnostic page.
#include "shipped_description.h"
#include "cache.h"
#include "connection.h"
#include "connection_link.h"
#include "fatal_death.h"
#include "log_capture.h"
#include "settings.h"
#include "timeutil.h"
#include "xml.h"
#include <climits>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

std::string store_entry(const std::string& directory, uint64_t size, unsigned clean_amount) {
    return "<store><enabled>1</enabled><comment/><profiles/><directory>" + directory + "</directory><size>" +
           std::to_string(size) + "</size><cleanamount>" + std::to_string(clean_amount) +
           "</cleanamount><md5>0</md5></store>";
}

const char* const REFRESH =
    "<refresh><enabled>1</enabled><comment/><profiles/><cache>1</cache><minmod>0</minmod><maxage>3600</maxage>"
    "<defaultage>3600</defaultage><lmfactor>10</lmfactor></refresh>";

std::string response(size_t body_length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_length) + "\r\n\r\n";
}

std::string url_of(int n) { return "http://clean.example/" + std::to_string(n); }

class CacheCleanTest : public ::testing::Test {
protected:
    LogCapture lines;
    std::unique_ptr<CacheSection> cache;
    std::unique_ptr<ConnectionLink> link;
    std::string directory;
    unsigned saved_mementries = max_mementries;
    time_t now = 0;

    void SetUp() override {
        shipped_description();
        gmtoffset = 0;
        char templ[] = "/tmp/cache_clean_test.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        directory = templ;
        cache = std::make_unique<CacheSection>();
        link = std::make_unique<ConnectionLink>(false);
        lines.clear();
        now = utc_time(nullptr);
    }
    void TearDown() override {
        max_mementries = saved_mementries;
        cache.reset();
        std::string command = "rm -rf '" + directory + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    // Lines logged during the test that contain `text`.
    int log_count(const char* text) const { return lines.count(text); }
    // A generous budget while objects are stored, so that no cleaning runs
    // before the test asks for it.
    void load(const std::string& entries, const std::string& interval = "0") {
        std::string text =
            "<quorvanel><cache><enabled>1</enabled><violations>0</violations><memorysize>64M</memorysize>"
            "<memoryextra>1M</memoryextra><minsize>0</minsize><maxsize>0</maxsize>"
            "<prefetchwindow>60</prefetchwindow><icpport>0</icpport><icptimeout>2</icptimeout>"
            "<storeselection>0</storeselection><journallimit>0</journallimit><cleaninterval>" +
            interval + "</cleaninterval>" + entries + REFRESH + "</cache></quorvanel>";
        TiXmlDocument doc;
        doc.Parse(text.c_str());
        ASSERT_FALSE(doc.Error()) << doc.ErrorDesc();
        ASSERT_EQ(cache->load(&doc, 1), 1);
    }
    void budget(unsigned size, unsigned extra) {
        cache->fields[CacheSection::MEMORY_CACHE_SIZE].uint_value = size;
        cache->fields[CacheSection::MEMORY_FREE_EXTRA].uint_value = extra;
    }
    bool store(const std::string& url, size_t body_length, int flags = CACHE_WRITING) {
        CACHEMAP* object = cache->cache_open(link->connection, url.c_str(), response(body_length).c_str(), flags);
        if (!object) return false;
        std::string body(body_length, 'b');
        bool kept = cache->add(object, body.data(), (unsigned)body.size()) == 0;
        cache->cache_close(object, kept);
        return kept;
    }
    // Objects 0..count-1, object n accessed n + 1 minutes ago: the oldest
    // last, against the order of their index chains.
    void store_aged(int count, size_t body_length) {
        for (int n = 0; n < count; n++) ASSERT_TRUE(store(url_of(n), body_length)) << n;
        auto guard = locked();
        for (int n = 0; n < count; n++) object(n)->accessed = now - 60 * (n + 1);
    }
    CACHEMAP* object(int n) { return cache->hash_find(url_of(n).c_str()); }
    std::vector<int> kept(int count) {
        std::vector<int> present;
        auto guard = locked();
        for (int n = 0; n < count; n++)
            if (object(n)) present.push_back(n);
        return present;
    }
    void clean() {
        auto guard = locked();
        cache->clean();
    }
    void expect_counters_exact() {
        uint32_t bytes = 0, objects = 0;
        uint64_t on_disk = 0;
        int entries = 0;
        for (uint32_t chain = 0; chain < cache->index_size; chain++)
            for (auto* node = cache->index[chain]; node; node = node->next) {
                if (node->object->flags & CACHE_MEM) {
                    bytes += node->object->size;
                    objects++;
                }
                if (node->object->flags & CACHE_DISK) {
                    on_disk += node->object->size;
                    entries++;
                }
            }
        EXPECT_EQ(cache->mem_bytes, bytes);
        EXPECT_EQ(cache->mem_objects, objects);
        if (!cache->stores.empty()) {
            EXPECT_EQ(cache->stores.front().bytes_used, on_disk);
            EXPECT_EQ(cache->stores.front().entries, entries);
        }
    }
    std::unique_lock<Section> locked() { return std::unique_lock<Section>(*cache); }
};

TEST_F(CacheCleanTest, MemoryOverBudgetFreesLeastRecentlyAccessedFirstAndSparesHeldObjects) {
    load("");
    const size_t body = 10000;
    const unsigned each = unsigned(response(body).size() + body);
    store_aged(10, body);
    // The oldest object is held by a reader: it stays whatever its age.
    CACHEMAP* held = cache->cache_open(nullptr, url_of(9).c_str(), nullptr, 0);
    ASSERT_NE(held, nullptr);
    {
        auto guard = locked();
        held->accessed = now - 3600;
    }
    // Room for three objects below the budget's high-water mark.
    budget(5 * each, 5 * each - 3 * each - 10);
    clean();
    EXPECT_EQ(kept(10), (std::vector<int>{0, 1, 9}));
    EXPECT_EQ(cache->clean_state, 0);
    EXPECT_FALSE(cache->cleaning);
    EXPECT_EQ(log_count("cleaning triggered"), 1);
    EXPECT_EQ(log_count("before cleaning: memory: 10 entries"), 1);
    EXPECT_EQ(log_count("after cleaning: memory: 3 entries"), 1);
    expect_counters_exact();
    cache->cache_close(held, false);
}

TEST_F(CacheCleanTest, ObjectsNearTheLimitAreCleanedDownTo500) {
    load("");
    max_mementries = 600;  // 520 objects + 500 reach it: the limit is 500
    store_aged(520, 10);
    {
        // Twenty long unused ones, the rest recent: cleaning resolves
        // access times to 1/128 of their span.
        auto guard = locked();
        for (int n = 0; n < 520; n++) object(n)->accessed = n >= 500 ? now - 100000 - n : now - 10;
    }
    clean();
    std::vector<int> expected;
    for (int n = 0; n < 500; n++) expected.push_back(n);
    EXPECT_EQ(kept(520), expected);
    expect_counters_exact();
}

TEST_F(CacheCleanTest, BufferingAidsGoAfterAMinuteAndNotBefore) {
    load("");
    ASSERT_TRUE(store(url_of(0), 100));
    ASSERT_TRUE(store(url_of(1), 100, CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE));
    ASSERT_TRUE(store(url_of(2), 100, CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE));
    {
        auto guard = locked();
        for (int n = 0; n < 3; n++) object(n)->accessed = now - 600;
        object(1)->stored = now - CACHE_DISCARD_AGE - 1;
        object(2)->stored = now - CACHE_DISCARD_AGE + 5;
    }
    // Memory far over budget: the plain object goes, the young aid stays.
    budget(1, 0);
    clean();
    EXPECT_EQ(kept(3), (std::vector<int>{2}));
    EXPECT_EQ(cache->clean_state, 2);
    EXPECT_EQ(log_count("memory cache: underdimensioned, please consider increasing memory cache size"), 1);
    expect_counters_exact();
}

TEST_F(CacheCleanTest, AgedBufferingAidGoesWithinBudgetToo) {
    load("");
    ASSERT_TRUE(store(url_of(0), 100));
    ASSERT_TRUE(store(url_of(1), 100, CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE));
    {
        auto guard = locked();
        object(1)->stored = now - CACHE_DISCARD_AGE - 1;
    }
    clean();
    EXPECT_EQ(kept(2), (std::vector<int>{0}));
    expect_counters_exact();
}

TEST_F(CacheCleanTest, OverfullStoreIsCleanedAtLeast10000000BelowItsUse) {
    const size_t body = 1000000;
    const uint64_t each = response(body).size() + body;
    // A little over capacity after 12 objects; the configured amount is
    // smaller than the least one cleaning frees.
    load(store_entry(directory, 12 * each - 500000, 1000000));
    store_aged(12, body);
    const Store& disk = cache->stores.front();
    EXPECT_EQ(disk.bytes_used, 12 * each);
    EXPECT_TRUE(disk.full);
    clean();
    EXPECT_EQ(disk.clean_target, 12 * each - 10000000);
    EXPECT_EQ(kept(12), (std::vector<int>{0, 1}));
    EXPECT_EQ(disk.bytes_used, 2 * each);
    EXPECT_FALSE(disk.full);
    EXPECT_EQ(log_count(("before cleaning: disk store: " + directory + ", entries: 12 entries").c_str()), 1);
    EXPECT_EQ(log_count(("after cleaning: disk store: " + directory + ", entries: 2 entries").c_str()), 1);
    expect_counters_exact();
}

// A store out of space takes objects again as soon as cleaning has removed
// files from it, without waiting for its retry.
TEST_F(CacheCleanTest, StoreOutOfSpaceTakesObjectsAgainOnceCleaned) {
    load(store_entry(directory, 1ull << 30, 10000000));
    store_aged(12, 1000000);
    Store& disk = cache->stores.front();
    cache_store_out_of_space(&disk, now);
    auto on_disk = [this](const std::string& url) {
        auto guard = locked();
        CACHEMAP* found = cache->hash_find(url.c_str());
        return found && (found->flags & CACHE_DISK);
    };
    ASSERT_TRUE(store("http://clean.example/while-full", 100));
    EXPECT_FALSE(on_disk("http://clean.example/while-full"));
    clean();
    EXPECT_LT(kept(12).size(), 12u);
    ASSERT_TRUE(store("http://clean.example/after", 100));
    EXPECT_TRUE(on_disk("http://clean.example/after"));
    expect_counters_exact();
}

TEST_F(CacheCleanTest, DiskObjectsLeaveMemoryButStayInTheirStore) {
    load(store_entry(directory, 1ull << 30, 10000000));
    const size_t body = 10000;
    const unsigned each = unsigned(response(body).size() + body);
    store_aged(4, body);
    budget(3 * each, each);
    clean();
    EXPECT_EQ(kept(4), (std::vector<int>{0, 1, 2, 3}));
    auto guard = locked();
    for (int n = 0; n < 4; n++) {
        bool mapped = object(n)->flags & CACHE_MEM;
        EXPECT_EQ(mapped, n < 2) << n;
        EXPECT_TRUE(object(n)->flags & CACHE_DISK) << n;
    }
    EXPECT_EQ(cache->stores.front().entries, 4);
    guard.unlock();
    expect_counters_exact();
}

TEST_F(CacheCleanTest, CleanTargetOfAStore) {
    struct Case {
        const char* name;
        uint64_t size;
        unsigned clean_amount;
        uint64_t bytes_used;
        bool full;
        uint64_t target;
    } cases[] = {
        {"within capacity", 50000000, 1000000, 40000000, false, 50000000},
        {"over by little, small amount", 50000000, 1000000, 50000001, false, 40000001},
        {"over, larger amount", 50000000, 30000000, 60000000, false, 30000000},
        {"full within capacity", 50000000, 0, 40000000, true, 30000000},
        {"full, less than one cleaning", 50000000, 0, 9999999, true, UINT64_MAX},
        {"no capacity", 0, 20000000, 15000000, false, UINT64_MAX},
    };
    for (const Case& c : cases) {
        load(store_entry(directory, c.size, c.clean_amount));
        Store& store = cache->stores.front();
        store.bytes_used = c.bytes_used;
        store.full = c.full;
        EXPECT_EQ(cache_clean_target(store), c.target) << c.name;
        store.bytes_used = 0;
    }
}

TEST_F(CacheCleanTest, UsedPercent) {
    struct Case {
        uint64_t used, capacity;
        unsigned percent;
    } cases[] = {
        {0, 0, 0}, {0, 100, 0}, {5, 0, 100}, {50, 200, 25}, {1, 3, 33}, {300, 200, 150},
        {1ull << 40, 1, UINT_MAX}, {6ull << 30, 8ull << 30, 75},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cache_used_percent(c.used, c.capacity), c.percent) << c.used << "/" << c.capacity;
}

TEST_F(CacheCleanTest, NotDueWarnsOnceBetweenRuns) {
    load(store_entry(directory, 1ull << 30, 10000000), "3600");
    const size_t body = 1000;
    const unsigned each = unsigned(response(body).size() + body);
    store_aged(4, body);
    clean();  // the first run is always due
    EXPECT_EQ(kept(4).size(), 4u);
    EXPECT_EQ(cache->clean_state, 0);
    const char* memory_warning = "can not clean for next";
    const char* store_warning = "is underdimensioned, please consider increasing it";
    budget(2 * each, 0);
    Store& disk = cache->stores.front();
    uint64_t used = disk.bytes_used;
    disk.bytes_used = *disk.size + 1;
    clean();
    EXPECT_EQ(log_count(memory_warning), 1);
    EXPECT_EQ(log_count("maybe too less, if system has more free memory"), 1);
    EXPECT_EQ(log_count(store_warning), 1);
    EXPECT_EQ(cache->clean_state, 1);
    clean();
    EXPECT_EQ(log_count(memory_warning), 1);
    EXPECT_EQ(log_count(store_warning), 1);
    // Memory above its high-water mark while not due: no warnings at all.
    cache->clean_state = 3;
    lines.clear();
    clean();
    EXPECT_EQ(log_count(memory_warning), 0);
    EXPECT_EQ(cache->clean_state, 1);
    EXPECT_EQ(kept(4).size(), 4u);  // nothing was cleaned while not due
    disk.bytes_used = used;
    expect_counters_exact();
}

TEST_F(CacheCleanTest, LookupTriggersCleaningWhenMemoryIsOverBudget) {
    load("");
    const size_t body = 1000;
    const unsigned each = unsigned(response(body).size() + body);
    store_aged(6, body);
    budget(3 * each, each);
    CACHEMAP* reader = cache->cache_open(nullptr, url_of(1).c_str(), nullptr, 0);
    ASSERT_NE(reader, nullptr);
    cache->cache_close(reader, false);
    EXPECT_EQ(kept(6), (std::vector<int>{0, 1}));
    expect_counters_exact();
}

TEST_F(CacheCleanTest, NothingUnheldToCleanIsLogged) {
    load("");
    ASSERT_TRUE(store(url_of(0), 10));
    CACHEMAP* held = cache->cache_open(nullptr, url_of(0).c_str(), nullptr, 0);
    ASSERT_NE(held, nullptr);
    budget(1, 0);
    clean();
    EXPECT_EQ(log_count("no new objects to clean"), 1);
    EXPECT_FALSE(cache->cleaning);
    EXPECT_EQ(kept(1).size(), 1u);
    cache->cache_close(held, false);
}

TEST_F(CacheCleanTest, ObjectNeitherInMemoryNorOnDiskStopsTheProcess) {
    load("");
    ASSERT_TRUE(store(url_of(0), 10));
    EXPECT_FATAL("cache_clean", "clean", {
        auto guard = locked();
        object(0)->flags &= ~CACHE_MEM;
        cache->clean();
        _exit(0);
    });
}

TEST(CacheFlagString, NamesInBitOrder) {
    struct Case {
        unsigned flags;
        const char* text;
    } cases[] = {
        {0, ""},
        {CACHE_CONDITION, ""},
        {CACHE_DISK | CACHE_MEM | CACHE_CLEAN, "CACHE_DISK, CACHE_MEM, CACHE_CLEAN"},
        {CACHE_WRITING | CACHE_CONDITION, "CACHE_WRITING"},
        {CACHE_FORCE | CACHE_WRITING, "CACHE_WRITING, CACHE_FORCE"},
        {0x3fff,
         "CACHE_WRITING, CACHE_INVALID, CACHE_EXPIRED, CACHE_VALIDATE, CACHE_PREFETCHED, CACHE_VIOLATION, "
         "CACHE_OFFLINE, CACHE_DISK, CACHE_MEM, CACHE_CLEAN, CACHE_BUFFERWAIT, CACHE_DISCARD, CACHE_FORCE"},
        {0x4000 | CACHE_INVALID, "CACHE_INVALID"},
    };
    shipped_description();
    CacheSection cache;
    for (const Case& c : cases) {
        CACHEMAP object{};
        object.flags = c.flags;
        EXPECT_EQ(cache.flag_string(&object), c.text) << std::hex << c.flags;
    }
    EXPECT_EQ(cache.flag_string(nullptr), "");
}

}  // namespace
