#include "spare_block.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <new>
#include <thread>

namespace {

const size_t BLOCK = 65536;

// Ways a spare comes to keep a block.
struct KeepCase {
    const char* name;
    void (*keep)(SpareBlock& spare);
};

void keep_given_back(SpareBlock& spare) { spare.give_back(spare.take(BLOCK), BLOCK); }
void keep_through_pointer(SpareBlock& spare) { SpareBlockPtr block = spare_block_take(spare, BLOCK, "test"); }
void keep_as_area(SpareBlock& spare) { ASSERT_NE(spare.area(BLOCK), nullptr); }

const KeepCase KEEP_CASES[] = {
    {"given back", keep_given_back},
    {"returned by its pointer", keep_through_pointer},
    {"used as an area", keep_as_area},
};

}  // namespace

// Whatever way a block was kept, the release frees it and the spare serves
// the next use with a whole new block.
TEST(SpareBlock, ReleasedSpareServesTheNextUseAnew) {
    for (const KeepCase& c : KEEP_CASES) {
        SCOPED_TRACE(c.name);
        SpareBlock spare;
        c.keep(spare);
        ASSERT_NE(spare.block, nullptr);
        unsigned long before = spare_blocks_releases();
        spare_blocks_release();
        EXPECT_EQ(spare.block, nullptr);
        EXPECT_EQ(spare.size, 0u);
        EXPECT_GT(spare_blocks_releases(), before);

        SpareBlockPtr taken = spare_block_take(spare, 2 * BLOCK, "test");
        memset(taken.get(), 'x', 2 * BLOCK);  // all of it usable
        taken.reset();
        EXPECT_EQ(spare.size, 2 * BLOCK);
        char* area = spare.area(BLOCK);
        ASSERT_NE(area, nullptr);
        EXPECT_EQ(area, spare.block);  // the kept block is large enough
        memset(area, 'y', BLOCK);
    }
}

TEST(SpareBlock, ReleaseFreesEverySpareOfTheThread) {
    SpareBlock a, b, c;
    keep_given_back(a);
    keep_as_area(b);
    keep_through_pointer(c);
    unsigned long before = spare_blocks_releases();
    spare_blocks_release();
    EXPECT_EQ(a.block, nullptr);
    EXPECT_EQ(b.block, nullptr);
    EXPECT_EQ(c.block, nullptr);
    EXPECT_GT(spare_blocks_releases(), before);
}

TEST(SpareBlock, AreaGrowsOnlyWhenMoreIsWanted) {
    SpareBlock spare;
    char* small = spare.area(BLOCK);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(spare.area(BLOCK / 2), small);
    char* large = spare.area(4 * BLOCK);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(spare.size, 4 * BLOCK);
    memset(large, 'z', 4 * BLOCK);
}

// A spare that ended (its thread's storage torn down) is no longer reached
// by a release: the storage it lay in may hold anything by then.
TEST(SpareBlock, EndedSpareIsLeftOutOfTheRelease) {
    SpareBlock kept;
    keep_given_back(kept);
    alignas(SpareBlock) unsigned char storage[sizeof(SpareBlock)];
    auto* ended = new (storage) SpareBlock;
    keep_given_back(*ended);
    ended->~SpareBlock();
    memset(storage, 0xab, sizeof storage);  // a stale pointer would be freed
    spare_blocks_release();
    EXPECT_EQ(kept.block, nullptr);
}

// Each thread releases its own spares only: another thread's block may be in
// use by it at that moment.
TEST(SpareBlock, ReleaseLeavesOtherThreadsSpares) {
    SpareBlock mine;
    keep_given_back(mine);
    char* block = mine.block;
    std::thread other([] {
        SpareBlock theirs;
        keep_as_area(theirs);
        spare_blocks_release();
        EXPECT_EQ(theirs.block, nullptr);
    });
    other.join();
    EXPECT_EQ(mine.block, block);
    spare_blocks_release();
}
