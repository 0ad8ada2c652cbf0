// The password cache: where a user's entries lie, what search, purge, flush
// and expiry find and remove, the bound on its size, that it never holds a
// password in the clear, and the locked front the access check calls.
#include "password_cache.h"
#include "fatal_death.h"
#include "global.h"
#include "settings.h"
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// Tables are released through password_cache_destroy, also when a failed ASSERT leaves a test
// early. The front tests don't use this deleter: there the table hangs in global and their
// TearDown destroys it.
struct TableDeleter {
    void operator()(PASSWORD_CACHE_TABLE* t) const { password_cache_destroy(t); }
};
using Table = std::unique_ptr<PASSWORD_CACHE_TABLE, TableDeleter>;

// The key's per-byte addend is the configured size; the tests use the default.
class PasswordCacheTest : public ::testing::Test {
protected:
    // The configured size goes into the key sum once for each byte of the user, however many
    // chains the table has. For "a" the sum is 10081, which is chain 1970 of 8111 but chain 81 of
    // 100. Without a pinned size, the keys expected below would not hold.
    void SetUp() override {
        saved_size_ = password_cachesize;
        password_cachesize = 8111;
    }
    void TearDown() override { password_cachesize = saved_size_; }

private:
    int saved_size_ = 0;
};

// A miss becomes 0, so hit and miss can be compared in one step. This works because the results
// stored in these tests are 1 or 2; an entry with result 0 would look like a miss.
int result_of(PASSWORD_CACHE_TABLE* table, const char* user, const char* password) {
    const PASSWORD_CACHE_ENTRY* entry = password_cache_search(table, user, password);
    return entry ? entry->result : 0;
}

}  // namespace

// Each byte adds its own term and the sum is then reduced by the chain count. "ab" adds 10081 and
// 10101, and 20182 less twice 8111 is 3960. The long user sums to 5040500000, which wraps to
// 745532704 and leaves 2028. A byte of 0xE9 must count as -23: taken as 233 it would land in chain
// 4732 instead of 7643.
TEST_F(PasswordCacheTest, KeySpreadsUserBytesAsSignedValues) {
    const std::string long_user(500000, 'a');  // enough bytes to wrap the 32-bit sum
    struct Case {
        int n;
        const char* user;
        unsigned key;
    } cases[] = {
        {8111, "", 0},
        {7, "", 0},
        {8111, "a", 1970},  // 8111 + 20*97 + 24 + 6 = 10081
        {100, "a", 81},
        {8111, "ab", 3960},
        {8111, "\xE9", 7643},  // -23: 8111 - 460 - 6 - 2, shifts rounding down
        {100, "\xE9", 43},
        {8111, long_user.c_str(), 2028},
        {1, "anyone", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(password_cache_key(c.n, c.user), c.key) << c.n << " " << c.user;
}

// An empty name is a user like others, unlike a null one, which insert refuses. It adds nothing to
// the key sum, so it lies in bucket 0 for whatever number of chains.
TEST_F(PasswordCacheTest, EmptyUserLiesInChainZero) {
    Table table(password_cache_create(7));
    password_cache_insert(table.get(), "", "pw", 1);
    ASSERT_NE(table->buckets[0], nullptr);
    EXPECT_EQ(table->buckets[0]->user, "");
    EXPECT_EQ(result_of(table.get(), "", "pw"), 1);
}

// One chain for everyone, so each operation must tell users apart itself.
TEST_F(PasswordCacheTest, PairsAreFoundAndRemovedByUserAndPassword) {
    Table table(password_cache_create(1));
    PASSWORD_CACHE_TABLE* t = table.get();
    password_cache_insert(t, "alice", "wrong", 2);
    password_cache_insert(t, "alice", "right", 1);
    password_cache_insert(t, "bob", "right", 1);
    password_cache_insert(t, "Alice", "right", 1);

    struct Case {
        const char* user;
        const char* password;
        int result;
    } lookups[] = {
        {"alice", "wrong", 2}, {"alice", "right", 1}, {"alice", "Right", 0}, {"alice", "", 0},
        {"bob", "right", 1},   {"bob", "wrong", 0},   {"carol", "right", 0}, {nullptr, "right", 0},
        {"alice", nullptr, 0},
    };
    // Both halves of the pair must match exactly, case included. A null user or password is a
    // plain miss, not a fatal error.
    for (const Case& c : lookups) {
        EXPECT_EQ(result_of(t, c.user, c.password), c.result)
            << (c.user ? c.user : "(null)") << ":" << (c.password ? c.password : "(null)");
    }

    password_cache_purge(t, "alice", "right");
    EXPECT_EQ(result_of(t, "alice", "right"), 0);
    EXPECT_EQ(result_of(t, "alice", "wrong"), 2);
    EXPECT_EQ(result_of(t, "Alice", "right"), 1);
    // A null argument makes the purge do nothing, so the count stays at 3: four insertions less
    // the one pair purged above.
    password_cache_purge(t, nullptr, "right");
    password_cache_purge(t, "alice", nullptr);
    EXPECT_EQ(t->count, 3u);

    // This puts the purged pair back, so alice has two entries again and one call must take both,
    // whatever their passwords. The second call finds none and returns 0. Four entries less two
    // leaves 2.
    password_cache_insert(t, "alice", "right", 1);
    EXPECT_EQ(password_cache_user_remove(t, "alice"), 2);
    EXPECT_EQ(password_cache_user_remove(t, "alice"), 0);
    EXPECT_EQ(password_cache_user_remove(t, nullptr), 0);
    EXPECT_EQ(result_of(t, "bob", "right"), 1);
    EXPECT_EQ(result_of(t, "Alice", "right"), 1);
    EXPECT_EQ(t->count, 2u);
    EXPECT_EQ(password_cache_insert(t, nullptr, "x", 1), nullptr);
    EXPECT_EQ(password_cache_insert(t, "x", nullptr, 1), nullptr);
}

// The cut-off is now less age. With age 600, now 1000599 gives 999999 and the entry stays; one
// second later the cut-off equals its stored time and it goes. For now 600 and age 601 the
// unsigned difference would be 4294967295, later than both entries, yet nothing may be removed.
TEST_F(PasswordCacheTest, ExpiryDropsEntriesStoredAtOrBeforeTheCutOff) {
    const uint32_t stored = 1000000;
    struct Case {
        uint32_t now;
        unsigned age;
        int removed;
    } cases[] = {
        {stored + 599, 600, 0},
        {stored + 600, 600, 1},
        {stored + 601, 600, 1},
        {stored, 0, 1},
        {stored - 1, 0, 0},         // stored after now: not old
        {600, 601, 0},              // an age longer than the clock has run wraps to nothing
        {stored, stored + 1, 0},
    };
    for (const Case& c : cases) {
        Table table(password_cache_create(3));
        // The stored time is overwritten through the returned entry, so the cases don't depend on
        // the real clock. Bob's entry lies 5000 seconds later, beyond each cut-off in the table,
        // and shows that expiry picks entries one by one.
        password_cache_insert(table.get(), "alice", "right", 1)->stored = stored;
        password_cache_insert(table.get(), "bob", "right", 1)->stored = stored + 5000;
        EXPECT_EQ(password_cache_expire_at(table.get(), c.age, c.now), c.removed) << c.now << " " << c.age;
        EXPECT_EQ(result_of(table.get(), "alice", "right"), c.removed ? 0 : 1);
        EXPECT_EQ(result_of(table.get(), "bob", "right"), 1);
    }
}

TEST_F(PasswordCacheTest, TheBoundDropsTheOldestEntryFirst) {
    Table table(password_cache_create(5));
    PASSWORD_CACHE_TABLE* t = table.get();
    ASSERT_EQ(t->limit, PASSWORD_CACHE_MIN_ENTRIES);
    for (size_t i = 0; i < t->limit; i++) password_cache_insert(t, ("u" + std::to_string(i)).c_str(), "pw", 1);
    EXPECT_EQ(t->count, t->limit);

    // The table is full here, so each insertion costs one entry: "late" pushes out u0 and "later"
    // u1. Age follows the order of insertion, whichever chains the users fall in.
    password_cache_insert(t, "late", "pw", 2);
    password_cache_insert(t, "later", "pw", 2);
    EXPECT_EQ(t->count, t->limit);
    EXPECT_EQ(result_of(t, "u0", "pw"), 0);
    EXPECT_EQ(result_of(t, "u1", "pw"), 0);
    EXPECT_EQ(result_of(t, "u2", "pw"), 1);
    EXPECT_EQ(result_of(t, "late", "pw"), 2);
    EXPECT_EQ(result_of(t, "later", "pw"), 2);

    // Removal elsewhere leaves room: nothing more is dropped.
    EXPECT_EQ(password_cache_user_remove(t, "u5"), 1);
    // Removing u5 took the count to one below the limit, so this insertion fills the gap. If it
    // dropped an entry all the same, that would be u2, by now the oldest.
    password_cache_insert(t, "room", "pw", 1);
    EXPECT_EQ(result_of(t, "u2", "pw"), 1);
    EXPECT_EQ(t->count, t->limit);
}

// With this many chains the limit is the product, no longer the fixed minimum that the five-chain
// table gets.
TEST_F(PasswordCacheTest, TheBoundGrowsWithTheChains) {
    Table table(password_cache_create(8111));
    EXPECT_EQ(table->limit, 8111u * PASSWORD_CACHE_ENTRIES_PER_CHAIN);
}

TEST_F(PasswordCacheTest, NoEntryHoldsThePasswordInTheClear) {
    const char* password = "Tr0ub4dor&3-horse-battery";
    Table one(password_cache_create(3));
    Table two(password_cache_create(3));
    PASSWORD_CACHE_ENTRY* a = password_cache_insert(one.get(), "alice", password, 1);
    PASSWORD_CACHE_ENTRY* b = password_cache_insert(two.get(), "alice", password, 1);
    // This scan covers the bytes of the entry object itself, not memory it points to, so the user
    // string is searched separately. User, password and chain count are the same in both tables,
    // which leaves the table's own key to make the digests differ.
    const auto* bytes = reinterpret_cast<const char*>(a);
    EXPECT_EQ(memmem(bytes, sizeof *a, password, strlen(password)), nullptr);
    EXPECT_EQ(a->user.find(password), std::string::npos);
    // Keys of their own: a digest from one process says nothing in another.
    EXPECT_NE(memcmp(a->digest, b->digest, sizeof a->digest), 0);
}

// A null user or password is tolerated, but a null table must end the process, and the message
// must name the function called. GoogleTest runs suites whose names end in DeathTest before the
// others.
TEST(PasswordCacheDeathTest, AMissingTableIsABrokenInvariant) {
    EXPECT_FATAL("password_cache", "password_cache_search", password_cache_search(nullptr, "a", "b"));
    EXPECT_FATAL("password_cache", "password_cache_insert", password_cache_insert(nullptr, "a", "b", 1));
    EXPECT_FATAL("password_cache", "password_cache_purge", password_cache_purge(nullptr, "a", "b"));
    EXPECT_FATAL("password_cache", "password_cache_user_remove", password_cache_user_remove(nullptr, "a"));
    EXPECT_FATAL("password_cache", "password_cache_expire", password_cache_expire(nullptr, 600));
}

namespace {

// The process's table, replaced by a test one for the test's span.
class PasswordCacheFrontTest : public PasswordCacheTest {
protected:
    // The process's table is set aside before the pointer is cleared, so each test starts without
    // a table and creates one if it needs it.
    void SetUp() override {
        PasswordCacheTest::SetUp();
        global_create();
        saved_ = global->password_cache;
        global->password_cache = nullptr;
    }
    // The test's table must be destroyed before the saved pointer goes back; the other way round,
    // the process's own table would be destroyed and the test's leaked. The pointer is still null
    // when a test created no table.
    void TearDown() override {
        password_cache_destroy(global->password_cache);
        global->password_cache = saved_;
        PasswordCacheTest::TearDown();
    }

private:
    PASSWORD_CACHE_TABLE* saved_ = nullptr;
};

}  // namespace

// Without a table a check reads as a miss, while the flush returns -1 to tell "no cache" from "no
// entries removed", which is 0. The null given to password_cache_clean is not the table: the timer
// test passes the same and entries are still dropped.
TEST_F(PasswordCacheFrontTest, WithoutATableNothingIsCached) {
    update_password_cache("alice", "right", 1);
    EXPECT_EQ(check_password_cache("alice", "right"), 0);
    EXPECT_EQ(password_cache_flush_user("alice"), -1);
    password_cache_clean(nullptr);
}

// Three updates leave two entries, because the second replaces the first one's result for the same
// pair. The flush then counts alice's accepted and refused passwords alike.
TEST_F(PasswordCacheFrontTest, AnUpdateReplacesThePairAndTheFlushCountsBothResults) {
    global->password_cache = password_cache_create(11);
    update_password_cache("alice", "right", 2);
    update_password_cache("alice", "right", 1);
    update_password_cache("alice", "wrong", 2);
    EXPECT_EQ(global->password_cache->count, 2u);
    EXPECT_EQ(check_password_cache("alice", "right"), 1);
    EXPECT_EQ(check_password_cache("alice", "wrong"), 2);
    EXPECT_EQ(check_password_cache("alice", "other"), 0);
    EXPECT_EQ(password_cache_flush_user("alice"), 2);
    EXPECT_EQ(check_password_cache("alice", "right"), 0);
}

TEST_F(PasswordCacheFrontTest, TheTimerDropsEntriesOlderThanTheAge) {
    global->password_cache = password_cache_create(11);
    const int saved_age = password_cachexpire;
    password_cachexpire = 600;
    update_password_cache("alice", "old", 1);
    update_password_cache("alice", "new", 1);
    // Moving the stored time back by the full age puts this entry at or before the cut-off at
    // once, without waiting. Only non-fatal checks follow, so the line restoring the age is
    // reached even when one fails.
    password_cache_search(global->password_cache, "alice", "old")->stored -= 600;
    password_cache_clean(nullptr);
    EXPECT_EQ(check_password_cache("alice", "old"), 0);
    EXPECT_EQ(check_password_cache("alice", "new"), 1);
    password_cachexpire = saved_age;
}
