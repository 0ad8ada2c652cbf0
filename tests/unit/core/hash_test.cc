#include "hash.h"
#include "fatal_death.h"
#include <gtest/gtest.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

char* heap_text(const char* text) { return strdup(text); }

std::vector<std::string> chain_keys(const HASH_TABLE* table, int bucket) {
    std::vector<std::string> keys;
    for (HASH_ENTRY* e = table->buckets[bucket]; e; e = e->next) keys.emplace_back(e->key);
    return keys;
}

struct TableDeleter {
    void operator()(HASH_TABLE* t) const { hash_destroy(t); }
};
using Table = std::unique_ptr<HASH_TABLE, TableDeleter>;

}  // namespace

TEST(HashKey, SpreadsBytesAsSignedValues) {
    struct Case {
        unsigned n;
        const char* key;
        unsigned bucket;
    } cases[] = {
        {256, "a", 97},
        {256, "\xE9", 219},  // a byte above 127 counts as negative
        {16, "a", 1},
        {16, "A", 7},
        {256, "", 0},
        {0, "a", 0},  // no buckets: still an index that cannot overrun
    };
    for (const Case& c : cases) EXPECT_EQ(hash_key(c.n, c.key), c.bucket) << c.key << " / " << c.n;
}

TEST(HashTable, SecondInsertOfAKeyKeepsTheFirstEntryAndValue) {
    Table table(hash_create(16));
    HASH_ENTRY* first = hash_insert(table.get(), "host", heap_text("one"));
    first->stamp = 1234;
    HASH_ENTRY* again = hash_insert(table.get(), "host", heap_text("two"));
    EXPECT_EQ(first, again);
    EXPECT_STREQ(static_cast<char*>(again->value), "one");
    EXPECT_EQ(again->stamp, 1234);
    EXPECT_EQ(hash_insert(table.get(), nullptr, nullptr), nullptr);
    EXPECT_EQ(hash_search(table.get(), nullptr), nullptr);
}

TEST(HashTable, CaseIsIgnoredOnlyWithinABucket) {
    // a and A fall into different buckets of 16: no match.
    Table spread(hash_create(16));
    hash_insert(spread.get(), "a", heap_text("x"));
    EXPECT_NE(hash_search(spread.get(), "a"), nullptr);
    EXPECT_EQ(hash_search(spread.get(), "A"), nullptr);
    // With one bucket every key shares the chain: the comparison is case-blind.
    Table single(hash_create(1));
    HASH_ENTRY* e = hash_insert(single.get(), "Example.COM", heap_text("x"));
    EXPECT_EQ(hash_search(single.get(), "example.com"), e);
    EXPECT_EQ(hash_insert(single.get(), "EXAMPLE.com", heap_text("y")), e);
}

TEST(HashTable, ChainsKeepInsertionOrderThroughPurges) {
    Table table(hash_create(1));
    for (const char* k : {"x", "y", "z", "w"}) hash_insert(table.get(), k, heap_text(k));
    EXPECT_EQ(chain_keys(table.get(), 0), (std::vector<std::string>{"x", "y", "z", "w"}));
    hash_purge(table.get(), "x");  // head
    hash_purge(table.get(), "z");  // middle
    hash_purge(table.get(), "absent");
    hash_purge(table.get(), nullptr);
    EXPECT_EQ(chain_keys(table.get(), 0), (std::vector<std::string>{"y", "w"}));
    EXPECT_NE(hash_search(table.get(), "w"), nullptr);
    hash_purge(table.get(), "W");  // case-blind within the bucket
    EXPECT_EQ(chain_keys(table.get(), 0), (std::vector<std::string>{"y"}));
}

TEST(HashTable, ExpiresByAge) {
    Table table(hash_create(8));
    time_t now = time(nullptr);
    struct {
        const char* key;
        time_t stamp;
    } entries[] = {{"old", now - 100}, {"unset", 0}, {"now", now}, {"future", now + 1000}};
    for (auto& e : entries) hash_insert(table.get(), e.key, heap_text(e.key))->stamp = e.stamp;

    EXPECT_EQ(hash_expire(table.get(), 50), 2);  // "old" and the never-stamped one
    EXPECT_EQ(hash_search(table.get(), "old"), nullptr);
    EXPECT_EQ(hash_search(table.get(), "unset"), nullptr);
    EXPECT_NE(hash_search(table.get(), "now"), nullptr);

    EXPECT_EQ(hash_expire(table.get(), 0), 1);  // stamped at or before this second
    EXPECT_NE(hash_search(table.get(), "future"), nullptr);

    // An age beyond the current time wraps and expires everything.
    EXPECT_EQ(hash_expire(table.get(), UINT_MAX), 1);
    EXPECT_EQ(hash_expire(table.get(), UINT_MAX), 0);
}

TEST(HashTableDeathTest, MissingTableIsAnInternalFault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_FATAL("hash", "hash_search", hash_search(nullptr, "a"));
    // A value handed over for a key already present must be a heap block.
    EXPECT_FATAL("hash", "hash_insert", {
        HASH_TABLE* t = hash_create(4);
        hash_insert(t, "k", strdup("v"));
        hash_insert(t, "k", nullptr);
        _exit(77);
    });
}
