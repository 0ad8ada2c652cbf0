// A block that a thread keeps for its next use of the same size. Buffers
// that every request takes and hands back cost more from the allocator than
// the work done in them; one spare per thread and use avoids that.
#ifndef QUORVANEL_SPARE_BLOCK_H
#define QUORVANEL_SPARE_BLOCK_H

#include <cstddef>
#include <memory>

// Declared thread_local by each user. Blocks come from malloc, so a block
// taken may be grown with realloc and given back later.
struct SpareBlock {
    char* block = nullptr;
    size_t size = 0;
    // The thread's spares that ever kept a block, for spare_blocks_release.
    SpareBlock* next_listed = nullptr;
    bool listed = false;

    SpareBlock() = default;
    SpareBlock(const SpareBlock&) = delete;
    SpareBlock& operator=(const SpareBlock&) = delete;
    ~SpareBlock();

    // The kept block when it has `wanted` bytes, else a new uninitialised
    // one; null when the allocator fails.
    char* take(size_t wanted);
    // Keeps `returned` when no block is kept, frees it otherwise.
    void give_back(char* returned, size_t returned_size);
    // The kept block itself, used in place and never handed out: a scratch
    // area of at least `wanted` bytes. Null when the allocator fails.
    char* area(size_t wanted);
    // Frees the kept block; the next take or area allocates anew.
    void release();
};

// Frees the blocks kept by every spare of the calling thread. A worker about
// to wait for a quiet client, or for its next connection, holds no buffers
// then: a thousand idle keep-alive clients would otherwise keep a thousand
// sets of request buffers resident.
void spare_blocks_release();
// Calls of spare_blocks_release that freed a block, over all threads.
unsigned long spare_blocks_releases();

// Gives its block back to the spare it came from.
struct SpareBlockReturn {
    SpareBlock* spare;
    size_t size;
    void operator()(char* block) const { spare->give_back(block, size); }
};
using SpareBlockPtr = std::unique_ptr<char[], SpareBlockReturn>;

// A block of `size` bytes from `spare` that returns there when released; a
// failed allocation is the fatal-allocation path.
SpareBlockPtr spare_block_take(SpareBlock& spare, size_t size, const char* function);

#endif
