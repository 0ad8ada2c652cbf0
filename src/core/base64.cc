// Base64 of whole buffers. Decoding stops at the first padded group, a NUL or
// a carriage return, so a header value's line end is not taken as data.
#include "base64.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 6-bit value of a character, -1 for anything outside the alphabet.
int base64_value(char c) {
    unsigned char u = (unsigned char)c;
    if (u >= 'A' && u <= 'Z') return u - 'A';
    if (u >= 'a' && u <= 'z') return u - 'a' + 26;
    if (u >= '0' && u <= '9') return u - '0' + 52;
    if (u == '+') return 62;
    if (u == '/') return 63;
    return -1;
}

}  // namespace

void to64frombits(char* out, const void* in, int length) {
    const unsigned char* bytes = static_cast<const unsigned char*>(in);
    for (; length >= 3; length -= 3, bytes += 3) {
        *out++ = kAlphabet[bytes[0] >> 2];
        *out++ = kAlphabet[((bytes[0] << 4) & 0x30) | (bytes[1] >> 4)];
        *out++ = kAlphabet[((bytes[1] << 2) & 0x3c) | (bytes[2] >> 6)];
        *out++ = kAlphabet[bytes[2] & 0x3f];
    }
    if (length > 0) {
        *out++ = kAlphabet[bytes[0] >> 2];
        unsigned char fragment = (unsigned char)((bytes[0] << 4) & 0x30);
        if (length > 1) fragment |= bytes[1] >> 4;
        *out++ = kAlphabet[fragment];
        *out++ = length > 1 ? kAlphabet[(bytes[1] << 2) & 0x3c] : '=';
        *out++ = '=';
    }
    *out = 0;
}

int from64tobits(char* out, const char* in) {
    if (in[0] == '+' && in[1] == ' ') in += 2;
    if (*in == '\r') return 0;
    int length = 0;
    for (;;) {
        // Reading stops at a NUL, so a short group never runs past the text.
        if (!in[0] || !in[1] || !in[2] || !in[3]) return -1;
        int d0 = base64_value(in[0]), d1 = base64_value(in[1]);
        int d2 = base64_value(in[2]), d3 = base64_value(in[3]);
        if (d0 < 0 || d1 < 0) return -1;
        if ((d2 < 0 && in[2] != '=') || (d3 < 0 && in[3] != '=')) return -1;
        out[length++] = (char)((d0 << 2) | (d1 >> 4));
        if (in[2] != '=') {
            out[length++] = (char)(((d1 << 4) & 0xf0) | (d2 >> 2));
            if (in[3] != '=') out[length++] = (char)(((d2 << 6) & 0xc0) | d3);
        }
        bool padded = in[2] == '=' || in[3] == '=';
        in += 4;
        if (padded || !*in || *in == '\r') return length;
    }
}
