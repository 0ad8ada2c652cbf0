// Checking and writing UTF-8 byte by byte, after RFC 3629's table of
// well-formed sequences.
#include "utf8.h"

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed sequence at `at`, or 0.
size_t sequence_length(const std::string& text, size_t at) {
    unsigned char lead = text[at];
    if (lead < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;        // over-long below U+0800
        else if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;        // over-long below U+10000
        else if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return 0;  // a continuation, C0, C1 or F5 to FF
    }
    if (text.size() - at < length) return 0;
    unsigned char second = text[at + 1];
    if (second < low || second > high) return 0;
    for (size_t k = 2; k < length; k++)
        if (!continuation(text[at + k])) return 0;
    return length;
}

}  // namespace

bool utf8_valid(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        size_t length = sequence_length(text, at);
        if (!length) return false;
        at += length;
    }
    return true;
}

std::string utf8_from_latin1(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char byte : text) {
        unsigned char c = byte;
        if (c < 0x80) {
            out += byte;
            continue;
        }
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    }
    return out;
}

std::string utf8_or_latin1(const std::string& text) { return utf8_valid(text) ? text : utf8_from_latin1(text); }
