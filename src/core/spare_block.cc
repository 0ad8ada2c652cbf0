#include "spare_block.h"
#include "fatal.h"
#include <cstdlib>

SpareBlock::~SpareBlock() { free(block); }

char* SpareBlock::take(size_t wanted) {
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
        return;
    }
    free(returned);
}

SpareBlockPtr spare_block_take(SpareBlock& spare, size_t size, const char* function) {
    char* block = spare.take(size);
    if (!block) FATAL_ALLOC(function, (unsigned)size);
    return SpareBlockPtr(block, SpareBlockReturn{&spare, size});
}
