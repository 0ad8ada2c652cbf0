// The framing that chunked coding puts around body data, written in one
// place for every sender: a chunk's size line before its data, the line
// end after it, and the last chunk that ends a body (no extensions, no
// trailers).
#ifndef QUORVANEL_CHUNK_FRAMING_H
#define QUORVANEL_CHUNK_FRAMING_H
#include <cstddef>
#include <cstdint>

// A chunk-size line: the size in lower-case hexadecimal, then CRLF.
struct ChunkSizeLine {
    char text[24] = {};  // sixteen digits and the line end at most
    size_t length = 0;
};
ChunkSizeLine chunk_size_line(uint64_t size);

// What follows a chunk's data.
constexpr char CHUNK_DATA_END[] = "\r\n";
constexpr size_t CHUNK_DATA_END_LENGTH = sizeof CHUNK_DATA_END - 1;
// The last chunk and the empty trailer section after it.
constexpr char CHUNKED_BODY_END[] = "0\r\n\r\n";
constexpr size_t CHUNKED_BODY_END_LENGTH = sizeof CHUNKED_BODY_END - 1;

#endif
