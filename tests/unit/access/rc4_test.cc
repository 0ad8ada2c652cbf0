// The keystream against the published RC4 test vectors (keys of 40 and 128
// bits at several offsets), and the 40-bit key filled with zeros to the 16
// bytes the obscuring routines read.
#include "rc4.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Two digits make one byte, so "0102" gives two bytes. An odd last digit is dropped and an empty
// string gives no bytes; std::stoi throws if a pair doesn't start with a hex digit.
std::vector<unsigned char> hex_bytes(const std::string& hex) {
    std::vector<unsigned char> bytes;
    for (size_t at = 0; at + 1 < hex.size(); at += 2)
        bytes.push_back((unsigned char)std::stoi(hex.substr(at, 2), nullptr, 16));
    return bytes;
}

// The offset counts keystream bytes from the start, and expected holds the 16 bytes found there.
struct KeystreamCase {
    const char* key;
    size_t offset;
    const char* expected;
};

// Zero filling is part of the key, not neutral padding: the five-byte key and its 16-byte filled
// form give different streams from the first byte on.
const KeystreamCase KEYSTREAM_CASES[] = {
    {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
    {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
    {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
    {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
    {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
    {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
    {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
    {"0102030405060708090a0b0c0d0e0f10", 240, "065902e4b620f6cc36c8589f66432f2b"},
    {"0102030405060708090a0b0c0d0e0f10", 256, "d39d566bc6bce3010768151549f3873f"},
    {"0102030405060708090a0b0c0d0e0f10", 1536, "ffa0b514647ec04f6306b892ae661181"},
    {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
    // The short key as the obscuring routines read it.
    {"01020304050000000000000000000000", 0, "ee5441e6b38c2d5a75a6db590a1cbd2a"},
    {"01020304050000000000000000000000", 1536, "39d437d9ad9658fd1c676bd7236b8394"},
};

TEST(Rc4, KeystreamMatchesTheTestVectors) {
    for (const KeystreamCase& c : KEYSTREAM_CASES) {
        std::vector<unsigned char> key = hex_bytes(c.key);
        Rc4 stream(key.data(), key.size());
        // RC4 XORs its stream into the input, so zeros come out as the bare keystream. The cipher
        // can't skip ahead, so offset 240 means running 256 bytes and comparing the last 16.
        std::vector<unsigned char> zeros(c.offset + 16, 0), out(c.offset + 16);
        stream.apply(zeros.data(), out.data(), zeros.size());
        EXPECT_EQ(std::vector<unsigned char>(out.begin() + c.offset, out.end()), hex_bytes(c.expected))
            << c.key << " at " << c.offset;
    }
}

TEST(Rc4, PiecesContinueOneStreamInPlace) {
    std::vector<unsigned char> key = hex_bytes("0102030405");
    Rc4 whole(key.data(), key.size()), pieces(key.data(), key.size());
    std::vector<unsigned char> text(300), once(300);
    for (size_t n = 0; n < text.size(); n++) text[n] = (unsigned char)(n * 7);
    whole.apply(text.data(), once.data(), text.size());
    std::vector<unsigned char> stepwise = text;
    // Input and output are the same buffer here, unlike in the whole run. The pieces of 1, 154 and
    // 145 bytes add up to 300 and must go in this order, since the object carries its position
    // from call to call; a restart would repeat the first keystream bytes.
    pieces.apply(stepwise.data(), stepwise.data(), 1);
    pieces.apply(stepwise.data() + 1, stepwise.data() + 1, 154);
    pieces.apply(stepwise.data() + 155, stepwise.data() + 155, 145);
    EXPECT_EQ(stepwise, once);
}

}  // namespace
