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

    SpareBlock() = default;
    SpareBlock(const SpareBlock&) = delete;
    SpareBlock& operator=(const SpareBlock&) = delete;
    ~SpareBlock();

    // The kept block when it has `wanted` bytes, else a new uninitialised
    // one; null when the allocator fails.
    char* take(size_t wanted);
    // Keeps `returned` when no block is kept, frees it otherwise.
    void give_back(char* returned, size_t returned_size);
};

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
