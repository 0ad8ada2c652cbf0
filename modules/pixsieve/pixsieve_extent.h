// The size an image's decoder will decode, read from the image's own
// headers before any decoder sees it, and what decoding it costs. The
// engine's reader may measure an image otherwise than GD does: only what the
// image itself says is taken. Plain functions over bytes, shared with the
// unit tests.
#ifndef PIXSIEVE_EXTENT_H
#define PIXSIEVE_EXTENT_H
#include <cstddef>

// By the signatures the decoders test: "GIF87a" or "GIF89a", PNG's eight
// bytes, JPEG's start-of-image marker.
enum class ImageFormat { UNKNOWN, GIF, PNG, JPEG };

struct ImageExtent {
    ImageFormat format = ImageFormat::UNKNOWN;
    // The widest and the highest any frame header names (a GIF's screen and
    // every frame with its offset, every JPEG start-of-frame), so that no
    // reading of the image decodes more; both 0 when the headers that name
    // the size are cut short or broken.
    unsigned long width = 0, height = 0;
    // Bytes a pixel that the decoder holds beside the decoded image: a PNG's
    // samples, a JPEG's coefficients (two bytes a component).
    unsigned long sample_bytes = 0;
};

ImageExtent pixsieve_image_extent(const unsigned char* data, size_t length);

// Bytes that decoding the image, drawing on it and encoding it again take at
// most; saturates instead of wrapping.
unsigned long long pixsieve_decode_cost(const ImageExtent& extent);

// Whether the image may be decoded at all: its size read, at most
// PIXSIEVE_MAX_PIXELS, and a cost that the decode budget can ever hold.
bool pixsieve_decode_bounded(const ImageExtent& extent);

#endif
