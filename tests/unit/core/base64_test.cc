/*
 * Checks base64 in both directions: strings go through to64frombits and from64tobits, single
 * groups through encodeblock and decodeblock. The encode helper sizes its buffer from the input
 * length and also checks that the terminator lands exactly at the end. The decoder returns a byte
 * count, or -1 for text it rejects, so the tests compare that count before they look at the bytes.
 */
#include "base64.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>

namespace {

std::string encode(const std::string& bytes) {
    // Three bytes become four characters, rounded up to whole groups, plus one for the terminator:
    // 4 bytes need 4 * 2 + 1 = 9. The X filling exposes a terminator that was not written.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, 'X');
    to64frombits(&out[0], bytes.data(), (int)bytes.size());
    EXPECT_EQ(out.back(), '\0') << "must write exactly the computed length";
    out.pop_back();
    return out;
}

}  // namespace

TEST(Base64, EncodeVectors) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {std::string("\x00\xff\xfe", 3), "AP/+"},
    };
    for (const Case& c : cases) EXPECT_EQ(encode(c.in), c.want) << c.in;
}

TEST(Base64, DecodeVectors) {
    struct Case {
        const char* in;
        int want;
        std::string bytes;
    } cases[] = {
        {"Zm9v", 3, "foo"},
        {"Zm8=", 2, "fo"},
        {"Zg==", 1, "f"},
        {"Zm9vYmFy", 6, "foobar"},
        {"Zg==Zm9v", 1, "f"},          // decoding ends with the padded group
        {"Zm9v\r\n", 3, "foo"},        // a line end stops it
        {"+ Zm9v", 3, "foo"},          // the "+ " prefix is skipped
        {"\r\n", 0, ""},
        {"", -1, ""},
        {"Zm9", -1, ""},
        {"Zm9vYm", -1, ""},            // second group cut short
        {"Zm*v", -1, ""},
        {"=m9v", -1, ""},
        {"Z=9v", -1, ""},
        {"Zm9\xc3", -1, ""},           // bytes above 0x7f are outside the alphabet
        {"QWxhZGRpbjpvcGVuIHNlc2FtZQ==", 19, "Aladdin:open sesame"},
    };
    for (const Case& c : cases) {
        char out[64];
        int got = from64tobits(out, c.in);
        EXPECT_EQ(got, c.want) << c.in;
        // A result of -1 must not reach the string constructor, where it would turn into a huge
        // length.
        if (got > 0) {
            EXPECT_EQ(std::string(out, got), c.bytes) << c.in;
        }
    }
}

TEST(Base64, RoundTripEveryByteValue) {
    std::string bytes;
    for (int i = 0; i < 256; i++) bytes.push_back((char)i);
    // Steps of 37 give the lengths 0, 37, 74 and so on up to 222. Their remainders modulo 3 are 0,
    // 1 and 2, so both padded endings and the unpadded one occur.
    for (size_t n = 0; n <= bytes.size(); n += 37) {
        std::string part = bytes.substr(0, n);
        std::string text = encode(part);
        std::string out(part.size() + 3, '\0');
        int got = from64tobits(&out[0], text.c_str());
        if (n == 0) {
            EXPECT_EQ(got, -1);  // the empty text does not decode
            continue;
        }
        ASSERT_EQ(got, (int)n);
        EXPECT_EQ(out.substr(0, n), part);
    }
}

TEST(Base64, SingleGroups) {
    struct Case {
        const char* in;
        int count;
        const char* want;
    } cases[] = {
        {"Man", 3, "TWFu"}, {"Ma", 2, "TWE="}, {"M", 1, "TQ=="}, {"M", 0, "TQ=="},
        {"\xff\xff\xff", 3, "////"},
    };
    for (const Case& c : cases) {
        char out[5] = {0};
        encodeblock(reinterpret_cast<const unsigned char*>(c.in), out, c.count);
        EXPECT_STREQ(out, c.want) << c.in;
    }
    // "TWFu": T=19, W=22, F=5, u=46
    const unsigned char values[4] = {19, 22, 5, 46};
    unsigned char bytes[3];
    // The four 6-bit values join into 24 bits: 19 << 2 | 22 >> 4 is 77, the letter M.
    decodeblock(values, bytes);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 3), "Man");
}
