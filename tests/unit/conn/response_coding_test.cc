// The coding a response gets towards the client, chosen from what the
// client accepts, and the body's round trip through it.
#include "filebuf.h"
#include "response_coding.h"
#include "general.h"
#include <gtest/gtest.h>
#include <string>

namespace {

// Adds numbered lines until there are at least n bytes, then cuts to exactly n. The text repeats
// enough to compress, yet the changing numbers would reveal misplaced parts.
std::string page_text(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; i++) s += "line " + std::to_string(i) + " of some page text\n";
    s.resize(n);
    return s;
}

// Gzip wins over deflate even when listed second, x-gzip and upper case count as gzip, and a
// missing header gives no coding.
TEST(ResponseCoding, ChoiceFollowsAcceptEncodingAndRoundTrips) {
    struct Case {
        const char* accept;
        const char* want;
    } cases[] = {
        {"gzip", "gzip"},       {"deflate, gzip", "gzip"}, {"x-gzip", "gzip"},     {"GZIP;q=0.5", "gzip"},
        {"deflate", "deflate"}, {"br", nullptr},           {"identity", nullptr}, {nullptr, nullptr},
    };
    const std::string page = page_text(3000);
    for (const Case& c : cases) {
        const char* coding = response_coding_choose(c.accept);
        // No coding means the body goes out as it is, so there is nothing to encode or decode.
        if (!c.want) {
            EXPECT_EQ(coding, nullptr) << (c.accept ? c.accept : "(none)");
            continue;
        }
        ASSERT_NE(coding, nullptr) << c.accept;
        EXPECT_STREQ(coding, c.want);
        Filebuf body;
        body.Add(page.data(), (unsigned)page.size());
        // Encoding and decoding both replace the buffer's content in place, so the page must be
        // back after the pair.
        ASSERT_EQ(filebuf_encode(&body, coding), 1) << c.accept;
        EXPECT_EQ(filebuf_decode(&body, coding), 1) << c.accept;
        EXPECT_EQ(std::string(body.data, body.size), page) << c.accept;
    }
}

// The cap counts decoded bytes and includes its own value: the page of 100000 bytes passes at
// 100000 and stops at 99999. A cap of 0 allows nothing; it does not mean unlimited.
TEST(ResponseCoding, DecodeStopsAtItsCapAndLeavesTheBodyAsItCame) {
    const std::string page = page_text(100000);
    struct Case {
        const char* coding;
        uint64_t cap;
        int outcome;
    } cases[] = {
        {"gzip", 99999, FILEBUF_DECODE_TOO_LARGE},   {"gzip", 100000, FILEBUF_DECODED},
        {"deflate", 1000, FILEBUF_DECODE_TOO_LARGE}, {"deflate", 100000, FILEBUF_DECODED},
        {"gzip", 0, FILEBUF_DECODE_TOO_LARGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.coding) + " cap " + std::to_string(c.cap));
        Filebuf body;
        body.Add(page.data(), (unsigned)page.size());
        ASSERT_EQ(filebuf_encode(&body, c.coding), 1);
        // Copied before decoding, since a stopped decode must leave exactly these bytes behind.
        const std::string coded(body.data, body.size);
        EXPECT_EQ(filebuf_decode_upto(&body, c.coding, c.cap), c.outcome);
        EXPECT_EQ(std::string(body.data, body.size), c.outcome == FILEBUF_DECODED ? page : coded);
    }
    // A body that does not decode at all is a failure, not a stop.
    Filebuf broken;
    broken.Add("not gzip at all, not at all", 27);
    EXPECT_EQ(filebuf_decode_upto(&broken, "gzip", 1000), FILEBUF_DECODE_FAILED);
}

// With "process" the larger of the download buffer and PROCESS_BUFFER_MAX counts, so 100 MiB stays
// while 0 and 1000000 are raised. UNCOMPRESS_LIMIT then bounds the result in either case.
TEST(ResponseCoding, TheDecodeCapIsTheLargestBodyHeldWhole) {
    struct Case {
        unsigned maxdbuffer;
        bool process;
        uint64_t cap;
    } cases[] = {
        {1000000, false, 1000000},
        {0, false, 0},
        // Never past the fixed bound of every decode.
        {0xFFFFFFFFu, false, UNCOMPRESS_LIMIT},
        {0xFFFFFFFFu, true, UNCOMPRESS_LIMIT},
        // "process" asks for a body processed whole past the download
        // buffer, to its own bound.
        {1000000, true, PROCESS_BUFFER_MAX},
        {0, true, PROCESS_BUFFER_MAX},
        {100u << 20, true, 100u << 20},
    };
    for (const Case& c : cases)
        EXPECT_EQ(response_coding_decode_cap(download_buffer_limit(c.maxdbuffer, c.process)), c.cap)
            << c.maxdbuffer << (c.process ? " process" : "");
}

}  // namespace
