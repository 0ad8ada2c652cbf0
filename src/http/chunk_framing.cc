// Chunk-size lines as every sender of chunked data writes them.
#include "chunk_framing.h"
#include <cinttypes>
#include <cstdio>

ChunkSizeLine chunk_size_line(uint64_t size) {
    ChunkSizeLine line;
    int length = snprintf(line.text, sizeof line.text, "%" PRIx64 "\r\n", size);
    line.length = length > 0 ? size_t(length) : 0;
    return line;
}
