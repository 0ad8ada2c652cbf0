// The conditions of a revalidation: which validators of the stored response
// are sent, how they replace the client's own, and which answers confirm
// the stored response.
#include "revalidation.h"
#include "header.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

constexpr time_t STORED = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

HeaderPtr request_of(const std::string& text) {
    std::string copy = text;
    return HeaderPtr(http_header_parse_request(&copy[0]));
}

std::vector<std::string> values_of(const HTTP_HEADER_LIST& lines, const char* name) {
    std::vector<std::string> values;
    for (const HTTP_HEADER& line : lines)
        if (line.name == name) values.push_back(line.value);
    return values;
}

}  // namespace

TEST(Revalidation, ConditionsComeFromTheStoredValidators) {
    struct Case {
        const char* name;
        const char* last_modified;
        const char* etag;
        const char* if_modified_since;
        const char* if_none_match;
    };
    const Case cases[] = {
        {"both", "Sat, 05 Nov 1994 10:00:00 GMT", "\"v1\"", "Sat, 05 Nov 1994 10:00:00 GMT", "\"v1\""},
        {"weak tag", "Sat, 05 Nov 1994 10:00:00 GMT", "W/\"v1\"", "Sat, 05 Nov 1994 10:00:00 GMT", "W/\"v1\""},
        {"no validators: the store time", nullptr, nullptr, "Sun, 06 Nov 1994 08:49:37 GMT", ""},
        {"unreadable date: the store time", "yesterday", "\"v1\"", "Sun, 06 Nov 1994 08:49:37 GMT", "\"v1\""},
        {"empty date: the store time", "", nullptr, "Sun, 06 Nov 1994 08:49:37 GMT", ""},
        {"date in another zone: the store time", "Sat, 05 Nov 1994 10:00:00 UTC", nullptr,
         "Sun, 06 Nov 1994 08:49:37 GMT", ""},
        {"one-digit hour: the store time", "Sat, 05 Nov 1994 9:00:00 GMT", nullptr, "Sun, 06 Nov 1994 08:49:37 GMT",
         ""},
        {"tag without quotes is not sent", nullptr, "v1", "Sun, 06 Nov 1994 08:49:37 GMT", ""},
        {"tag with a quote inside", nullptr, "\"a\"b\"", "Sun, 06 Nov 1994 08:49:37 GMT", ""},
        {"a list is not one tag", nullptr, "\"a\", \"b\"", "Sun, 06 Nov 1994 08:49:37 GMT", ""},
        {"star is not a tag", nullptr, "*", "Sun, 06 Nov 1994 08:49:37 GMT", ""},
        {"empty tag", nullptr, "\"\"", "Sun, 06 Nov 1994 08:49:37 GMT", "\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RevalidationConditions got = revalidation_conditions(c.last_modified, c.etag, STORED);
        EXPECT_EQ(got.if_modified_since, c.if_modified_since);
        EXPECT_EQ(got.if_none_match, c.if_none_match);
    }
}

TEST(Revalidation, OurIfNoneMatchReplacesTheClients) {
    struct Case {
        const char* name;
        const char* etag;  // of the stored response
        bool filtered;     // the header filter ran: the writer takes filtered_list
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"replaced", "\"v1\"", false, {"\"v1\""}},
        {"removed when we have none", nullptr, false, {}},
        {"replaced in the filtered lines", "\"v1\"", true, {"\"v1\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderPtr request = request_of(
            "GET http://h.test/a HTTP/1.1\r\nHost: h.test\r\nIf-None-Match: \"client-newer\"\r\n"
            "If-Modified-Since: Tue, 01 Jan 2030 00:00:00 GMT\r\nX-Other: 1\r\n\r\n");
        ASSERT_NE(request, nullptr);
        if (c.filtered) {
            request->filtered_list = request->header_list;
            request->hdr_flags |= HDR_FILTERED;
        }
        revalidation_conditions_apply(request.get(), revalidation_conditions(nullptr, c.etag, STORED));
        const HTTP_HEADER_LIST& written = c.filtered ? request->filtered_list : request->header_list;
        EXPECT_EQ(values_of(written, "If-None-Match"), c.sent);
        EXPECT_TRUE(values_of(request->header_list, "If-None-Match").size() <= c.sent.size());
        EXPECT_EQ(values_of(written, "X-Other").size(), 1u);
        EXPECT_STREQ(request->if_modified_since, "Sun, 06 Nov 1994 08:49:37 GMT");
    }
}

TEST(Revalidation, WhichAnswersConfirmTheStoredResponse) {
    struct Case {
        const char* name;
        int status;
        bool same_last_modified;
        const char* stored_etag;
        const char* answer_etag;
        bool confirmed;
    };
    const Case cases[] = {
        {"304", 304, false, "\"v1\"", "\"v2\"", true},
        {"200 with another date", 200, false, nullptr, nullptr, false},
        {"200 with the date, no tags", 200, true, nullptr, nullptr, true},
        {"200 with the date, tag only stored", 200, true, "\"v1\"", nullptr, true},
        {"200 with the date and the same tag", 200, true, "\"v1\"", "\"v1\"", true},
        {"weak and strong forms of one tag", 200, true, "W/\"v1\"", "\"v1\"", true},
        // The change within the second of the last one.
        {"200 with the date and another tag", 200, true, "\"v1\"", "\"v2\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(revalidation_confirmed(c.status, c.same_last_modified, c.stored_etag, c.answer_etag), c.confirmed);
    }
}

TEST(Revalidation, TheEtagLineOfAHeader) {
    std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\netag: \"x\"\r\n\r\n";
    HeaderPtr response(http_header_parse_response(&text[0]));
    ASSERT_NE(response, nullptr);
    EXPECT_STREQ(revalidation_etag_of(response.get()), "\"x\"");
    HeaderPtr none(header_new());
    EXPECT_EQ(revalidation_etag_of(none.get()), nullptr);
    EXPECT_EQ(revalidation_etag_of(nullptr), nullptr);
}
