// The coding a response gets towards the client, chosen from what the
// client accepts, and the body's round trip through it.
#include "filebuf.h"
#include "response_coding.h"
#include <gtest/gtest.h>
#include <string>

namespace {

std::string page_text(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; i++) s += "line " + std::to_string(i) + " of some page text\n";
    s.resize(n);
    return s;
}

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
        if (!c.want) {
            EXPECT_EQ(coding, nullptr) << (c.accept ? c.accept : "(none)");
            continue;
        }
        ASSERT_NE(coding, nullptr) << c.accept;
        EXPECT_STREQ(coding, c.want);
        Filebuf body;
        body.Add(page.data(), (unsigned)page.size());
        ASSERT_EQ(filebuf_encode(&body, coding), 1) << c.accept;
        EXPECT_EQ(filebuf_decode(&body, coding), 1) << c.accept;
        EXPECT_EQ(std::string(body.data, body.size), page) << c.accept;
    }
}

}  // namespace
