// The stored form of bind passwords: fixed once released (stored forms in
// configurations must keep reading back), its lengths, round trips over
// every secret length the writer takes, and what the reader refuses.
#include "secret_obscuring.h"
#include <cctype>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const unsigned char* bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// The stored form, or "-1" when the writer refuses.
std::string privatise(const std::string& secret, const std::string& key, int length = -2) {
    std::vector<unsigned char> k = obscuring_key(key);
    std::vector<unsigned char> out(OBSCURING_STORED_BUFFER + 16, 0);
    int n = quorvanel_privatise(bytes(secret), k.data(), OBSCURING_IV, out.data(),
                                length == -2 ? (int)secret.size() : length);
    if (n < 0) return "-1";
    for (size_t at = 2 * (size_t)n; at < out.size(); at++) EXPECT_EQ(out[at], 0) << "wrote past its stored form";
    return std::string(out.begin(), out.begin() + 2 * n);
}

// The secret, or "-1" when the reader refuses.
std::string deprivatise(const std::string& stored, const std::string& key, int length = -2) {
    std::vector<unsigned char> k = obscuring_key(key);
    std::vector<unsigned char> out(OBSCURING_SECRET_BUFFER + 16, 0);
    int n = quorvanel_deprivatise(bytes(stored), k.data(), OBSCURING_IV, out.data(),
                                  length == -2 ? (int)stored.size() : length);
    if (n < 0) return "-1";
    for (size_t at = (size_t)n; at < out.size(); at++) EXPECT_EQ(out[at], 0) << "wrote past its secret";
    return std::string(out.begin(), out.begin() + n);
}

// A stored form is letters and digits only.
bool plain(const std::string& stored) {
    for (char c : stored)
        if (!isalnum((unsigned char)c)) return false;
    return true;
}

struct FrozenCase {
    const char* secret;
    const char* key;
    const char* stored;
};

// Worked out apart from this code; never change these: configurations hold
// such forms.
const FrozenCase FROZEN[] = {
    {"Directory Secret 1", "Installation_Key_2026", "RZ4yrj6orj7F7F7U4yUp3chr3dWZ3duJuYZis8eYRWuYu3s8"},
    {"p", "k", "hVgx"},
    {"pw1", "short", "Z57FUMtZ"},
    {"service-pw", "qv_test_key", "e7ygRZUsDVVEZve7WZNgUs3dboqZ"},
};

TEST(SecretObscuring, StoredFormIsFrozen) {
    for (const FrozenCase& c : FROZEN) {
        EXPECT_EQ(privatise(c.secret, c.key), c.stored) << c.secret;
        EXPECT_EQ(deprivatise(c.stored, c.key), c.secret) << c.stored;
    }
}

TEST(SecretObscuring, LengthsOfTheStoredForm) {
    struct {
        int secret;
        int result;
    } cases[] = {{1, 2}, {2, 3}, {3, 4}, {4, 6}, {5, 7}, {6, 8}, {766, 1022}, {767, 1023}};
    for (auto c : cases) {
        std::string secret(c.secret, 'x');
        std::vector<unsigned char> key = obscuring_key("k"), out(OBSCURING_STORED_BUFFER, 0);
        EXPECT_EQ(quorvanel_privatise(bytes(secret), key.data(), OBSCURING_IV, out.data(), c.secret), c.result)
            << c.secret;
        EXPECT_EQ(privatise(secret, "k").size(), 2u * c.result);
    }
    EXPECT_EQ(privatise(std::string(767, 'x'), "k").size(), 2046u);
}

TEST(SecretObscuring, WriterRefusesLengthsOutsideItsRange) {
    std::string longest(800, 'x');
    for (int length : {0, -1, -767, 768, 800}) EXPECT_EQ(privatise(longest, "k", length), "-1") << length;
}

TEST(SecretObscuring, EveryLengthReadsBack) {
    // Every byte value, zero and those at or above 0x80 among them.
    std::string secret;
    for (int n = 0; n < 767; n++) secret += (char)(n * 37 + 11);
    for (size_t length = 1; length <= secret.size(); length++) {
        std::string part = secret.substr(0, length);
        std::string stored = privatise(part, "Installation_Key_2026");
        ASSERT_TRUE(plain(stored)) << length;
        ASSERT_EQ(deprivatise(stored, "Installation_Key_2026"), part) << length;
    }
}

TEST(SecretObscuring, ReaderRefusals) {
    std::string valid = privatise("password", "k");  // 11 codes
    std::string longest = privatise(std::string(767, 'p'), "k");
    struct {
        const char* name;
        std::string stored;
        int length;
    } cases[] = {
        {"empty", "", 0},
        {"negative length", valid, -4},
        {"odd length", valid.substr(0, 7), 7},
        {"lone last base64 character", valid.substr(0, 10), 10},
        {"characters that are no code", "qz" + valid.substr(2), (int)valid.size()},
        {"code table with a sign", valid.substr(0, 4) + "+/", 6},
        {"bytes above 0x7f", std::string("\xc3\xa9", 2) + valid.substr(2), (int)valid.size()},
        {"a NUL inside", std::string("qZ\0\0", 4), 4},
        // 1026 codes: well formed but for its length.
        {"beyond the reader's limit", longest + "qZqZqZ", (int)longest.size() + 6},
    };
    for (const auto& c : cases) EXPECT_EQ(deprivatise(c.stored, "k", c.length), "-1") << c.name;
}

TEST(SecretObscuring, ReaderTakesUpToItsLimit) {
    std::string longest = privatise(std::string(767, 'p'), "k");
    EXPECT_EQ(deprivatise(longest, "k"), std::string(767, 'p'));
    // 2048 characters are 1024 codes, 768 bytes: read although no writer makes them.
    std::string limit = longest + "qZ";
    ASSERT_EQ(limit.size(), 2048u);
    EXPECT_EQ(deprivatise(limit, "k").size(), 768u);
    // Only `length` characters count.
    EXPECT_EQ(deprivatise(longest + "!!", "k", (int)longest.size()), std::string(767, 'p'));
}

TEST(SecretObscuring, KeyAndIv) {
    std::string stored = privatise("secret", "Installation_Key_2026");
    // Only the first 16 bytes count; a short key is that key and zero bytes.
    EXPECT_EQ(privatise("secret", "Installation_Key_other"), stored);
    EXPECT_NE(privatise("secret", "Installation_Kez_2026"), stored);
    std::vector<unsigned char> padded = obscuring_key(std::string("short\0\0\0", 8));
    std::vector<unsigned char> out(64, 0);
    int n = quorvanel_privatise(bytes(std::string("secret")), padded.data(), OBSCURING_IV, out.data(), 6);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 2 * n), privatise("secret", "short"));
    // A wrong key reads back other bytes, unnoticed: the directory refuses the bind.
    EXPECT_NE(deprivatise(stored, "another_key"), "secret");
    EXPECT_EQ(deprivatise(stored, "another_key").size(), 6u);
    // The IV changes nothing.
    std::vector<unsigned char> key = obscuring_key("Installation_Key_2026");
    const unsigned char other_iv[] = "zzzz";
    std::fill(out.begin(), out.end(), 0);
    n = quorvanel_privatise(bytes(std::string("secret")), key.data(), other_iv, out.data(), 6);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 2 * n), stored);
}

TEST(SecretObscuring, KeyBuffer) {
    EXPECT_EQ(obscuring_key(""), std::vector<unsigned char>(16, 0));
    std::vector<unsigned char> key = obscuring_key("abc");
    ASSERT_EQ(key.size(), 16u);
    EXPECT_EQ(key[0], 'a');
    EXPECT_EQ(key[3], 0);
    std::string long_key(40, 'k');
    key = obscuring_key(long_key);
    ASSERT_EQ(key.size(), 41u);
    EXPECT_EQ(key[39], 'k');
    EXPECT_EQ(key[40], 0);
}

}  // namespace
