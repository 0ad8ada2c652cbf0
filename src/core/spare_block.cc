/*
 * Keeps one malloc block per spare for its thread's next use and links every spare that has kept
 * one into a thread-local list, so that spare_blocks_release reaches them all without knowing
 * their users. take empties the spare and give_back refills it, while area lends the block and
 * keeps it. Threads share just the releases counter.
 */
#include "spare_block.h"
#include "fatal.h"
#include <atomic>
#include <cstdlib>

namespace {

// The calling thread's spares that ever kept a block. A plain pointer, so
// that it outlives every spare destroyed at the thread's end.
thread_local SpareBlock* listed_spares = nullptr;

std::atomic<unsigned long> releases{0};

void spare_list(SpareBlock* spare) {
    if (spare->listed) return;
    spare->listed = true;
    spare->next_listed = listed_spares;
    listed_spares = spare;
}

void spare_unlist(SpareBlock* spare) {
    if (!spare->listed) return;
    // Walks the links rather than the spares, so removing the head needs no separate case.
    for (SpareBlock** at = &listed_spares; *at; at = &(*at)->next_listed) {
        if (*at == spare) {
            *at = spare->next_listed;
            break;
        }
    }
    spare->listed = false;
    spare->next_listed = nullptr;
}

}  // namespace

SpareBlock::~SpareBlock() {
    // Must come first: a later spare_blocks_release on this thread would otherwise follow a
    // pointer to a destroyed spare.
    spare_unlist(this);
    free(block);
}

char* SpareBlock::take(size_t wanted) {
    // The size must match exactly: with 8192 bytes kept, a request for 4096 gets a new block and
    // the spare stays as it is.
    if (block && size == wanted) {
        char* kept = block;
        block = nullptr;
        return kept;
    }
    return static_cast<char*>(malloc(wanted));
}

void SpareBlock::give_back(char* returned, size_t returned_size) {
    if (returned && !block) {
        block = returned;
        size = returned_size;
        spare_list(this);
        return;
    }
    free(returned);
}

char* SpareBlock::area(size_t wanted) {
    if (block && size >= wanted) return block;
    // The old contents are not carried over, and if malloc then fails the spare is left empty with
    // size 0.
    release();
    block = static_cast<char*>(malloc(wanted));
    if (!block) return nullptr;
    size = wanted;
    spare_list(this);
    return block;
}

void SpareBlock::release() {
    free(block);
    block = nullptr;
    size = 0;
}

void spare_blocks_release() {
    bool freed = false;
    for (SpareBlock* spare = listed_spares; spare; spare = spare->next_listed) {
        // Spares stay listed after losing their block, so only a block actually present makes this
        // call count.
        freed = freed || spare->block != nullptr;
        spare->release();
    }
    if (freed) releases.fetch_add(1, std::memory_order_relaxed);
}

unsigned long spare_blocks_releases() { return releases.load(std::memory_order_relaxed); }

SpareBlockPtr spare_block_take(SpareBlock& spare, size_t size, const char* function) {
    char* block = spare.take(size);
    if (!block) FATAL_ALLOC(function, (unsigned)size);
    return SpareBlockPtr(block, SpareBlockReturn{&spare, size});
}
