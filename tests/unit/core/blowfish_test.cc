/*
 * Checks the cipher at two levels: blowfish_init with blowfish_encipher on raw word pairs, and
 * blowfish_encrypt, which turns a key and a text into printable characters. Known vectors pin the
 * raw level, and the text form is then rebuilt from raw blocks and compared with what
 * blowfish_encrypt returns. blowfish_encipher takes no key, so a blowfish_init with the wanted key
 * has to come before it. The remaining tests repeat keys in turn and from several threads to show
 * that results depend on key and text alone.
 */
#include "blowfish.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kAlphabet = "./0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::string encrypt(const std::string& key, const std::string& text) {
    char* out = blowfish_encrypt(key.c_str(), text.c_str());
    // A refused call returns null, which becomes a text with parentheses. Those are outside
    // kAlphabet, so it cannot be mistaken for real output. The returned buffer belongs to the
    // caller and is released with free.
    std::string result = out ? out : "(null)";
    free(out);
    return result;
}

uint32_t be32(const unsigned char* p) {
    // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would be
    // shifted into the sign bit.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

std::string text_of(uint32_t word) {
    std::string out;
    // The lowest six bits come out first, so the word 1 gives "/.....". The sixth character holds
    // bits 30 and 31.
    for (int i = 0; i < 6; i++, word >>= 6) out += kAlphabet[word & 0x3f];
    return out;
}

}  // namespace

// Published Blowfish test vectors (ECB; key, plain, cipher).
TEST(Blowfish, PublishedVectors) {
    struct Case {
        uint64_t key, plain, cipher;
    } cases[] = {
        {0x0000000000000000ull, 0x0000000000000000ull, 0x4EF997456198DD78ull},
        {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x51866FD5B85ECB8Aull},
        {0x3000000000000000ull, 0x1000000000000001ull, 0x7D856F9A613063F2ull},
        {0x0123456789ABCDEFull, 0x1111111111111111ull, 0x61F9C3802281B096ull},
        {0xFEDCBA9876543210ull, 0x0123456789ABCDEFull, 0x0ACEAB0FC6A0A28Dull},
    };
    for (const Case& c : cases) {
        unsigned char key[8];
        // The most significant byte goes first: 0x0123456789ABCDEF yields 0x01, then 0x23.
        for (int i = 0; i < 8; i++) key[i] = (unsigned char)(c.key >> (56 - 8 * i));
        ASSERT_EQ(blowfish_init(key, 8, 0), 0);
        uint32_t left = (uint32_t)(c.plain >> 32), right = (uint32_t)c.plain;
        blowfish_encipher(&left, &right);
        EXPECT_EQ(((uint64_t)left << 32) | right, c.cipher) << std::hex << c.key;
    }
}

TEST(Blowfish, TextLengthsAndAlphabet) {
    struct Case {
        std::string text;
        size_t want;
    } cases[] = {{"", 0}, {"a", 12}, {"abcdefgh", 12}, {"abcdefghi", 24}, {std::string(100, 'q'), 156}};
    for (const Case& c : cases) {
        // Each started block of 8 bytes costs 12 characters, six per word: 9 bytes take two blocks
        // and 24 characters, 100 bytes take 13 blocks and 156. Empty text gives no block at all.
        std::string out = encrypt("admin:secret", c.text);
        ASSERT_EQ(out.size(), c.want) << c.text;
        for (size_t i = 0; i < out.size(); i++) {
            EXPECT_NE(kAlphabet.find(out[i]), std::string::npos);
            // A 32-bit word leaves only 2 bits for its sixth character.
            if (i % 6 == 5) {
                EXPECT_LT(kAlphabet.find(out[i]), 4u) << out;
            }
        }
    }
}

TEST(Blowfish, TextFormIsEncipheredBlocksRightWordFirst) {
    const std::string key = "user:pass";
    const std::string text = "user:pass";  // the login cookie's form: key and text alike
    // The 9 bytes of text spill into a second block, whose other 7 bytes must be zero to match the
    // padding of blowfish_encrypt.
    unsigned char block[16] = {0};
    memcpy(block, text.data(), text.size());
    ASSERT_EQ(blowfish_init(reinterpret_cast<const unsigned char*>(key.data()), (int)key.size(), 0), 0);
    std::string want;
    for (int b = 0; b < 2; b++) {
        uint32_t left = be32(block + 8 * b), right = be32(block + 8 * b + 4);
        blowfish_encipher(&left, &right);
        want += text_of(right) + text_of(left);
    }
    EXPECT_EQ(encrypt(key, text), want);
}

TEST(Blowfish, HighBytesAfterTheFirstOfAWordAreAddedAsSigned) {
    // Cookies already issued depend on this packing of non-ASCII text.
    const std::string key = "k\xe9y";
    const std::string text = "a\xe9";  // left word 0x61000000 + (-23 << 16)
    ASSERT_EQ(blowfish_init(reinterpret_cast<const unsigned char*>(key.data()), (int)key.size(), 0), 0);
    // 0xe9 read as a signed char is -23, so adding it borrows one from the byte above and 0x61
    // becomes 0x60. Unsigned packing would give 0x61e90000 and a different cipher text.
    uint32_t left = 0x60e90000u, right = 0;
    blowfish_encipher(&left, &right);
    EXPECT_EQ(encrypt(key, text), text_of(right) + text_of(left));
}

TEST(Blowfish, ScheduleCacheStaysCorrectAcrossKeyChurn) {
    // More keys than cache slots, revisited in turn: every result must match
    // the one made when the key was fresh.
    std::vector<std::string> keys = {"k1", "key-two", "third:key", "fourth", "k1", "fifth"};
    std::vector<std::string> first;
    for (const auto& key : keys) first.push_back(encrypt(key, "same plain text"));
    EXPECT_EQ(first[0], first[4]);
    // Only the first four keys are compared, since the fifth repeats the first and must give the
    // same result.
    for (size_t i = 0; i < 4; i++)
        for (size_t j = i + 1; j < 4; j++) EXPECT_NE(first[i], first[j]);
    for (int round = 0; round < 3; round++)
        for (size_t i = 0; i < keys.size(); i++) EXPECT_EQ(encrypt(keys[i], "same plain text"), first[i]);
}

TEST(Blowfish, ConcurrentCallersDoNotDisturbEachOther) {
    std::vector<std::string> keys = {"a:1", "b:2", "c:3", "d:4", "e:5"};
    std::vector<std::string> want;
    for (const auto& key : keys) want.push_back(encrypt(key, key));
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the counters need no lock, and they are read
    // after the joins.
    std::vector<int> mismatches(keys.size(), 0);
    for (size_t t = 0; t < keys.size(); t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; i++)
                if (encrypt(keys[t], keys[t]) != want[t]) mismatches[t]++;
        });
    for (auto& thread : threads) thread.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(Blowfish, EmptyKeyIsRefused) {
    EXPECT_EQ(blowfish_init(reinterpret_cast<const unsigned char*>(""), 0, 0), -1);
    EXPECT_EQ(blowfish_encrypt("", "text"), nullptr);
}
