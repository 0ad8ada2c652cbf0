// The URL blacklist's pure parts: the files' line reader (line ends, and
// over-long lines left out whole in any split of the bytes), the category
// lookups, the host's suffixes, the decision under both policies and the
// template choice; and the database read from a directory written here.
#include "urlbl_database.h"
#include "urlbl_lines.h"
#include "urlbl_load.h"
#include "urlbl_rule.h"
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Collects what one run over the bytes produced: the lines in the order the reader handed them
// over, and its count of lines left out for their length.
struct Read {
    std::vector<std::string> lines;
    size_t skipped = 0;
};

// The bytes fed in pieces of `piece` bytes.
Read read_lines(const std::string& bytes, size_t limit, size_t piece) {
    // The reader starts fresh in each call, so neither half a line nor a skip count carries over
    // from one split to the next.
    Read out;
    UrlblLineReader reader(limit);
    // Each view is copied into a string at once, so the result does not depend on how long the
    // reader keeps the bytes behind it.
    UrlblLineReader::LineFn take = [&out](std::string_view line) { out.lines.emplace_back(line); };
    // The last piece is cut to what is left: 8 bytes in pieces of 3 go in as 3, 3 and 2. With no
    // bytes the loop does not run and the reader sees finish alone.
    for (size_t at = 0; at < bytes.size(); at += piece)
        reader.feed(bytes.data() + at, std::min(piece, bytes.size() - at), take);
    // A last line without LF is handed over here, so leaving this call out would lose "c.d" from
    // "a.b\r\nc.d". The skip count is read afterwards, so that it covers such a line too.
    reader.finish(take);
    out.skipped = reader.skipped();
    return out;
}

// One input with the lines it must give. An over-long line shows only in `skipped`, never as a
// shortened entry in `lines`.
struct LineCase {
    const char* name;
    std::string bytes;
    size_t limit;
    std::vector<std::string> lines;
    size_t skipped;
};

TEST(UrlblLines, LinesAreCutAndOverlongLinesLeftOutWhole) {
    // The limit counts the text before the first CR, NUL or LF: "ab\rXXXX..." passes a limit of 4
    // because only "ab" counts, while "abcde" is one too many. An empty line is still handed over
    // as an empty string. The NUL case gives its length of 11, since a string built from the bare
    // literal would end at the NUL.
    const LineCase cases[] = {
        {"plain", "a.b\nc.d\n", 16, {"a.b", "c.d"}, 0},
        {"last line without LF", "a.b\r\nc.d", 16, {"a.b", "c.d"}, 0},
        {"empty input", "", 16, {}, 0},
        {"empty lines", "\n\n", 16, {"", ""}, 0},
        {"first CR ends the line", "a\rb\rc\n", 16, {"a"}, 0},
        {"NUL ends the text", std::string("b.c\0junk\nx\n", 11), 16, {"b.c", "x"}, 0},
        {"exactly the limit", "abcd\n", 4, {"abcd"}, 0},
        {"one past the limit", "abcde\nxy\n", 4, {"xy"}, 1},
        {"a tail is no entry", "aaaaaaaa.com\nx.org\n", 8, {"x.org"}, 1},
        {"long junk after a CR", "ab\rXXXXXXXXXXXXXXXX\ncd\n", 4, {"ab", "cd"}, 0},
        {"long last line", "ok\nabcdefgh", 4, {"ok"}, 1},
        {"two long lines", "abcdefgh\r\nijklmnop\nq", 4, {"q"}, 2},
    };
    for (const LineCase& c : cases) {
        // Runs from single bytes up to one piece larger than the input, so a CR LF pair or an
        // over-long line is also cut at each place inside it. The added 1 matters for the empty
        // input too: its size is 0, and without it that case would not run at all.
        for (size_t piece = 1; piece <= c.bytes.size() + 1; piece++) {
            Read got = read_lines(c.bytes, c.limit, piece);
            EXPECT_EQ(got.lines, c.lines) << c.name << ", pieces of " << piece;
            EXPECT_EQ(got.skipped, c.skipped) << c.name << ", pieces of " << piece;
        }
    }
}

TEST(UrlblLines, UrlLinesSplitAtTheFirstSlashWithinTheirLimits) {
    // The slash belongs to the prefix and counts towards its limit. One slash and
    // URLBL_URL_PREFIX_MAX - 1 letters just fit, while a slash and URLBL_URL_PREFIX_MAX letters
    // are one too many and the line is refused. "b.c" gives an empty prefix but "b.c/" gives "/",
    // and a line starting with a slash is kept with an empty domain.
    struct Case {
        std::string line;
        bool kept;
        std::string domain, prefix;
    } cases[] = {
        {"b.c/x/y", true, "b.c", "/x/y"},
        {"b.c", true, "b.c", ""},
        {"b.c/", true, "b.c", "/"},
        {"/x", true, "", "/x"},
        {std::string(URLBL_URL_DOMAIN_MAX, 'd') + "/" + std::string(URLBL_URL_PREFIX_MAX - 1, 'p'), true,
         std::string(URLBL_URL_DOMAIN_MAX, 'd'), "/" + std::string(URLBL_URL_PREFIX_MAX - 1, 'p')},
        {std::string(URLBL_URL_DOMAIN_MAX + 1, 'd') + "/x", false, "", ""},
        {"b.c/" + std::string(URLBL_URL_PREFIX_MAX, 'p'), false, "", ""},
    };
    for (const Case& c : cases) {
        UrlblUrlLine split;
        ASSERT_EQ(urlbl_url_line_split(c.line, split), c.kept) << c.line.substr(0, 40);
        // For a refused line only the return value is part of the rule; what the split then holds
        // is not compared.
        if (!c.kept) continue;
        EXPECT_EQ(split.domain, c.domain);
        EXPECT_EQ(split.prefix, c.prefix);
    }
}

// A category from its "domains" lines and "urls" lines, as the load gives them.
UrlblCategory category_of(const std::vector<std::string>& domains, const std::vector<std::string>& urls) {
    UrlblCategoryBuilder builder;
    for (const std::string& domain : domains) builder.domain_add(domain);
    for (const std::string& line : urls) {
        UrlblUrlLine split;
        // An EXPECT, because the ASSERT macros return without a value and so do not compile in a
        // function that returns a category.
        EXPECT_TRUE(urlbl_url_line_split(line, split));
        builder.url_add(split.domain, split.prefix);
    }
    return builder.build();
}

TEST(UrlblCategory, ListsWholeDomainsAndPrefixesComparedWithoutCase) {
    // The lists overlap on purpose: "b.c" is there twice and also has a prefix, "both.test" is in
    // both lists, and "g.h" is a urls line without a path. A domain listed whole stays whole
    // whatever prefixes it has besides.
    UrlblCategory ads = category_of({"b.c", "c.d", "b.c", "Upper.test", "both.test"},
                                    {"e.f/banner", "e.f/two", "both.test/x", "g.h", "b.c/only"});
    // A null `decoded` stands for a request without a decoded path. The prefix must stand at the
    // start of the path, so "/img/banner" is not listed under "/banner", and "/banne" is too short
    // to hold it.
    struct Case {
        const char* domain;
        const char* path;
        const char* decoded;
        bool listed;
    } cases[] = {
        {"b.c", "/anything", nullptr, true},
        {"xb.c", "/", nullptr, false},
        {"c", "/", nullptr, false},
        {"upper.test", "/", nullptr, false},  // domains compare byte by byte
        {"e.f", "/Banner/x.gif", nullptr, true},
        {"e.f", "/BANNER", nullptr, true},
        {"e.f", "/img/banner", nullptr, false},
        {"e.f", "/two", nullptr, true},
        {"e.f", "/banne", nullptr, false},
        {"e.f", "/%62anner", nullptr, false},
        {"e.f", "/%62anner", "/banner", true},
        {"both.test", "/elsewhere", nullptr, true},  // in "domains" too: whole
        {"g.h", "/", nullptr, true},                 // a urls line without a path
        {"g.h", "", nullptr, true},
    };
    for (const Case& c : cases) {
        // A string_view cannot be built from a null pointer, so an empty one stands in and its
        // address is withheld below. It is a named variable because `lists` takes a pointer to it.
        std::string_view decoded = c.decoded ? c.decoded : "";
        // The raw path and the decoded one are both tried: "/%62anner" does not start with
        // "/banner" as it stands, but its decoded form does.
        EXPECT_EQ(ads.lists(c.domain, c.path, c.decoded ? &decoded : nullptr), c.listed) << c.domain << c.path;
    }
}

TEST(UrlblCategory, WalksDomainsInNameOrderWithTheirPrefixesInFileOrder) {
    // "m.n" is given twice and walked once. "z.z" keeps its prefixes as they came, the repeated
    // "/2" included, while "a.b" is listed whole and so loses its prefix.
    UrlblCategory ads = category_of({"m.n", "a.b", "m.n"}, {"z.z/2", "c.d/x", "z.z/1", "z.z/2", "a.b/dropped"});
    std::vector<std::string> walked;
    ads.each([&](std::string_view domain, const std::vector<std::string_view>& prefixes) {
        std::string row(domain);
        // A domain listed whole has no prefixes, so its row is the bare name.
        for (std::string_view prefix : prefixes) row += " " + std::string(prefix);
        walked.push_back(row);
    });
    EXPECT_EQ(walked, (std::vector<std::string>{"a.b", "c.d /x", "m.n", "z.z /2 /1 /2"}));
    // Counts distinct names over both lists: a.b, c.d, m.n and z.z, however many prefixes each
    // has.
    EXPECT_EQ(ads.domain_count(), 4u);
}

TEST(UrlblHost, SuffixesRunFromTheLastLabelToTheWholeHost) {
    struct Case {
        const char* host;
        std::vector<std::string> suffixes;
    } cases[] = {
        {"a.b.c", {"c", "b.c", "a.b.c"}},
        {"c", {"c"}},
        {"b.c.", {"c", "b.c"}},
        {"a..b.c", {"c", "b.c", "a.b.c"}},
        {".b.c", {"c", "b.c"}},
        {"...", {}},
        {"", {}},
        {"127.0.0.1", {"127.0.0.1"}},
        {"127.1", {"127.0.0.1"}},
        {"2130706433", {"127.0.0.1"}},
        {"10.1.2.3.", {"10.1.2.3"}},
        {"[::1]", {"[::1]"}},
        {"[::ffff:10.1.2.3]", {"[::ffff:10.1.2.3]"}},
        {"10.1.2.3.example", {"example", "3.example", "2.3.example", "1.2.3.example", "10.1.2.3.example"}},
    };
    for (const Case& c : cases) {
        UrlblHost host = urlbl_host(c.host);
        std::vector<std::string> got;
        // Index 0 is the shortest suffix, and each higher one adds a label on the left until the
        // whole host is reached.
        for (size_t i = 0; i < host.starts.size(); i++) got.emplace_back(host.suffix(i));
        EXPECT_EQ(got, c.suffixes) << c.host;
    }
    // A missing host is accepted and acts like an empty one.
    EXPECT_TRUE(urlbl_host(nullptr).starts.empty());
}

URLBL rule(const char* categories, const char* profiles = "", const char* template_name = "") {
    URLBL made;
    made.categories = StringList(categories, ',');
    made.profiles = StringList(profiles, ',');
    made.template_name = template_name;
    // Comes after the list is filled: the call takes no argument, so it can only work from what
    // the rule already holds.
    made.categories_index();
    return made;
}

// Two categories, named so that their order differs from the rules' lists.
UrlblDatabase test_database() {
    UrlblDatabase database;
    database["ads"] = category_of({"b.c", "shared.test"}, {"e.f/banner"});
    database["porn"] = category_of({"x.y", "shared.test", "10.1.2.3", "2.3", "zz"}, {"e.f/Adult"});
    return database;
}

// How a verdict reads: nothing refuses, the default rule refuses, or one of the deny rules does.
enum Outcome { PASS, DEFAULT, RULE };

// `refusing` is a filler 0 unless the outcome is RULE. `categories` can be filled even for PASS,
// because the matches that led to an exception are recorded as well.
struct DecideCase {
    const char* name;
    int policy;
    std::vector<URLBL> allow, deny;
    const char* host;
    const char* path;
    Outcome outcome;
    size_t refusing;                      // index into deny when the outcome is RULE
    std::vector<std::string> categories;  // recorded, in order
};

TEST(UrlblDecide, PoliciesAllowExceptionsCategoryOrderAndSuffixes) {
    const UrlblDatabase database = test_database();
    // Under policy 0 the deny rules go first and an allow rule can only lift a refusal:
    // "shared.test" records ads from the deny rule, then porn from the allow rule, and passes.
    // Under policy 1 the allow rules go first and the default rule refuses what none of them
    // matches. The decoded path helps deny rules only, so "/%41dult" is refused although the same
    // category is allowed. Within a rule, categories are tried by name: "porn,ads" records ads.
    const DecideCase cases[] = {
        {"policy 0, listed host", 0, {}, {rule("ads")}, "a.b.c", "/", RULE, 0, {"ads"}},
        {"policy 0, the domain itself", 0, {}, {rule("ads")}, "b.c", "/", RULE, 0, {"ads"}},
        {"policy 0, trailing dot", 0, {}, {rule("ads")}, "x.b.c.", "/", RULE, 0, {"ads"}},
        {"policy 0, a label only ends in it", 0, {}, {rule("ads")}, "xb.c", "/", PASS, 0, {}},
        {"policy 0, the domain inside", 0, {}, {rule("ads")}, "b.c.d", "/", PASS, 0, {}},
        {"policy 0, unlisted category", 0, {}, {rule("porn")}, "b.c", "/", PASS, 0, {}},
        {"policy 0, unknown category", 0, {}, {rule("news")}, "b.c", "/", PASS, 0, {}},
        {"policy 0, prefix without case", 0, {}, {rule("ads")}, "e.f", "/BANNER/1.gif", RULE, 0, {"ads"}},
        {"policy 0, other path", 0, {}, {rule("ads")}, "e.f", "/img/banner", PASS, 0, {}},
        {"policy 0, escaped prefix", 0, {}, {rule("ads")}, "e.f", "/%42anner", RULE, 0, {"ads"}},
        {"policy 0, allow exception", 0, {rule("ads")}, {rule("ads")}, "b.c", "/", PASS, 0, {"ads", "ads"}},
        {"policy 0, allow exception in another category",
         0,
         {rule("porn")},
         {rule("ads")},
         "shared.test",
         "/",
         PASS,
         0,
         {"ads", "porn"}},
        {"policy 0, the allow rule does not match", 0, {rule("porn")}, {rule("ads")}, "b.c", "/", RULE, 0, {"ads"}},
        {"policy 0, allow sees no decoded path",
         0,
         {rule("porn")},
         {rule("porn")},
         "e.f",
         "/%41dult",
         RULE,
         0,
         {"porn"}},
        {"policy 0, first category by name", 0, {}, {rule("porn,ads")}, "shared.test", "/", RULE, 0, {"ads"}},
        {"policy 0, second deny rule", 0, {}, {rule("news"), rule("porn")}, "x.y", "/", RULE, 1, {"porn"}},
        {"policy 0, a top-level label", 0, {}, {rule("porn")}, "a.b.zz", "/", RULE, 0, {"porn"}},
        {"policy 0, profile not held", 0, {}, {rule("ads", "staff")}, "b.c", "/", PASS, 0, {}},
        {"policy 0, address literal", 0, {}, {rule("porn")}, "10.1.2.3", "/", RULE, 0, {"porn"}},
        {"policy 0, address in another form", 0, {}, {rule("porn")}, "167838211", "/", RULE, 0, {"porn"}},
        {"policy 0, no tail of an address", 0, {}, {rule("porn")}, "10.9.2.3", "/", PASS, 0, {}},
        {"policy 1, no allow rule", 1, {}, {}, "b.c", "/", DEFAULT, 0, {}},
        {"policy 1, allowed", 1, {rule("ads")}, {}, "b.c", "/", PASS, 0, {"ads"}},
        {"policy 1, not listed", 1, {rule("ads")}, {}, "other.test", "/", DEFAULT, 0, {}},
        {"policy 1, deny after allow", 1, {rule("ads")}, {rule("porn")}, "shared.test", "/", RULE, 0, {"ads", "porn"}},
        {"policy 1, deny not matching", 1, {rule("ads")}, {rule("porn")}, "b.c", "/", PASS, 0, {"ads"}},
        {"policy 1, no host", 1, {rule("ads")}, {}, "...", "/", DEFAULT, 0, {}},
        {"policy 2 acts as 1", 2, {}, {}, "b.c", "/", DEFAULT, 0, {}},
    };
    // One object for the whole run, because the verdict is told apart by its address and not by
    // its contents.
    URLBL default_rule;
    for (const DecideCase& c : cases) {
        UrlblFacts facts;
        facts.host = c.host;
        facts.path = c.path;
        UrlblVerdict verdict = urlbl_decide(c.allow, c.deny, c.policy, default_rule, database, facts);
        Outcome outcome = !verdict.refusing ? PASS : verdict.refusing == &default_rule ? DEFAULT : RULE;
        EXPECT_EQ(outcome, c.outcome) << c.name;
        // The index is used only when both sides say RULE; in other cases the deny list may be
        // empty and have no element 0. The comparison is by address, so the verdict points into
        // the caller's own list, which must outlive it.
        if (outcome == RULE && c.outcome == RULE) {
            EXPECT_EQ(verdict.refusing, &c.deny[c.refusing]) << c.name;
        }
        std::vector<std::string> recorded;
        // Only the first `match_count` entries are read, in the order the matches were made.
        for (int i = 0; i < verdict.match_count; i++) recorded.push_back(*verdict.matches[i].category);
        EXPECT_EQ(recorded, c.categories) << c.name;
    }
}

TEST(UrlblDecide, AnEmptyDatabaseMatchesNothing) {
    const UrlblDatabase empty;
    URLBL default_rule;
    UrlblFacts facts;
    facts.host = "b.c";
    facts.path = "/";
    std::vector<URLBL> rules{rule("ads")};
    // The same rule is tried on both sides: as a deny rule it finds nothing to refuse, and below,
    // as an allow rule, it finds nothing to admit, so the default rule refuses.
    EXPECT_EQ(urlbl_decide({}, rules, 0, default_rule, empty, facts).refusing, nullptr);
    EXPECT_EQ(urlbl_decide(rules, {}, 1, default_rule, empty, facts).refusing, &default_rule);
}

// An empty name counts as not set and hands the choice on to the next source.
TEST(UrlblDecide, TheTemplateIsTheRulesThenTheSectionsThenBlacklisted) {
    EXPECT_EQ(urlbl_template(rule("ads", "", "mine"), "section"), "mine");
    EXPECT_EQ(urlbl_template(rule("ads"), "section"), "section");
    EXPECT_EQ(urlbl_template(rule("ads"), ""), "blacklisted");
}

class UrlblLoad : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to the literal, since mkdtemp writes the chosen name over the
        // X characters.
        char pattern[] = "/tmp/qv-urlbl-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    // The tree is removed recursively because the tests leave subdirectories and a link in it; rm
    // takes away the link itself and does not follow it.
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0); }

    // The stream is a temporary, closed at the end of the statement, so the bytes can be read back
    // right after. Binary mode keeps CR and LF as given. The subdirectory must exist already, as
    // only the file is created.
    void write(const std::string& relative, const std::string& bytes) {
        std::ofstream(root + "/" + relative, std::ios::binary) << bytes;
    }
    void directory(const std::string& relative) { ASSERT_EQ(mkdir((root + "/" + relative).c_str(), 0755), 0); }

    std::string root;
};

TEST_F(UrlblLoad, EverySubdirectoryIsACategoryAndLongLinesAreLeftOut) {
    directory("ads");
    // The over-long line stands between two good ones, so both the reader's recovery after it and
    // the loss of its whole text are seen.
    write("ads/domains", "b.c\r\n" + std::string(2000, 'a') + ".com\nx.y\n");
    write("ads/urls", "e.f/banner\nb.c/x\n" + std::string(600, 'd') + "/p\n");
    directory("empty");
    directory("real");
    write("real/domains", "r.s");
    // The target is relative and resolves inside the root. The link becomes a category under its
    // own name, with the contents of "real".
    ASSERT_EQ(symlink("real", (root + "/linked").c_str()), 0);
    write("notes.txt", "not a category\n");
    directory("odd");
    directory("odd/domains");  // a directory where a file belongs lists nothing

    UrlblDatabase database;
    UrlblLoadResult result = urlbl_database_read(root, database);
    EXPECT_TRUE(result.opened);
    // ads, empty, linked, odd and real; "notes.txt" is a plain file and does not count.
    EXPECT_EQ(result.categories, 5);
    // One line from each of the two files of "ads".
    EXPECT_EQ(result.skipped, 2u);
    std::vector<std::string> names;
    for (const auto& category : database) names.push_back(category.first);
    // The names come in sorted order, not in the order the directories were made.
    EXPECT_EQ(names, (std::vector<std::string>{"ads", "empty", "linked", "odd", "real"}));
    const UrlblCategory& ads = database.at("ads");
    EXPECT_TRUE(ads.lists("b.c", "/", nullptr));
    EXPECT_TRUE(ads.lists("x.y", "/", nullptr));
    // The end of the over-long line must not have become an entry of its own.
    EXPECT_FALSE(ads.lists("com", "/", nullptr));
    EXPECT_TRUE(ads.lists("e.f", "/banner", nullptr));
    // b.c, x.y and e.f; "b.c/x" adds nothing because b.c is listed whole.
    EXPECT_EQ(ads.domain_count(), 3u);
    EXPECT_TRUE(database.at("linked").lists("r.s", "/", nullptr));
    // Looked up with at(), which throws for a missing name. The index operator would insert an
    // empty category, and the count of 0 would then prove nothing.
    EXPECT_EQ(database.at("empty").domain_count(), 0u);
    EXPECT_EQ(database.at("odd").domain_count(), 0u);
}

TEST_F(UrlblLoad, ADirectoryThatDoesNotOpenLeavesTheDatabaseEmpty) {
    write("file", "b.c\n");
    // A missing path, a plain file and an empty path fail alike. `opened` is what tells them from
    // a directory that opens but holds no categories.
    for (const std::string& path : {root + "/missing", root + "/file", std::string()}) {
        UrlblDatabase database;
        UrlblLoadResult result = urlbl_database_read(path, database);
        EXPECT_FALSE(result.opened) << path;
        EXPECT_TRUE(database.empty()) << path;
    }
}

}  // namespace
