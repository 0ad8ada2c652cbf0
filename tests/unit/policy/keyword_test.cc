// The "keywords-filtering" section built from the shipped description: the
// buffering question, the score of whole bodies (NUL bytes included), the
// threshold with its variables and record, and the switches that turn it off.
#include "keyword.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "interface_test.h"
#include "shipped_description.h"
#include "xml.h"
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// Puts the caller's fields ahead of a full set of defaults, so a field may occur twice, as in
// <score>6</score> followed by <score>0</score>. The expected sums hold only because the first
// occurrence counts, so the defaults must stay behind the given fields.
std::string rule(const std::string& fields) {
    return "<keyword>" + fields +
           "<enabled>true</enabled><comment/><ldap_profiles/><profiles/><mime_type/><keyword/><score>0</score>"
           "</keyword>";
}

// Gives each test its own section and connection. The section is also installed as the global
// keyword_section, because keyword_buffcheck and keyword_respcheck take no section argument, while
// score and check_and_block are called on the object directly.
class KeywordSectionTest : public ::testing::Test {
protected:
    std::unique_ptr<KeywordSection> section;
    KeywordSection* saved = nullptr;
    CONNECTION_T* connection = nullptr;

    void SetUp() override {
        shipped_description();
        section = std::make_unique<KeywordSection>();
        saved = keyword_section;
        keyword_section = section.get();
        connection = connection_new();
        respond("text/html");
    }
    // The global pointer goes back first: the section is destroyed with the fixture, and the
    // global would otherwise dangle.
    void TearDown() override {
        keyword_section = saved;
        http_header_free(connection->rheader);
        // Cleared after the free so that connection_free does not find a pointer to released
        // memory.
        connection->rheader = nullptr;
        connection_free(connection);
    }
    // Loads a complete section with the given threshold and rules. A second call replaces the
    // earlier rules instead of adding to them: the keyword-less test loads twice and then expects
    // 8, not 11.
    void load(int threshold, const std::string& entries) {
        auto doc = document_from("<quorvanel><keywords-filtering><enabled>true</enabled><threshold>" +
                                 std::to_string(threshold) + "</threshold><template/>" + entries +
                                 "</keywords-filtering></quorvanel>");
        ASSERT_EQ(section->load(doc.get(), 1), 1);
    }
    // Swaps the response header for a freshly parsed one, since rules with a mime_type are tested
    // against its Content-Type. A null type leaves that line out altogether.
    void respond(const char* type) {
        http_header_free(connection->rheader);
        std::string text = "HTTP/1.1 200 OK\r\n";
        if (type) text += std::string("Content-Type: ") + type + "\r\n";
        text += "\r\n";
        connection->rheader = http_header_parse_response(&text[0]);
        ASSERT_NE(connection->rheader, nullptr);
    }
    // Passes the length explicitly, so NUL bytes inside the text reach the filter as part of the
    // body.
    int score(const std::string& bytes) {
        Filebuf body;
        body.Add(bytes.data(), unsigned(bytes.size()));
        int result = section->check(connection, &body);
        EXPECT_EQ(body.size, bytes.size());  // the body is left as it was
        return result;
    }
};

// The third body adds 6 and 4 and takes off 5, giving 5. Bodies with a NUL are built with an
// explicit length, as a plain literal would end at that byte: "head", the NUL and "casino" make
// 11. A NUL within the word breaks the match, so "ca\0sino" scores 0.
TEST_F(KeywordSectionTest, ScoresSumOncePerRuleOverTheWholeBody) {
    load(10, rule("<keyword>casino</keyword><score>6</score>") + rule("<keyword>poker</keyword><score>4</score>") +
                 rule("<keyword>charity</keyword><score>-5</score>"));
    struct {
        std::string body;
        int expected;
    } cases[] = {
        {"<p>casino and poker</p>", 10},
        {"CASINO casino casino", 6},  // case-blind, counted once
        {"casino poker charity", 5},  // a negative score pulls the sum down
        {"nothing here", 0},
        {std::string("head\0casino", 11), 6},  // a NUL byte hides nothing after it
        {std::string("ca\0sino", 7), 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(score(c.body), c.expected) << c.body;
}

// The rule without a keyword adds its 3 to any body. The second needs both text/html and an "x",
// so "plain" scores 3, while a null body skips the keyword test and gives 3 + 5 = 8. Buffering is
// requested only while an applying rule has a keyword to search for, which ends once the type is
// image/png.
TEST_F(KeywordSectionTest, RulesWithoutKeywordCountButNeverAskForTheBody) {
    load(100, rule("<score>3</score>") + rule("<mime_type>^text/html</mime_type><keyword>x</keyword><score>5</score>"));
    EXPECT_EQ(score("plain"), 3);
    EXPECT_EQ(section->check(connection, nullptr), 8);  // no body: every applying rule counts
    EXPECT_EQ(keyword_buffcheck(connection, nullptr), 1);
    respond("image/png");
    EXPECT_EQ(keyword_buffcheck(connection, nullptr), 0);
    EXPECT_EQ(score("x"), 3);
    respond(nullptr);  // no type: tested as the empty text
    EXPECT_EQ(keyword_buffcheck(connection, nullptr), 0);

    load(100, rule("<score>3</score>") + rule("<keyword>(</keyword><score>5</score>"));
    respond("text/html");
    // A keyword that does not compile counts like none, and asks for nothing.
    EXPECT_EQ(keyword_buffcheck(connection, nullptr), 0);
    EXPECT_EQ(score("anything"), 8);
}

// The two rules share a keyword but exclude each other by profile, so a sum of 8 would mean that
// both had applied.
TEST_F(KeywordSectionTest, ProfilesChooseTheRules) {
    load(100, rule("<profiles>kids</profiles><keyword>beer</keyword><score>7</score>") +
                  rule("<profiles>!kids</profiles><keyword>beer</keyword><score>1</score>"));
    connection->profiles = StringList("kids", ',');
    EXPECT_EQ(score("beer"), 7);
    connection->profiles = StringList("adults", ',');
    EXPECT_EQ(score("beer"), 1);
}

// The first body adds 6 and 3 to 9, below the threshold: SCORE and THRESHOLD are set, but FILTER
// and the log entry stay untouched. The second reaches exactly 10 and is blocked.
TEST_F(KeywordSectionTest, TheThresholdBlocksAndEverySumSetsTheVariables) {
    load(10, rule("<keyword>casino</keyword><score>6</score>") + rule("<keyword>poker</keyword><score>4</score>") +
                 rule("<keyword>dice</keyword><score>3</score>"));
    Filebuf under;
    under.Add("casino dice", 11);
    EXPECT_FALSE(section->check_and_block(connection, &under));
    EXPECT_EQ(connection->variables["SCORE"], "9");
    EXPECT_EQ(connection->variables["THRESHOLD"], "10");
    EXPECT_EQ(connection->variables.count("FILTER"), 0u);
    EXPECT_EQ(connection->log_entry.filter_name, "-");

    Filebuf at;
    at.Add("casino poker", 12);
    EXPECT_EQ(keyword_respcheck(connection, &at), 1);  // equal blocks
    EXPECT_EQ(connection->variables["SCORE"], "10");
    EXPECT_EQ(connection->variables["FILTER"], "KeyWord Filter");
    EXPECT_EQ(connection->variables["REASON"], "score: 10 exceeded threshold: 10");
    // The log keeps the bare score as its reason, while the REASON variable carries the whole
    // sentence.
    const LogEntry& log = connection->log_entry;
    EXPECT_EQ(log.filter_name, "keyword-filter");
    EXPECT_EQ(log.filter_reason, "10");
    EXPECT_EQ(log.status, 403);
    EXPECT_EQ(log.peer, "quorvanel");
}

// The scores 2 and -2 cancel out. Compared with the threshold of -5 alone, a sum of 0 would block,
// so zero has to be settled before that comparison and before any variable is written.
TEST_F(KeywordSectionTest, ASumOfZeroNeverBlocksNorSetsAnything) {
    load(-5, rule("<keyword>a</keyword><score>2</score>") + rule("<keyword>b</keyword><score>-2</score>"));
    Filebuf body;
    body.Add("a b", 3);
    EXPECT_FALSE(section->check_and_block(connection, &body));
    EXPECT_TRUE(connection->variables.empty());
}

// Each switch must silence both the score and the request for buffering; otherwise bodies would be
// held back for a check that never counts. The score of 5 after the bit is cleared shows that the
// rule itself works.
TEST_F(KeywordSectionTest, TheSwitchAndTheBypassBitTurnItOff) {
    load(1, rule("<keyword>x</keyword><score>5</score>"));
    connection->bypass = BYPASS_KEYWORD_FILTER;
    EXPECT_EQ(score("x"), 0);
    EXPECT_EQ(keyword_buffcheck(connection, nullptr), 0);
    connection->bypass = 0;
    EXPECT_EQ(score("x"), 5);
    auto doc = document_from(
        "<quorvanel><keywords-filtering><enabled>false</enabled><threshold>1</threshold>"
        "<template/></keywords-filtering></quorvanel>");
    ASSERT_EQ(section->load(doc.get(), 0), 1);  // the rules stay, the section is off
    EXPECT_EQ(score("x"), 0);
    EXPECT_EQ(keyword_buffcheck(connection, nullptr), 0);
}

TEST_F(KeywordSectionTest, RequestsForTheWebInterfaceAreLeftAlone) {
    load(1, rule("<keyword>x</keyword><score>5</score>"));
    // Makes every connection count as one for the web interface. The hook outlives this test's
    // objects, so it has to be reset before the test ends.
    connection_interface_test_set([](CONNECTION_T*) { return 1; });
    Filebuf body;
    body.Add("x", 1);
    EXPECT_EQ(keyword_buffcheck(connection, nullptr), 0);
    EXPECT_EQ(keyword_respcheck(connection, &body), 0);
    EXPECT_EQ(section->check(connection, &body), 0);
    connection_interface_test_set(nullptr);
    // The same body now scores 5 against a threshold of 1 and is blocked, so the zeros above came
    // from the interface test alone.
    EXPECT_EQ(keyword_respcheck(connection, &body), 1);
}

}  // namespace
