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

// The characters of windows-1252's bytes 0x80 to 0x9F; the five it leaves
// unassigned stand for the controls of their own value, as browsers read
// them.
const unsigned WINDOWS_1252_HIGH[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

unsigned byte_character(unsigned char byte, TextEncoding encoding) {
    if (encoding == TEXT_WINDOWS_1252 && byte >= 0x80 && byte < 0xA0) return WINDOWS_1252_HIGH[byte - 0x80];
    return byte;
}

// The byte of a character in the encoding, or -1 when it has none.
int character_byte(unsigned character, TextEncoding encoding) {
    if (encoding == TEXT_WINDOWS_1252) {
        if (character >= 0x80 && character < 0xA0) {
            // Only the five unassigned bytes keep their own control.
            bool own = WINDOWS_1252_HIGH[character - 0x80] == character;
            return own ? int(character) : -1;
        }
        for (unsigned k = 0; k < 32; k++)
            if (WINDOWS_1252_HIGH[k] == character) return int(0x80 + k);
    }
    return character < 0x100 ? int(character) : -1;
}

void utf8_append(std::string* out, unsigned character) {
    if (character < 0x80) {
        *out += char(character);
    } else if (character < 0x800) {
        *out += char(0xC0 | (character >> 6));
        *out += char(0x80 | (character & 0x3F));
    } else {
        *out += char(0xE0 | (character >> 12));
        *out += char(0x80 | ((character >> 6) & 0x3F));
        *out += char(0x80 | (character & 0x3F));
    }
}

// The character of the well-formed sequence of `length` bytes at `at`.
unsigned sequence_character(const std::string& text, size_t at, size_t length) {
    static const unsigned char LEAD_MASK[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    unsigned character = (unsigned char)text[at] & LEAD_MASK[length];
    for (size_t k = 1; k < length; k++) character = (character << 6) | ((unsigned char)text[at + k] & 0x3F);
    return character;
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

std::string utf8_from_encoding(const std::string& text, TextEncoding encoding) {
    if (encoding == TEXT_AS_IS) return utf8_or_latin1(text);
    std::string out;
    out.reserve(text.size() * 2);
    for (char byte : text) utf8_append(&out, byte_character(byte, encoding));
    return out;
}

bool utf8_to_encoding(const std::string& utf8, TextEncoding encoding, std::string* out) {
    if (!utf8_valid(utf8)) return false;
    if (encoding == TEXT_AS_IS) {
        *out = utf8;
        return true;
    }
    std::string written;
    written.reserve(utf8.size());
    for (size_t at = 0; at < utf8.size();) {
        size_t length = sequence_length(utf8, at);
        int byte = character_byte(sequence_character(utf8, at, length), encoding);
        if (byte < 0) return false;
        written += char(byte);
        at += length;
    }
    *out = written;
    return true;
}
