// The size an image's own headers give its decoder, whatever else they hide,
// and what decoding it costs.
#include "pixsieve_extent.h"
#include "pixsieve_budget.h"
#include "pixsieve_score.h"
#include <gtest/gtest.h>
#include <string>

namespace {

using Bytes = std::string;

// The high byte goes first, as JPEG and PNG store their numbers, so be16(640) gives 02 80. Bits
// above the low sixteen are dropped.
Bytes be16(unsigned value) { return Bytes{char(value >> 8), char(value & 0xff)}; }
// The low byte goes first, the order GIF uses for its sizes and offsets.
Bytes le16(unsigned value) { return Bytes{char(value & 0xff), char(value >> 8)}; }
// The high half goes first, so be32(20000) gives 00 00 4e 20. The parameter is wider than be16
// takes, hence the split into two halves of sixteen bits.
Bytes be32(unsigned long value) { return be16(unsigned(value >> 16)) + be16(unsigned(value & 0xffff)); }

// JPEG pieces: a segment with its length, a start of frame, a scan.
Bytes segment(unsigned char code, const Bytes& payload) {
    // A JPEG segment's length counts its own two bytes but not the marker's, so the 14-byte
    // payload of APP0 is written with length 16 and takes 18 bytes in all.
    return Bytes{'\xff', char(code)} + be16(unsigned(payload.size() + 2)) + payload;
}
// Builds a start-of-frame segment, in which the height comes before the width. With three
// components the payload is 1 + 2 + 2 + 1 + 9 = 15 bytes and the whole segment 19, the number that
// the cut-short cases count with.
Bytes frame(unsigned width, unsigned height, unsigned char code = 0xc0, int components = 3) {
    Bytes payload = "\x08" + be16(height) + be16(width) + char(components);
    // Three bytes a component: its number, its sampling factors and its quantization table. The
    // braces build the string from single characters, so the zero at the end is kept.
    for (int k = 1; k <= components; k++) payload += Bytes{char(k), '\x11', '\x00'};
    return segment(code, payload);
}
const Bytes SOI = "\xff\xd8";
const Bytes EOI = "\xff\xd9";
// The explicit length keeps the zero bytes, which would end a plain string literal after "JFIF".
const Bytes APP0 = segment(0xe0, Bytes("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
// The marker 0xc4 lies among the start-of-frame codes but carries Huffman tables. Taken for a
// frame, its filler of 0x02 bytes would read as 514 by 514, and the case without a frame would no
// longer give zeros.
const Bytes TABLES = segment(0xdb, Bytes(65, '\x01')) + segment(0xc4, Bytes(20, '\x02'));
// A scan: its header, then entropy-coded bytes holding a stuffed 0xff, a
// restart marker and fill, none of which ends the data.
const Bytes SCAN = segment(0xda, Bytes("\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00", 10)) +
                   Bytes("\x12\xff\x00\x34\xff\xd0\x56\xff\xff\xd1\x78", 11);

// Builds the signature and an IHDR chunk only: 8 + 4 + 4 + 13 + 4 = 33 bytes. The checksum is four
// zero bytes whatever the fields hold, so the expected sizes must not depend on a matching one.
Bytes png(unsigned long width, unsigned long height, unsigned char depth = 8, unsigned char colour = 2) {
    return Bytes("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(width) + be32(height) + char(depth) + char(colour) +
           Bytes(3, '\0') + be32(0);
}

// A header of 13 bytes, then the global colour table if asked for. In the flags 0x81 the top bit
// announces the table and the low three bits, here 1, give 2 to the power 1 + 1 = 4 colours, hence
// the 12 bytes.
Bytes gif_screen(unsigned width, unsigned height, bool colour_table = false) {
    return "GIF89a" + le16(width) + le16(height) + Bytes{colour_table ? '\x81' : '\x00', '\0', '\0'} +
           (colour_table ? Bytes(12, '\x10') : Bytes());
}
// A frame and its pixel data, with a local colour table when asked.
Bytes gif_frame(unsigned left, unsigned top, unsigned width, unsigned height, bool colour_table = false) {
    // The flags 0x80 announce a local table of two colours, 6 bytes. The pixel data is one block
    // of three bytes, 2c 3b 21, which elsewhere introduce a frame, the trailer and an extension. A
    // reader must step over the block by its length, or it would see structure inside the data.
    return "," + le16(left) + le16(top) + le16(width) + le16(height) + (colour_table ? "\x80" : Bytes(1, '\0')) +
           (colour_table ? Bytes(6, '\x20') : Bytes()) + Bytes("\x02\x03\x2c\x3b\x21\x00", 6);
}
// The four bytes of this extension include two commas, the byte that starts a frame. They must be
// skipped by the block's length, not searched.
const Bytes GRAPHIC_CONTROL = Bytes("\x21\xf9\x04\x01\x2c\x2c\x00\x00", 8);

// One image and the extent expected of it. The format is still named when the headers yield no
// usable size, in which case the other three fields are zero. For a JPEG sample_bytes is two for
// each component, for a PNG the bits of a pixel rounded up to whole bytes, and for a GIF zero.
struct ExtentCase {
    const char* name;
    Bytes image;
    ImageFormat format;
    unsigned long width, height, sample_bytes;
};

TEST(PixsieveExtent, TheHeadersNameTheLargestFrameAnyDecoderReads) {
    const Bytes baseline = SOI + APP0 + TABLES + frame(640, 480) + SCAN + EOI;
    // A restart marker has no length: a reader that takes one from the next
    // bytes lands in the comment on a small frame that libjpeg never reads.
    const Bytes hidden_small = Bytes("\x00", 1) + segment(0xfe, Bytes(20, ' ') + frame(100, 100) + Bytes(20, ' '));
    // The cut lengths are sums of whole pieces. 2 + 19 + 14 + 3 ends three bytes into the scan's
    // data, after a complete frame, so the frame counts; 2 + 18 + 8 ends between the two bytes of
    // the frame's width, so nothing does. The PNG cut at 24 has both sizes but no depth and gives
    // zeros too. Widths and heights are maximized separately, and a GIF frame reaches to its
    // offset plus its size: 60000 + 10000 = 70000 wide, more than sixteen bits hold, and 50 + 100
    // = 150 high.
    const ExtentCase cases[] = {
        {"jpeg baseline", baseline, ImageFormat::JPEG, 640, 480, 6},
        {"jpeg huge frame after a small one", SOI + frame(100, 100) + frame(20000, 20000) + SCAN + EOI,
         ImageFormat::JPEG, 20000, 20000, 6},
        {"jpeg widest and highest of two frames", SOI + frame(3000, 10) + TABLES + frame(10, 2000, 0xc2) + SCAN,
         ImageFormat::JPEG, 3000, 2000, 6},
        {"jpeg frame hidden in a comment", SOI + "\xff\xd0" + hidden_small + frame(20000, 20000) + SCAN,
         ImageFormat::JPEG, 20000, 20000, 6},
        {"jpeg frame after a scan's data", SOI + frame(100, 100) + SCAN + frame(9000, 9000, 0xc1) + SCAN + EOI,
         ImageFormat::JPEG, 9000, 9000, 6},
        {"jpeg progressive, fill and garbage before markers",
         SOI + "\xff\xff" + APP0 + Bytes("\x00\x17", 2) + frame(800, 600, 0xc2, 4) + SCAN, ImageFormat::JPEG, 800, 600,
         8},
        {"jpeg nothing read after the end", SOI + frame(100, 100) + SCAN + EOI + frame(20000, 20000), ImageFormat::JPEG,
         100, 100, 6},
        {"jpeg cut short in the scan", (SOI + frame(640, 480) + SCAN).substr(0, 2 + 19 + 14 + 3), ImageFormat::JPEG,
         640, 480, 6},
        {"jpeg cut short in the frame", (SOI + APP0 + frame(640, 480)).substr(0, 2 + 18 + 8), ImageFormat::JPEG, 0, 0,
         0},
        {"jpeg without a frame", SOI + APP0 + TABLES + EOI, ImageFormat::JPEG, 0, 0, 0},
        {"jpeg a frame of no height", SOI + frame(640, 0) + SCAN, ImageFormat::JPEG, 0, 0, 0},
        {"jpeg a segment shorter than its length",
         SOI + frame(100, 100) + Bytes("\xff\xe1\x00\x01", 4) + frame(9000, 9000), ImageFormat::JPEG, 0, 0, 0},
        {"jpeg start of image only", SOI, ImageFormat::JPEG, 0, 0, 0},
        {"png rgb", png(4000, 4000), ImageFormat::PNG, 4000, 4000, 3},
        {"png 16-bit rgba", png(300, 200, 16, 6), ImageFormat::PNG, 300, 200, 8},
        {"png 1-bit palette", png(300, 200, 1, 3), ImageFormat::PNG, 300, 200, 1},
        {"png huge", png(0xffffffff, 20000), ImageFormat::PNG, 0xffffffff, 20000, 3},
        {"png cut short in the header", png(4000, 4000).substr(0, 24), ImageFormat::PNG, 0, 0, 0},
        {"png another chunk first", Bytes("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDX" + png(10, 10).substr(16),
         ImageFormat::PNG, 0, 0, 0},
        {"png of no width", png(0, 200), ImageFormat::PNG, 0, 0, 0},
        {"png no such colour type", png(300, 200, 8, 5), ImageFormat::PNG, 0, 0, 0},
        {"png no such depth", png(300, 200, 3, 0), ImageFormat::PNG, 0, 0, 0},
        {"gif screen and frame", gif_screen(320, 240, true) + GRAPHIC_CONTROL + gif_frame(0, 0, 320, 240) + ";",
         ImageFormat::GIF, 320, 240, 0},
        {"gif frame beyond the screen", gif_screen(100, 100) + gif_frame(0, 0, 20000, 20000) + ";", ImageFormat::GIF,
         20000, 20000, 0},
        {"gif a later frame at an offset",
         gif_screen(100, 100) + gif_frame(0, 0, 100, 100, true) + GRAPHIC_CONTROL + gif_frame(60000, 50, 10000, 100) +
             ";",
         ImageFormat::GIF, 70000, 150, 0},
        {"gif stray bytes before a frame", gif_screen(100, 100) + "\x01\x02" + gif_frame(0, 0, 5000, 50) + ";",
         ImageFormat::GIF, 5000, 100, 0},
        {"gif nothing read after the trailer", gif_screen(100, 100) + ";" + gif_frame(0, 0, 20000, 20000),
         ImageFormat::GIF, 100, 100, 0},
        {"gif frame cut short", gif_screen(100, 100) + gif_frame(0, 0, 20000, 20000).substr(0, 8), ImageFormat::GIF,
         100, 100, 0},
        {"gif a screen of no height and no frame", gif_screen(100, 0) + ";", ImageFormat::GIF, 0, 0, 0},
        {"gif screen cut short", gif_screen(100, 100).substr(0, 9), ImageFormat::GIF, 0, 0, 0},
        {"a bitmap", Bytes("BM\x36\0\0\0", 6) + Bytes(60, '\0'), ImageFormat::UNKNOWN, 0, 0, 0},
        {"GIF of another version", "GIF90a" + gif_screen(100, 100).substr(6), ImageFormat::UNKNOWN, 0, 0, 0},
        {"nothing", Bytes(), ImageFormat::UNKNOWN, 0, 0, 0},
    };
    for (const ExtentCase& c : cases) {
        // The length is passed beside the pointer because the images contain zero bytes, and a cut
        // image must not be read past its end.
        const ImageExtent extent =
            pixsieve_image_extent(reinterpret_cast<const unsigned char*>(c.image.data()), c.image.size());
        // Expectations rather than assertions, so that one failing case still lets the later ones
        // run, each reported under its name.
        EXPECT_EQ(extent.format, c.format) << c.name;
        EXPECT_EQ(extent.width, c.width) << c.name;
        EXPECT_EQ(extent.height, c.height) << c.name;
        EXPECT_EQ(extent.sample_bytes, c.sample_bytes) << c.name;
    }
    // A null pointer is refused even when the length beside it claims ten bytes.
    EXPECT_EQ(pixsieve_image_extent(nullptr, 10).format, ImageFormat::UNKNOWN);
}

// Sets the four fields directly, so that costs can be tested for sizes and sample widths that no
// image above has.
ImageExtent extent_of(ImageFormat format, unsigned long width, unsigned long height, unsigned long sample_bytes) {
    ImageExtent extent;
    extent.format = format;
    extent.width = width, extent.height = height, extent.sample_bytes = sample_bytes;
    return extent;
}

// The expected cost is the pixels times a number of bytes that depends on format and samples, plus
// 32 bytes a row and a flat MiB. For the first case that is 160000000 + 128000 + 1048576 =
// 161176576.
TEST(PixsieveExtent, ADecodeCostsItsImageItsSamplesOrItsEncodingAndItsRows) {
    const unsigned long long MiB = 1024 * 1024;
    struct Case {
        // Cost and bound are separate answers. An empty image costs just the flat MiB and is still
        // not bounded, nor is an unknown format of modest size. The limit of 4096 * 4096 pixels is
        // inclusive, but a JPEG of that size with 20 sample bytes is refused for its cost. Where
        // the product would pass 64 bits, as for 0xffffffff squared times 10, the cost stays at
        // the largest value instead of wrapping to a small one.
        ImageExtent extent;
        unsigned long long cost;
        bool bounded;
    } cases[] = {
        // Four bytes a pixel decoded, beside six for the PNG encoded again.
        {extent_of(ImageFormat::PNG, 4000, 4000, 3), 16000000ULL * 10 + 4000 * 32 + MiB, true},
        // The largest image, 16-bit with alpha: its samples count instead.
        {extent_of(ImageFormat::PNG, 4096, 4096, 8), 4096ULL * 4096 * 12 + 4096 * 32 + MiB, true},
        {extent_of(ImageFormat::PNG, 4097, 4096, 3), 4097ULL * 4096 * 10 + 4096 * 32 + MiB, false},
        // A JPEG's coefficients, two bytes for each of its components.
        {extent_of(ImageFormat::JPEG, 4000, 3000, 6), 12000000ULL * 10 + 3000 * 32 + MiB, true},
        {extent_of(ImageFormat::JPEG, 4096, 4096, 20), 4096ULL * 4096 * 24 + 4096 * 32 + MiB, false},
        {extent_of(ImageFormat::JPEG, 100, 100, 0), 10000ULL * 6 + 100 * 32 + MiB, true},
        // A GIF decodes into one byte a pixel.
        {extent_of(ImageFormat::GIF, 4000, 4000, 0), 16000000ULL * 5 + 4000 * 32 + MiB, true},
        // Within the pixels, but a row allocated for each of 16 million.
        {extent_of(ImageFormat::PNG, 1, 4096 * 4096, 3), 4096ULL * 4096 * (10 + 32) + MiB, false},
        {extent_of(ImageFormat::PNG, 0xffffffff, 0xffffffff, 3), ~0ULL, false},
        {extent_of(ImageFormat::JPEG, 20000, 20000, 6), 400000000ULL * 10 + 20000 * 32 + MiB, false},
        {extent_of(ImageFormat::PNG, 0, 0, 0), MiB, false},
        {extent_of(ImageFormat::UNKNOWN, 100, 100, 0), 10000ULL * 6 + 100 * 32 + MiB, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pixsieve_decode_cost(c.extent), c.cost) << c.extent.width << " x " << c.extent.height;
        EXPECT_EQ(pixsieve_decode_bounded(c.extent), c.bounded) << c.extent.width << " x " << c.extent.height;
    }
    // Every image within the bound fits the budget alone.
    EXPECT_LE(pixsieve_decode_cost(extent_of(ImageFormat::PNG, 4096, 4096, 8)), PIXSIEVE_DECODE_BUDGET);
}

}  // namespace
