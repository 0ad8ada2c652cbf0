/*
 * Checks that stack pages below the running frame can go back to the system while the frames in
 * use stay whole. The range arithmetic is tested alone on made-up addresses. The effect is tested
 * on a thread with a chosen stack size: release_body dirties its stack, counts resident pages,
 * releases, counts again and reports through a Seen owned by the creating thread, which reads it
 * only after the join and so needs no lock.
 */
#include "stack_release.h"
#include <alloca.h>
#include <cstring>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// The end is the frame less what is kept, rounded down to a page: 0x20800 - 0x1000 = 0x1f800,
// which gives 0x1f000. The begin is low rounded up. Where no whole page lies between the two, both
// ends are 0.
TEST(StackRelease, RangeIsWholePagesBelowWhatIsKept) {
    const uintptr_t P = 0x1000;
    struct Case {
        const char* name;
        uintptr_t low, high, frame;
        size_t page, kept;
        uintptr_t begin, end;
    } cases[] = {
        {"frame high on the stack", 0x10000, 0x100000, 0x20800, P, P, 0x10000, 0x1f000},
        {"unaligned low rounds up", 0x10010, 0x100000, 0x20800, P, P, 0x11000, 0x1f000},
        {"kept exactly to a page", 0x10000, 0x100000, 0x21000, P, P, 0x10000, 0x20000},
        {"frame within what is kept", 0x10000, 0x100000, 0x10800, P, P, 0, 0},
        {"frame just past what is kept", 0x10000, 0x100000, 0x11001, P, P, 0, 0},
        {"less than a page between", 0x10010, 0x100000, 0x12000, P, P, 0, 0},
        {"frame below the stack", 0x10000, 0x100000, 0x8000, P, P, 0, 0},
        {"frame on memory above the stack", 0x10000, 0x100000, 0x100000, P, P, 0, 0},
        {"no page size", 0x10000, 0x100000, 0x20800, 0, P, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StackRange r = stack_unused_range(c.low, c.high, c.frame, c.page, c.kept);
        EXPECT_EQ(r.begin, c.begin);
        EXPECT_EQ(r.end, c.end);
        if (r.end > r.begin) {
            EXPECT_LE(r.end + c.kept, c.frame);
            EXPECT_GE(r.begin, c.low);
        }
    }
}

// A deep call: touches `bytes` of stack below its caller.
__attribute__((noinline)) void stack_touch(size_t bytes) {
    // Without noinline the alloca area could stay part of the caller's frame instead of ending on
    // return.
    volatile char* area = static_cast<volatile char*>(alloca(bytes));
    for (size_t i = 0; i < bytes; i += 256) area[i] = char(i);
}

size_t resident_pages(uintptr_t begin, uintptr_t end) {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    if (end <= begin) return 0;
    std::vector<unsigned char> map((end - begin) / page);
    // mincore writes one byte per page, with residency in bit 0. A failed call yields the largest
    // size_t, which cannot pass for "no pages left".
    if (mincore(reinterpret_cast<void*>(begin), end - begin, map.data()) != 0) return size_t(-1);
    size_t n = 0;
    for (unsigned char bit : map) n += bit & 1;
    return n;
}

struct Seen {
    bool released = false;
    size_t before = 0, after = 0;
    bool frame_intact = false;
};

void* release_body(void* arg) {
    auto* seen = static_cast<Seen*>(arg);
    char marker[512];
    memset(marker, 'm', sizeof marker);
    pthread_attr_t attr;
    void* address = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
    pthread_attr_getstack(&attr, &address, &size);
    pthread_attr_destroy(&attr);
    uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    // Rounded up to a page boundary, because mincore refuses an unaligned start.
    uintptr_t low = (reinterpret_cast<uintptr_t>(address) + page - 1) / page * page;
    // Well below this frame, clear of the calls made from here.
    uintptr_t below = (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - 64 * 1024) / page * page;

    stack_touch(512 * 1024);
    seen->before = resident_pages(low, below);
    seen->released = stack_unused_release();
    seen->after = resident_pages(low, below);
    stack_touch(512 * 1024);  // the stack grows into the pages again
    seen->frame_intact = true;
    for (char c : marker) seen->frame_intact = seen->frame_intact && c == 'm';
    return nullptr;
}

TEST(StackRelease, PagesBelowTheCallerGoBackAndTheCallersFramesStay) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 2 << 20), 0);
    Seen seen;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, release_body, &seen), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(seen.released);
    // With 4 KiB pages, 448 KiB is 112 pages, so 64 leaves room for some not being resident.
    EXPECT_GE(seen.before, 64u);  // most of the 448 KiB touched below
    EXPECT_EQ(seen.after, 0u);
    EXPECT_TRUE(seen.frame_intact);
}

// The main thread's stack is grown by the system on demand; its bounds are
// not looked up, and nothing is given back.
TEST(StackRelease, MainThreadIsLeftAlone) { EXPECT_FALSE(stack_unused_release()); }

}  // namespace
