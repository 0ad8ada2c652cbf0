// Base64, whole buffers group by group through the single-group coders.
// Decoding stops at the first padded group, a NUL or a carriage return, so a
// header value's line end is not taken as data.
#include "base64.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

int base64_value(char c) {
    unsigned char u = (unsigned char)c;
    if (u >= 'A' && u <= 'Z') return u - 'A';
    if (u >= 'a' && u <= 'z') return u - 'a' + 26;
    if (u >= '0' && u <= '9') return u - '0' + 52;
    if (u == '+') return 62;
    if (u == '/') return 63;
    return -1;
}

void encodeblock(const unsigned char* in, char* out, int count) {
    out[0] = kAlphabet[in[0] >> 2];
    out[1] = kAlphabet[((in[0] & 0x03) << 4) | (count > 1 ? in[1] >> 4 : 0)];
    out[2] = count > 1 ? kAlphabet[((in[1] & 0x0f) << 2) | (count > 2 ? in[2] >> 6 : 0)] : '=';
    out[3] = count > 2 ? kAlphabet[in[2] & 0x3f] : '=';
}

void decodeblock(const unsigned char* in, unsigned char* out) {
    out[0] = (unsigned char)(in[0] << 2 | in[1] >> 4);
    out[1] = (unsigned char)(in[1] << 4 | in[2] >> 2);
    out[2] = (unsigned char)(((in[2] << 6) & 0xc0) | in[3]);
}

void to64frombits(char* out, const void* in, int length) {
    const unsigned char* bytes = static_cast<const unsigned char*>(in);
    for (; length > 0; length -= 3, bytes += 3, out += 4) encodeblock(bytes, out, length < 3 ? length : 3);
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
        // A padding character stands for no bits.
        const unsigned char values[4] = {(unsigned char)d0, (unsigned char)d1, (unsigned char)(d2 < 0 ? 0 : d2),
                                         (unsigned char)(d3 < 0 ? 0 : d3)};
        unsigned char group[3];
        decodeblock(values, group);
        int count = in[2] == '=' ? 1 : in[3] == '=' ? 2 : 3;
        for (int i = 0; i < count; i++) out[length++] = (char)group[i];
        bool padded = count < 3;
        in += 4;
        if (padded || !*in || *in == '\r') return length;
    }
}
