// Reading an image's size from its headers as its decoder will: GIF's
// screen and frames, PNG's IHDR, JPEG's start-of-frame markers.
#include "pixsieve_extent.h"
#include "pixsieve_budget.h"
#include "pixsieve_score.h"
#include <algorithm>
#include <cstring>

namespace {

unsigned big_endian16(const unsigned char* p) { return unsigned(p[0]) << 8 | p[1]; }
unsigned little_endian16(const unsigned char* p) { return unsigned(p[1]) << 8 | p[0]; }
unsigned long big_endian32(const unsigned char* p) {
    return (unsigned long)p[0] << 24 | (unsigned long)p[1] << 16 | (unsigned long)p[2] << 8 | p[3];
}

void extent_widen(ImageExtent& extent, unsigned long width, unsigned long height) {
    extent.width = std::max(extent.width, width);
    extent.height = std::max(extent.height, height);
}

ImageExtent extent_unread(ImageFormat format) {
    ImageExtent extent;
    extent.format = format;
    return extent;
}

// Sub-blocks of a GIF extension or of a frame's pixel data: sizes and bytes
// up to a block of size 0. The place after them, or length when cut short.
size_t gif_skip_blocks(const unsigned char* data, size_t length, size_t at) {
    while (at < length) {
        const size_t size = data[at++];
        if (size == 0) return at;
        at += size;
    }
    return length;
}

// The screen and every frame with its offset, as far as the data goes: GD
// skips a byte that starts no block, and so does this.
ImageExtent gif_extent(const unsigned char* data, size_t length) {
    const size_t SCREEN = 13, FRAME = 10;
    if (length < SCREEN) return extent_unread(ImageFormat::GIF);
    ImageExtent extent = extent_unread(ImageFormat::GIF);
    extent_widen(extent, little_endian16(data + 6), little_endian16(data + 8));
    size_t at = SCREEN;
    if (data[10] & 0x80) at += 3u << ((data[10] & 7) + 1);
    while (at < length) {
        const unsigned char block = data[at];
        if (block == ';') break;
        if (block == '!') {
            at = gif_skip_blocks(data, length, at + 2);
            continue;
        }
        if (block != ',') {
            at++;
            continue;
        }
        // A frame whose descriptor is cut short is not decoded.
        if (at + FRAME > length) break;
        const unsigned char* frame = data + at;
        extent_widen(extent, (unsigned long)little_endian16(frame + 1) + little_endian16(frame + 5),
                     (unsigned long)little_endian16(frame + 3) + little_endian16(frame + 7));
        at += FRAME;
        if (frame[9] & 0x80) at += 3u << ((frame[9] & 7) + 1);
        // The code size, then the pixel data.
        at = gif_skip_blocks(data, length, at + 1);
    }
    return extent;
}

// The header chunk, which libpng requires first and whole.
ImageExtent png_extent(const unsigned char* data, size_t length) {
    const size_t HEADER_END = 8 + 8 + 13;
    if (length < HEADER_END || big_endian32(data + 8) != 13 || memcmp(data + 12, "IHDR", 4) != 0)
        return extent_unread(ImageFormat::PNG);
    const unsigned depth = data[24], colour = data[25];
    unsigned channels = 0;
    switch (colour) {
    case 0: channels = 1; break;  // grey
    case 2: channels = 3; break;  // red, green, blue
    case 3: channels = 1; break;  // palette
    case 4: channels = 2; break;  // grey and alpha
    case 6: channels = 4; break;  // red, green, blue and alpha
    default: return extent_unread(ImageFormat::PNG);
    }
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return extent_unread(ImageFormat::PNG);
    ImageExtent extent = extent_unread(ImageFormat::PNG);
    extent.width = big_endian32(data + 16);
    extent.height = big_endian32(data + 20);
    extent.sample_bytes = (channels * depth + 7) / 8;
    return extent;
}

bool jpeg_frame_marker(unsigned char code) {
    return code >= 0xc0 && code <= 0xcf && code != 0xc4 && code != 0xc8 && code != 0xcc;
}

bool jpeg_standalone_marker(unsigned char code) { return code == 0x01 || (code >= 0xd0 && code <= 0xd8); }

// The place of the marker that ends the entropy-coded data from at on: an
// 0xff not followed by a stuffed 0x00, a restart marker or more 0xff fill.
size_t jpeg_skip_entropy(const unsigned char* data, size_t length, size_t at) {
    while (at < length) {
        const void* found = memchr(data + at, 0xff, length - at);
        if (!found) return length;
        at = size_t(static_cast<const unsigned char*>(found) - data);
        if (at + 1 >= length) return length;
        const unsigned char next = data[at + 1];
        if (next == 0xff) at += 1;
        else if (next == 0x00 || (next >= 0xd0 && next <= 0xd7)) at += 2;
        else return at;
    }
    return length;
}

// Every start-of-frame in the file, each scan's data skipped to the next
// marker, bytes between markers skipped as libjpeg skips them. A frame
// header cut short, a frame of no size or a segment too short to hold its
// own length leaves the size unread.
ImageExtent jpeg_extent(const unsigned char* data, size_t length) {
    const ImageExtent unread = extent_unread(ImageFormat::JPEG);
    ImageExtent extent = unread;
    unsigned long components = 0;
    size_t at = 2;
    while (at < length) {
        const void* found = memchr(data + at, 0xff, length - at);
        if (!found) break;
        at = size_t(static_cast<const unsigned char*>(found) - data);
        while (at + 1 < length && data[at + 1] == 0xff) at++;
        if (at + 1 >= length) break;
        const unsigned char code = data[at + 1];
        at += 2;
        if (code == 0x00 || jpeg_standalone_marker(code)) continue;
        if (code == 0xd9) break;
        if (at + 2 > length) break;
        const size_t segment = big_endian16(data + at);
        if (segment < 2) return unread;
        if (jpeg_frame_marker(code)) {
            if (at + 8 > length) return unread;
            const unsigned long height = big_endian16(data + at + 3), width = big_endian16(data + at + 5);
            if (width == 0 || height == 0) return unread;
            extent_widen(extent, width, height);
            components = std::max(components, (unsigned long)data[at + 7]);
        }
        at += segment;
        if (code == 0xda) at = jpeg_skip_entropy(data, length, at);
    }
    if (extent.width == 0) return unread;
    extent.sample_bytes = 2 * components;
    return extent;
}

// Bytes a pixel of the image GD decodes into: palette indices for a GIF,
// four-byte true colour for the others.
unsigned long gd_pixel_bytes(ImageFormat format) { return format == ImageFormat::GIF ? 1 : 4; }

// Bytes a pixel of the encoded image in GD's output buffer, which grows by
// doubling to up to twice the encoded size; for an image of noise that is a
// PNG's three samples, a GIF's codes of up to 12 bits and well under a byte
// for a JPEG of GD's quality.
unsigned long encoded_pixel_bytes(ImageFormat format) {
    switch (format) {
    case ImageFormat::PNG: return 2 * 3;
    case ImageFormat::GIF: return 2 * 2;
    default: return 2 * 1;
    }
}

}  // namespace

ImageExtent pixsieve_image_extent(const unsigned char* data, size_t length) {
    static const unsigned char PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!data) return ImageExtent();
    ImageExtent extent;
    if (length >= 6 && (memcmp(data, "GIF87a", 6) == 0 || memcmp(data, "GIF89a", 6) == 0))
        extent = gif_extent(data, length);
    else if (length >= 8 && memcmp(data, PNG_SIGNATURE, 8) == 0) extent = png_extent(data, length);
    else if (length >= 2 && data[0] == 0xff && data[1] == 0xd8) extent = jpeg_extent(data, length);
    // No decoder makes an image of no width or no height.
    if (extent.width == 0 || extent.height == 0) return extent_unread(extent.format);
    return extent;
}

unsigned long long pixsieve_decode_cost(const ImageExtent& extent) {
    const unsigned long long SATURATED = ~0ULL;
    // GD's rows, allocated one by one, and the decoders' own tables.
    const unsigned long long ROW_OVERHEAD = 32, FIXED = 1024 * 1024;
    // Beyond 2^40 pixels a cost no longer matters, and no product wraps.
    const unsigned long long SIDE = 1ULL << 40;
    if (extent.width >= SIDE || extent.height >= SIDE) return SATURATED;
    const unsigned long long pixels = (unsigned long long)extent.width * extent.height;
    if (pixels >= SIDE) return SATURATED;
    // The decoder's samples are freed before the encoding starts, so the
    // larger of the two counts, beside the decoded image.
    const unsigned long long per_pixel =
        gd_pixel_bytes(extent.format) + std::max(extent.sample_bytes, encoded_pixel_bytes(extent.format));
    if (per_pixel >= SIDE) return SATURATED;
    return pixels * per_pixel + extent.height * ROW_OVERHEAD + FIXED;
}

bool pixsieve_decode_bounded(const ImageExtent& extent) {
    if (extent.format == ImageFormat::UNKNOWN || extent.width == 0 || extent.height == 0) return false;
    if (extent.width > (unsigned long)PIXSIEVE_MAX_PIXELS || extent.height > (unsigned long)PIXSIEVE_MAX_PIXELS)
        return false;
    if ((unsigned long long)extent.width * extent.height > (unsigned long long)PIXSIEVE_MAX_PIXELS) return false;
    return pixsieve_decode_cost(extent) <= PIXSIEVE_DECODE_BUDGET;
}
