/* A stand-in for the engine's image reader, for the tests: it measures PNG,
 * GIF and JPEG images from their headers and refuses anything else, and
 * "decodes" by carrying the image's score marker (or, without one, the
 * image's bytes) into the pixel buffer for the stand-in engine to read.
 *
 * Markers, anywhere in the image's bytes (a PNG text chunk, bytes after the
 * image's end): "IASCORE:<n>" the raw result the engine is to give,
 * "IADECODE:FAIL" a decode that fails, "IAHOLD:<path>;" a decode that holds
 * its buffer until the file <path> exists (at most HOLD_BOUND_MS), so that a
 * test keeps room of the plug-in's decode budget taken for as long as it
 * needs. No state is shared between calls. */
#define _GNU_SOURCE
#include "ia_engine.h"
#include "standin_record.h"
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define SCORE_MARKER "IASCORE:"
#define DECODE_FAILS "IADECODE:FAIL"
#define HOLD_MARKER "IAHOLD:"
#define HOLD_BOUND_MS 30000
#define HOLD_LOOK_MS 10

static uint32_t big_endian32(const unsigned char* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static int png_size(const unsigned char* image, int length, uint32_t* width, uint32_t* height) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (length < 24 || memcmp(image, signature, 8) != 0 || memcmp(image + 12, "IHDR", 4) != 0) return 0;
    *width = big_endian32(image + 16);
    *height = big_endian32(image + 20);
    return 1;
}

static int gif_size(const unsigned char* image, int length, uint32_t* width, uint32_t* height) {
    if (length < 10 || (memcmp(image, "GIF87a", 6) != 0 && memcmp(image, "GIF89a", 6) != 0)) return 0;
    *width = (uint32_t)image[6] | ((uint32_t)image[7] << 8);
    *height = (uint32_t)image[8] | ((uint32_t)image[9] << 8);
    return 1;
}

/* The first start-of-frame segment names the size. */
static int jpeg_size(const unsigned char* image, int length, uint32_t* width, uint32_t* height) {
    if (length < 4 || image[0] != 0xff || image[1] != 0xd8) return 0;
    int at = 2;
    while (at + 4 <= length) {
        if (image[at] != 0xff) return 0;
        unsigned char marker = image[at + 1];
        if (marker == 0xff) {
            at++;
            continue;
        }
        int segment = (image[at + 2] << 8) | image[at + 3];
        int frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame) {
            if (at + 9 > length) return 0;
            *height = ((uint32_t)image[at + 5] << 8) | image[at + 6];
            *width = ((uint32_t)image[at + 7] << 8) | image[at + 8];
            return 1;
        }
        if (marker == 0xda || marker == 0xd9 || segment < 2) return 0;
        at += 2 + segment;
    }
    return 0;
}

static const unsigned char* find_text(const unsigned char* image, int length, const char* text) {
    return (const unsigned char*)memmem(image, (size_t)length, text, strlen(text));
}

char CheckIfImageIsValid(const unsigned char* image, int length, int* width, int* height, int* buffer_size) {
    uint32_t w = 0, h = 0;
    if (!image || length <= 0 ||
        !(png_size(image, length, &w, &h) || gif_size(image, length, &w, &h) || jpeg_size(image, length, &w, &h))) {
        standin_record("CheckIfImageIsValid length=%d refused", length);
        return 0;
    }
    *width = (int)w;
    *height = (int)h;
    /* As a plain engine would: three bytes a pixel, in an int that wraps. */
    *buffer_size = (int)(uint32_t)(w * h * 3u);
    standin_record("CheckIfImageIsValid length=%d width=%d height=%d size=%d", length, *width, *height, *buffer_size);
    return 1;
}

/* Waits while the image names a file to wait for that is not there yet. */
static void hold_while_asked(const unsigned char* image, int length) {
    const unsigned char* marker = find_text(image, length, HOLD_MARKER);
    if (!marker) return;
    marker += strlen(HOLD_MARKER);
    const unsigned char* end = memchr(marker, ';', (size_t)(image + length - marker));
    char path[512];
    size_t size = end ? (size_t)(end - marker) : 0;
    if (size == 0 || size >= sizeof path) return;
    memcpy(path, marker, size);
    path[size] = 0;
    const struct timespec look = {0, HOLD_LOOK_MS * 1000000L};
    for (int waited = 0; waited < HOLD_BOUND_MS && access(path, F_OK) != 0; waited += HOLD_LOOK_MS)
        nanosleep(&look, NULL);
}

char DecodeImageIntoBGRBuffer(const unsigned char* image, int length, unsigned char* buffer, int buffer_size) {
    standin_record("DecodeImageIntoBGRBuffer length=%d size=%d", length, buffer_size);
    if (!image || length <= 0 || !buffer || buffer_size <= 0) return 0;
    hold_while_asked(image, length);
    if (find_text(image, length, DECODE_FAILS)) return 0;
    const unsigned char* marker = find_text(image, length, SCORE_MARKER);
    if (marker) {
        int room = (int)(image + length - marker);
        int copied = room < buffer_size - 1 ? room : buffer_size - 1;
        if (copied > 32) copied = 32;
        memcpy(buffer, marker, (size_t)copied);
        buffer[copied] = 0;
        return 1;
    }
    for (int k = 0; k < buffer_size; k++) buffer[k] = image[k % length];
    return 1;
}
