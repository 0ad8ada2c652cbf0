// Object files and their descriptors: a stored object holds no descriptor
// once mapped, an object that grows step by step still reads back whole from
// memory and from its file, and a store out of space is left alone.
#include "cache_fixture.h"
#include "cache.h"
#include <cerrno>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

class CacheMapTest : public CacheTest {};

int open_descriptors() {
    DIR* listing = opendir("/proc/self/fd");
    if (!listing) return -1;
    int count = 0;
    while (readdir(listing)) count++;
    closedir(listing);
    return count;
}

// A response whose body outgrows its announced length: its mapping grows
// in steps past it.
const std::string UNDERSTATED_RESPONSE = response(10);

TEST_F(CacheMapTest, StoredObjectsHoldNoDescriptors) {
    load(store_entry(directory) + refresh_entry(1, 3600, 3600));
    ASSERT_TRUE(store("http://fd-first.example/", pattern(100)));  // the journal opens once
    int before = open_descriptors();
    ASSERT_GT(before, 0);
    const int objects = 300;
    for (int i = 0; i < objects; i++)
        ASSERT_TRUE(store("http://fd" + std::to_string(i) + ".example/", pattern(1000 + i))) << i;
    EXPECT_EQ(cache->mem_objects, objects + 1u);
    EXPECT_EQ(cache->stores.front().entries, objects + 1);
    EXPECT_LE(open_descriptors(), before + 1);
}

// Objects written side by side, each in chunks, so that every growth has to
// find its own file again.
TEST_F(CacheMapTest, GrownObjectsReadBackWhole) {
    load(store_entry(directory) + refresh_entry(1, 3600, 3600));
    struct Case {
        const char* url;
        size_t length;
        size_t chunk;
    };
    const Case cases[] = {
        {"http://grow-a.example/", 300000, 10000},  // several 64 KiB steps
        {"http://grow-b.example/", 65536 - 10, 7},  // ends just inside the first step
        {"http://grow-c.example/", 200001, 65536},  // one step per chunk
    };
    std::vector<CACHEMAP*> writers;
    std::vector<std::string> bodies;
    for (const Case& c : cases) {
        writers.push_back(create(c.url, UNDERSTATED_RESPONSE));
        ASSERT_NE(writers.back(), nullptr) << c.url;
        bodies.push_back(pattern(c.length, char('a' + bodies.size())));
    }
    int before = open_descriptors();
    for (size_t done = 0, progress = 1; progress;) {
        progress = 0;
        for (size_t i = 0; i < writers.size(); i++) {
            size_t offset = done * cases[i].chunk;
            if (offset >= cases[i].length) continue;
            size_t length = std::min(cases[i].chunk, cases[i].length - offset);
            ASSERT_EQ(cache->add(writers[i], bodies[i].data() + offset, (unsigned)length), 0) << cases[i].url;
            progress++;
        }
        done++;
    }
    EXPECT_LE(open_descriptors(), before);
    for (CACHEMAP* writer : writers) cache->cache_close(writer, true);
    for (size_t i = 0; i < writers.size(); i++) {
        EXPECT_EQ(file_contents(path_of(cases[i].url)), UNDERSTATED_RESPONSE + bodies[i]) << cases[i].url;
        CACHEMAP* object = cache->cache_open(nullptr, cases[i].url, nullptr, 0);
        ASSERT_NE(object, nullptr) << cases[i].url;
        EXPECT_EQ(body_of(object), bodies[i]) << cases[i].url;
        {
            auto guard = locked();
            EXPECT_EQ(object->fd, -1);
            EXPECT_EQ(object->mapped, object->size);
        }
        cache->cache_close(object, false);
    }
    expect_counters_exact();
}

// A file that cannot be opened again for a growth (gone, or no descriptor
// left) gives the object up; the request goes on uncached.
TEST_F(CacheMapTest, GrowthWithoutItsFileGivesTheObjectUp) {
    load(store_entry(directory) + refresh_entry(1, 3600, 3600));
    std::string url = "http://vanished.example/";
    CACHEMAP* object = create(url, UNDERSTATED_RESPONSE);
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(unlink(path_of(url).c_str()), 0);
    std::string body = pattern(300000);
    EXPECT_EQ(cache->add(object, body.data(), (unsigned)body.size()), -1);
    cache->cache_close(object, false);
    EXPECT_FALSE(cache->exists(url.c_str()));
    EXPECT_EQ(cache->stores.front().entries, 0);
    expect_counters_exact();
}

int reservations = 0;
int fallocate_counting_no_space(int, off_t, off_t) {
    reservations++;
    return ENOSPC;
}

bool on_disk(CacheSection& cache, const std::string& url) {
    std::unique_lock<Section> guard(cache);
    CACHEMAP* object = cache.hash_find(url.c_str());
    return object && (object->flags & CACHE_DISK);
}

// A full disk is tried once, not for every object (each try logs); objects
// meanwhile stay in memory, and the store is tried again a clean interval
// later.
TEST_F(CacheMapTest, StoreOutOfSpaceIsTriedOncePerInterval) {
    load(store_entry(directory) + refresh_entry(1, 3600, 3600));
    reservations = 0;
    cache_map_calls.fallocate = fallocate_counting_no_space;
    EXPECT_FALSE(store("http://nospace.example/", pattern(100)));
    for (int i = 0; i < 50; i++) {
        std::string url = "http://nospace" + std::to_string(i) + ".example/";
        ASSERT_TRUE(store(url, pattern(100)));
        EXPECT_FALSE(on_disk(*cache, url)) << url;
    }
    EXPECT_EQ(reservations, 1);
    Store& disk = cache->stores.front();
    EXPECT_TRUE(disk.full);
    EXPECT_EQ(disk.entries, 0);

    // Still no space when the interval is over: one more try, then quiet.
    disk.no_space_at -= 30;
    EXPECT_FALSE(store("http://retry-fails.example/", pattern(100)));
    EXPECT_TRUE(store("http://after-retry.example/", pattern(100)));
    EXPECT_EQ(reservations, 2);

    // Space again: the next try keeps the object on disk, and later ones too.
    cache_map_calls = saved_calls;
    disk.no_space_at -= 30;
    for (const char* url : {"http://space-again.example/", "http://space-still.example/"}) {
        ASSERT_TRUE(store(url, pattern(100)));
        EXPECT_TRUE(on_disk(*cache, url)) << url;
    }
    EXPECT_EQ(disk.entries, 2);
    expect_counters_exact();
}

TEST(CacheStoreRetryDue, OnlyAfterTheInterval) {
    struct Case {
        time_t since;
        time_t now;
        bool due;
    } cases[] = {
        {1000, 1000, false}, {1000, 1029, false}, {1000, 1030, true},
        {1000, 5000, true},  {1000, 999, true},  // the clock went back
    };
    for (const Case& c : cases) EXPECT_EQ(cache_store_retry_due(c.since, c.now, 30), c.due) << c.since << " " << c.now;
}

}  // namespace
