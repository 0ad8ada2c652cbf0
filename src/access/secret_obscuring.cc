// RC4 under the first 16 key bytes, unpadded base64, then the code table.
// The table and the cipher fix the stored form: passwords already pasted
// into configurations must keep reading back, so neither may ever change.
#include "secret_obscuring.h"
#include "base64.h"
#include "rc4.h"
#include <cstring>
#include <vector>

const unsigned char OBSCURING_IV[] = "tnbk";

namespace {

// One code per base64 character, by its position in the standard alphabet
// (A-Z, a-z, 0-9, '+', '/'). Letters and digits only, without the
// look-alikes I, l, 1, O and 0, so a stored form survives configuration
// files, forms and being copied by eye.
const char CODES[64][3] = {
    "qZ", "7U", "Hc", "4y", "Y4", "Us", "HY", "Up", "Sx", "GM", "r9", "xS", "DV", "85", "uJ", "6o",
    "Ng", "dL", "JJ", "Fv", "xR", "2p", "Tw", "3d", "LT", "WZ", "hV", "Zi", "ui", "RZ", "P4", "NP",
    "gx", "Z5", "uY", "KK", "rj", "bo", "Zv", "u3", "Nd", "EU", "7F", "UM", "7P", "RW", "Yy", "eY",
    "72", "jh", "Ee", "P2", "Zx", "yg", "hr", "s8", "FA", "PB", "VE", "e7", "3c", "qN", "tZ", "hq",
};

// The base64 position of the code `first second`, or -1.
int code_index(unsigned char first, unsigned char second) {
    for (int n = 0; n < 64; n++)
        if ((unsigned char)CODES[n][0] == first && (unsigned char)CODES[n][1] == second) return n;
    return -1;
}

void cipher(const unsigned char* key, const unsigned char* in, unsigned char* out, size_t length) {
    Rc4 stream(key, OBSCURING_KEY_BYTES);
    stream.apply(in, out, length);
}

// Base64 positions of `bytes`, without fill: 4 per full group of 3 bytes,
// then 3 for 2 bytes left or 2 for 1.
std::vector<int> base64_positions(const std::vector<unsigned char>& bytes) {
    std::vector<int> positions;
    for (size_t at = 0; at < bytes.size(); at += 3) {
        int count = bytes.size() - at < 3 ? (int)(bytes.size() - at) : 3;
        unsigned char group[3] = {0, 0, 0};
        memcpy(group, bytes.data() + at, count);
        char text[4];
        encodeblock(group, text, count);
        for (int n = 0; n <= count; n++) positions.push_back(base64_value(text[n]));
    }
    return positions;
}

// The bytes the positions give back; a last group of 2 or 3 positions gives
// 1 or 2 bytes. The caller has refused a lone last position.
std::vector<unsigned char> base64_bytes(const std::vector<int>& positions) {
    std::vector<unsigned char> bytes;
    for (size_t at = 0; at < positions.size(); at += 4) {
        size_t count = positions.size() - at < 4 ? positions.size() - at : 4;
        unsigned char values[4] = {0, 0, 0, 0};
        for (size_t n = 0; n < count; n++) values[n] = (unsigned char)positions[at + n];
        unsigned char group[3];
        decodeblock(values, group);
        bytes.insert(bytes.end(), group, group + (count - 1));
    }
    return bytes;
}

}  // namespace

std::vector<unsigned char> obscuring_key(const std::string& key) {
    std::vector<unsigned char> bytes(key.begin(), key.end());
    bytes.resize(bytes.size() < (size_t)OBSCURING_KEY_BYTES ? (size_t)OBSCURING_KEY_BYTES : bytes.size() + 1, 0);
    return bytes;
}

int quorvanel_privatise(const unsigned char* secret, const unsigned char* key, const unsigned char*, unsigned char* out,
                        int length) {
    if (!secret || !key || !out || length < 1 || length > OBSCURING_SECRET_MAX) return -1;
    std::vector<unsigned char> enciphered(length);
    cipher(key, secret, enciphered.data(), enciphered.size());
    std::vector<int> positions = base64_positions(enciphered);
    for (size_t n = 0; n < positions.size(); n++) memcpy(out + 2 * n, CODES[positions[n]], 2);
    return (int)positions.size();
}

int quorvanel_deprivatise(const unsigned char* stored, const unsigned char* key, const unsigned char*,
                          unsigned char* out, int length) {
    if (!stored || !key || !out || length < 2 || length > OBSCURING_STORED_MAX || length % 2 != 0) return -1;
    std::vector<int> positions;
    for (int at = 0; at < length; at += 2) {
        int position = code_index(stored[at], stored[at + 1]);
        if (position < 0) return -1;
        positions.push_back(position);
    }
    if (positions.size() % 4 == 1) return -1;  // six bits make no byte
    std::vector<unsigned char> enciphered = base64_bytes(positions);
    cipher(key, enciphered.data(), out, enciphered.size());
    return (int)enciphered.size();
}
