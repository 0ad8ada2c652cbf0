// Profile rules as pure decisions: each condition over a request, its
// response, this proxy and the clock; the changes a rule makes to the active
// profiles and their log lines; the access log's profiles text.
#include "profile_rule.h"
#include "header.h"
#include "log_capture.h"
#include "urlcommand.h"
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// Lets unique_ptr release a header through http_header_free instead of delete. A null pointer
// never reaches it, because unique_ptr skips the deleter then.
struct HeaderFree {
    void operator()(HEADER* header) const { http_header_free(header); }
};
using HeaderPtr = std::unique_ptr<HEADER, HeaderFree>;

// The array form of unique_ptr below has url_command_t* as its element, so the pointer it stores,
// and hands to this deleter, is a url_command_t**. That is also the type the facts take, so get()
// passes straight through.
struct CommandsFree {
    void operator()(url_command_t** commands) const { url_command_free(commands); }
};
using CommandsPtr = std::unique_ptr<url_command_t*[], CommandsFree>;

// The text comes by value because the parser takes a writable char*. That copy dies when the
// function returns, so the header must not point into it. The same goes for the two helpers below.
HeaderPtr request_of(std::string text) { return HeaderPtr(http_header_parse_request(&text[0])); }
HeaderPtr response_of(std::string text) { return HeaderPtr(http_header_parse_response(&text[0])); }
CommandsPtr commands_of(std::string labels) { return CommandsPtr(url_command_parse(&labels[0])); }

// Monday 15 April 2024, at the given hour and minute, unless changed.
struct tm at(int hour, int minute, int weekday = 1, int month = 3, int day = 15) {
    // Zeroing the struct leaves the seconds and the fields not set below at 0 instead of stack
    // garbage.
    struct tm now {};
    // tm_year counts from 1900, so 124 is 2024. tm_mon counts from 0, so the default 3 is April.
    now.tm_year = 124;
    now.tm_mon = month;
    now.tm_mday = day;
    // The weekday is taken as given and not worked out from the date, with 0 for Sunday. A case
    // that changes only the month keeps Monday: at(12, 0, 1, 11) is 15 December with weekday 1,
    // although that day was a Sunday.
    now.tm_wday = weekday;
    now.tm_hour = hour;
    now.tm_min = minute;
    return now;
}

// Starting point of the cases: switched on, recurring, and otherwise as a default Profile comes,
// so the outcome depends only on what the case adds.
Profile enabled_rule() {
    Profile rule;
    rule.enabled = 1;
    rule.recurring = 1;
    return rule;
}

// The leading 1 marks the part as active; an inactive part has 0 there and its bounds are ignored.
ProfileTimePart part(int low, int high) { return ProfileTimePart{1, low, high}; }

// A request, its response and a request without host, shared by the cases.
class ProfileConditionTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so these are parsed afresh every time. The
    // URL names port 8080, which the port cases depend on.
    HeaderPtr request = request_of(
        "GET http://www.example.com:8080/dir/page.html HTTP/1.1\r\nHost: www.example.com:8080\r\n"
        "User-Agent: tester\r\n\r\n");
    // The type carries a parameter so that a case can look for "charset=utf" and show that the
    // pattern sees the whole header value, not just "text/html".
    HeaderPtr html = response_of("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nServer: origin\r\n\r\n");
    // Has a header but no Content-Type, which tells "the response has no type" apart from "there
    // is no response yet".
    HeaderPtr untyped = response_of("HTTP/1.1 200 OK\r\nServer: origin\r\n\r\n");
    // Origin form and no Host header, so the parsed header has a path but a null host.
    HeaderPtr hostless = request_of("GET /dir/page.html HTTP/1.0\r\n\r\n");
    // Two commands, with the one the cases ask for in second place: a rule wanting "score,fresh"
    // holds through "fresh", so neither list may be judged by its first element alone.
    CommandsPtr commands = commands_of("xx--nocache.xx--fresh.");
    CommandsPtr upper_commands = commands_of("xx--FRESH.");
    // The facts point at these two lists and do not copy them. A test that assigns to held
    // therefore changes what later facts see; ldap_held stays empty here.
    StringList held;
    StringList ldap_held;

    // Gathers borrowed pointers only, so the result must not outlive the fixture or the headers
    // passed in. A null request, response or command array means that this part is not there. The
    // clock is fixed at Monday noon, which keeps the real time out of the results.
    ProfileFacts facts_with(const HEADER* req, const HEADER* resp, url_command_t** cmds = nullptr) {
        ProfileFacts facts;
        facts.ldap_profiles = &ldap_held;
        facts.profiles = &held;
        facts.request = req;
        facts.response = resp;
        facts.url_commands = cmds;
        facts.proxy_host = "proxy.example";
        facts.now = at(12, 0);
        return facts;
    }
};

// Guards the table below. A header that failed to parse would be null and look the same as
// NO_REQUEST or NO_RESPONSE, and cases expecting false could then pass for the wrong reason.
TEST_F(ProfileConditionTest, TheFixtureParses) {
    ASSERT_TRUE(request && html && untyped && hostless && commands && upper_commands);
    EXPECT_EQ(hostless->host, nullptr);
    EXPECT_EQ(request->port, 8080u);
}

// One row of the table. The rule member is a function that edits a fresh enabled rule, so a row
// states only the condition it is about. The three enums choose which fixture objects go into the
// facts.
struct ConditionCase {
    const char* name;
    std::function<void(Profile&)> rule;
    // Which request, response and commands the facts carry.
    enum Request { REQUEST, NO_REQUEST, HOSTLESS } request;
    enum Response { NO_RESPONSE, HTML, UNTYPED } response;
    enum Commands { NO_COMMANDS, COMMANDS, UPPER_COMMANDS } commands;
    bool applies;
};

// Sets one condition at a time and compares the verdict. Patterns are searched for anywhere in the
// value, without regard to case, while URL command names must match exactly.
TEST_F(ProfileConditionTest, EachConditionOnTheRequestAsItStands) {
    using C = ConditionCase;
    // The list "80,8000-8090" takes port 8080 through its range. Missing data is not treated
    // alike: a port list without a request header lets the rule apply, but a pattern whose subject
    // is missing fails, even "." which would match any character. A pattern that does not compile
    // puts no condition on the rule, so "(unclosed" applies even to the request without a host.
    const ConditionCase cases[] = {
        {"no condition", [](Profile&) {}, C::NO_REQUEST, C::NO_RESPONSE, C::NO_COMMANDS, true},
        {"disabled", [](Profile& r) { r.enabled = 0; }, C::REQUEST, C::HTML, C::COMMANDS, false},
        {"port in the list", [](Profile& r) { r.ports.parse("80,8000-8090"); }, C::REQUEST, C::NO_RESPONSE,
         C::NO_COMMANDS, true},
        {"port outside the list", [](Profile& r) { r.ports.parse("80,443"); }, C::REQUEST, C::NO_RESPONSE,
         C::NO_COMMANDS, false},
        {"ports without a request header", [](Profile& r) { r.ports.parse("80"); }, C::NO_REQUEST, C::NO_RESPONSE,
         C::NO_COMMANDS, true},
        {"response type before the response", [](Profile& r) { r.response_type = ProfilePattern("text/html"); },
         C::REQUEST, C::NO_RESPONSE, C::NO_COMMANDS, false},
        {"response type after the response", [](Profile& r) { r.response_type = ProfilePattern("TEXT/HTML"); },
         C::REQUEST, C::HTML, C::NO_COMMANDS, true},
        {"response type sees the parameters", [](Profile& r) { r.response_type = ProfilePattern("charset=utf"); },
         C::REQUEST, C::HTML, C::NO_COMMANDS, true},
        {"response type of a response without one", [](Profile& r) { r.response_type = ProfilePattern("."); },
         C::REQUEST, C::UNTYPED, C::NO_COMMANDS, false},
        {"response header before the response", [](Profile& r) { r.response_header = ProfilePattern("Server: o"); },
         C::REQUEST, C::NO_RESPONSE, C::NO_COMMANDS, false},
        {"response header after the response", [](Profile& r) { r.response_header = ProfilePattern("server: o"); },
         C::REQUEST, C::UNTYPED, C::NO_COMMANDS, true},
        {"request header", [](Profile& r) { r.request_header = ProfilePattern("user-agent: tester"); }, C::REQUEST,
         C::NO_RESPONSE, C::NO_COMMANDS, true},
        {"request header without a request", [](Profile& r) { r.request_header = ProfilePattern("."); }, C::NO_REQUEST,
         C::NO_RESPONSE, C::NO_COMMANDS, false},
        {"scheme", [](Profile& r) { r.scheme = ProfilePattern("^http$"); }, C::REQUEST, C::NO_RESPONSE, C::NO_COMMANDS,
         true},
        {"other scheme", [](Profile& r) { r.scheme = ProfilePattern("ftp"); }, C::REQUEST, C::NO_RESPONSE,
         C::NO_COMMANDS, false},
        {"host found anywhere", [](Profile& r) { r.host = ProfilePattern("EXAMPLE\\.com"); }, C::REQUEST,
         C::NO_RESPONSE, C::NO_COMMANDS, true},
        {"host of a request without one", [](Profile& r) { r.host = ProfilePattern("."); }, C::HOSTLESS, C::NO_RESPONSE,
         C::NO_COMMANDS, false},
        {"path", [](Profile& r) { r.path = ProfilePattern("/dir/"); }, C::REQUEST, C::NO_RESPONSE, C::NO_COMMANDS,
         true},
        {"path elsewhere", [](Profile& r) { r.path = ProfilePattern("^/other"); }, C::REQUEST, C::NO_RESPONSE,
         C::NO_COMMANDS, false},
        {"URL command carried", [](Profile& r) { r.url_commands = StringList("score,fresh", ','); }, C::REQUEST,
         C::NO_RESPONSE, C::COMMANDS, true},
        {"URL commands absent", [](Profile& r) { r.url_commands = StringList("fresh", ','); }, C::REQUEST,
         C::NO_RESPONSE, C::NO_COMMANDS, false},
        {"URL command names compared exactly", [](Profile& r) { r.url_commands = StringList("fresh", ','); },
         C::REQUEST, C::NO_RESPONSE, C::UPPER_COMMANDS, false},
        {"proxy host", [](Profile& r) { r.proxy_host = ProfilePattern("^proxy\\."); }, C::NO_REQUEST, C::NO_RESPONSE,
         C::NO_COMMANDS, true},
        {"other proxy host", [](Profile& r) { r.proxy_host = ProfilePattern("cache"); }, C::NO_REQUEST, C::NO_RESPONSE,
         C::NO_COMMANDS, false},
        {"pattern that does not compile acts as absent", [](Profile& r) { r.host = ProfilePattern("(unclosed"); },
         C::HOSTLESS, C::NO_RESPONSE, C::NO_COMMANDS, true},
        {"LDAP profile wanted, none held", [](Profile& r) { r.ldap_profiles = StringList("admins", ','); }, C::REQUEST,
         C::NO_RESPONSE, C::NO_COMMANDS, false},
        {"profile wanted and held", [](Profile& r) { r.profiles = StringList("staff", ','); }, C::REQUEST,
         C::NO_RESPONSE, C::NO_COMMANDS, true},
        {"profile refused and held", [](Profile& r) { r.profiles = StringList("!staff", ','); }, C::REQUEST,
         C::NO_RESPONSE, C::NO_COMMANDS, false},
        {"outside the time window", [](Profile& r) { r.hour = part(13, 14), r.window_build(); }, C::REQUEST, C::HTML,
         C::COMMANDS, false},
    };
    // Held in every row, so "staff" is satisfied and "!staff" is refused. The LDAP row fails
    // because its names are looked up in the other list, which is empty.
    held = StringList("staff", ',');
    for (const ConditionCase& c : cases) {
        // A new rule for each row, so that a condition set by one case cannot leak into the next.
        Profile rule = enabled_rule();
        c.rule(rule);
        // NO_REQUEST falls through to null, and so do NO_RESPONSE and NO_COMMANDS below.
        const HEADER* req = c.request == C::REQUEST    ? request.get()
                            : c.request == C::HOSTLESS ? hostless.get()
                                                       : nullptr;
        const HEADER* resp = c.response == C::HTML ? html.get() : c.response == C::UNTYPED ? untyped.get() : nullptr;
        url_command_t** cmds = c.commands == C::COMMANDS         ? commands.get()
                               : c.commands == C::UPPER_COMMANDS ? upper_commands.get()
                                                                 : nullptr;
        EXPECT_EQ(profile_applies(rule, facts_with(req, resp, cmds)), c.applies) << c.name;
    }
}

// Covers the copy constructor and the assignment, then clears the source. If a copy shared the
// compiled pattern, the searches below would use freed memory. "ABC" shows that the copy still
// ignores case, and "cba" that it kept its anchor.
TEST(ProfilePattern, ACopyCompilesItsOwnPattern) {
    ProfilePattern original("^a");
    ProfilePattern copy(original);
    ProfilePattern assigned;
    assigned = original;
    original = ProfilePattern();  // the source's compiled pattern is gone
    EXPECT_TRUE(original.absent());
    EXPECT_TRUE(copy.found_in("abc"));
    EXPECT_TRUE(assigned.found_in("ABC"));
    EXPECT_FALSE(assigned.found_in("cba"));
}

// "^word" conditions (type and header rules) skip the engine; they must
// still answer as it does, on the start of a text of several lines too.
TEST(ProfilePattern, AnchoredWordsFindLikeTheEngine) {
    // Plain words sit beside patterns that hold ".", "$" or a group, because a shortcut that took
    // those characters literally would give other answers than the engine.
    const char* const patterns[] = {"^text/html", "^application/x-msi", "^a.c", "^get /", "^.", "^x$", "^(a)"};
    // Chosen near the edges: empty, one letter short ("text/htm"), a space in front, other case,
    // and line breaks. "\nGET /" has the word at the start of its second line only, which tells an
    // anchor on the text from an anchor on each line.
    const char* const values[] = {"", "text/html", "TEXT/HTML; charset=utf-8", "text/htm", " text/html",
                                  "application/x-msi", "application/x-msdownload", "abc", "a\nc", "AbC\r\n",
                                  "GET / HTTP/1.1\r\nHost: a\r\n", "\nGET /", "x", "x\n", "\n"};
    for (const char* text : patterns) {
        ProfilePattern pattern(text);
        // The engine's own verdict is the expected value, so the table needs no hand-written
        // answers; reg_exec returns 0 for a match.
        regex_t* engine = reg_compile(text, 1);
        ASSERT_NE(engine, nullptr) << text;
        for (const char* value : values)
            EXPECT_EQ(pattern.found_in(value), reg_exec(engine, value) == 0) << text << " in [" << value << "]";
        reg_free(engine);
    }
}

TEST(ProfilePattern, ThePatternThatDoesNotCompileIsLoggedAndAbsent) {
    // Has to exist before the pattern, since the constructor compiles it and writes the log line.
    LogCapture lines;
    ProfilePattern broken("a[b");
    EXPECT_TRUE(broken.absent());
    EXPECT_TRUE(lines.has("failed to compile regular expression: a[b"));
}

// One row: the four time parts of a rule, whether it recurs, the clock, and whether the window
// holds then.
struct WindowCase {
    const char* name;
    int recurring;
    ProfileTimePart month, weekday, hour, minute;
    struct tm now;
    bool holds;
};

TEST(ProfileWindow, RecurringAndOnePeriod) {
    const ProfileTimePart off{};
    // With recurring set, hours 22 to 6 never hold: 23 is past the end and 3 is before the start.
    // Hours and minutes form one range from 9:00 to 17:30, so 12:45 is inside although 45 is above
    // 30, and 17:45 is outside. As one period, April-June 22h-6h runs from April 22h to June 6h,
    // so May at noon is inside. June 6:59 still holds because no minute is set, and 7:00 does not.
    // December to January is empty, as its start month is above its end month.
    const WindowCase cases[] = {
        {"no time part", 0, off, off, off, off, at(3, 0), true},
        {"recurring hours 22 to 6 at 23:00", 1, off, off, part(22, 6), off, at(23, 0), false},
        {"recurring hours 22 to 6 at 03:00", 1, off, off, part(22, 6), off, at(3, 0), false},
        {"9:00-17:30 at 12:15", 1, off, off, part(9, 17), part(0, 30), at(12, 15), true},
        {"9:00-17:30 at 12:45: minutes bound the ends only", 1, off, off, part(9, 17), part(0, 30), at(12, 45), true},
        {"9:00-17:30 at 17:30", 1, off, off, part(9, 17), part(0, 30), at(17, 30), true},
        {"9:00-17:30 at 17:45", 1, off, off, part(9, 17), part(0, 30), at(17, 45), false},
        {"9:00-17:30 at 8:59", 1, off, off, part(9, 17), part(0, 30), at(8, 59), false},
        {"recurring weekdays 1-5 on Sunday", 1, off, part(1, 5), off, off, at(12, 0, 0), false},
        {"one period weekdays 1-5 on Monday", 0, off, part(1, 5), off, off, at(12, 0, 1), true},
        {"one period weekdays 1-5 on Friday", 0, off, part(1, 5), off, off, at(23, 59, 5), true},
        {"one period weekdays 1-5 on Saturday", 0, off, part(1, 5), off, off, at(0, 0, 6), false},
        {"one period December to January in December", 0, part(11, 0), off, off, off, at(12, 0, 1, 11), false},
        {"one period December to January in January", 0, part(11, 0), off, off, off, at(12, 0, 1, 0), false},
        {"April-June 22h-6h: April at 22", 0, part(3, 5), off, part(22, 6), off, at(22, 0, 1, 3), true},
        {"April-June 22h-6h: April at 21", 0, part(3, 5), off, part(22, 6), off, at(21, 59, 1, 3), false},
        {"April-June 22h-6h: May at noon", 0, part(3, 5), off, part(22, 6), off, at(12, 0, 1, 4), true},
        {"April-June 22h-6h: June at 6", 0, part(3, 5), off, part(22, 6), off, at(6, 59, 1, 5), true},
        {"April-June 22h-6h: June at 7", 0, part(3, 5), off, part(22, 6), off, at(7, 0, 1, 5), false},
    };
    for (const WindowCase& c : cases) {
        Profile rule = enabled_rule();
        rule.recurring = c.recurring;
        rule.month = c.month;
        rule.weekday = c.weekday;
        rule.hour = c.hour;
        rule.minute = c.minute;
        // Must come after the parts are assigned, since it derives the window's start and end from
        // them.
        rule.window_build();
        // No request, response or lists: the rules here have time conditions only, so the clock is
        // all that counts.
        ProfileFacts facts;
        facts.now = c.now;
        EXPECT_EQ(profile_applies(rule, facts), c.holds) << c.name;
    }
}

TEST(ProfileWindow, OnlyActivePartsAreSetAndTheYearNever) {
    Profile rule;
    rule.month = ProfileTimePart{0, 4, 5};  // inactive: its values take no part
    rule.hour = part(9, 17);
    rule.window_build();
    EXPECT_FALSE(rule.start.year.set);
    EXPECT_FALSE(rule.start.month.set);
    EXPECT_FALSE(rule.end.month.set);
    EXPECT_TRUE(rule.start.hour.set && rule.end.hour.set);
    EXPECT_EQ(rule.start.hour.value, 9);
    EXPECT_EQ(rule.end.hour.value, 17);
}

// Comparing lists as text makes the order of the names count too.
std::string joined(const StringList& list) { return profiles_log_text(list); }

// The profile changes among the lines caught, oldest first, from their label on.
std::string profile_lines(const LogCapture& lines) {
    std::string all = lines.all(), caught;
    for (size_t start = 0, end; start < all.size(); start = end + 1) {
        end = all.find('\n', start);
        std::string line = all.substr(start, end - start);
        // Whatever precedes the label on a line is cut off, so the comparison does not depend on
        // how the log starts its lines. Lines with neither label are dropped.
        for (const char* label : {"Added Profile: ", "Removed Profile: "}) {
            size_t at = line.find(label);
            if (at != std::string::npos) caught += line.substr(at) + "\n";
        }
    }
    return caught;
}

// held, add, remove and after are comma-separated names, and an empty string stands for an empty
// list.
struct ChangeCase {
    const char* name;
    const char* held;
    const char* add;
    const char* remove;
    int log;
    const char* after;
    std::vector<std::string> lines;  // in order
};

TEST(ProfileChanges, AddThenRemoveWithTheirLogLines) {
    // Additions come before removals, which is why "x" in both lists leaves nothing behind yet
    // logs both lines. The log is not symmetrical: adding a name already held is silent, while
    // removing a name that is not held is still logged. Removing "x" from "x,y,x" takes both
    // copies and leaves "y".
    const ChangeCase cases[] = {
        {"adds in list order", "a", "x,y", "", 1, "a,x,y", {"Added Profile: x", "Added Profile: y"}},
        {"a held name is neither added again nor logged", "x", "x,y", "", 1, "x,y", {"Added Profile: y"}},
        {"a name in both lists ends up absent", "", "x", "x", 1, "", {"Added Profile: x", "Removed Profile: x"}},
        {"removing logs also a name not held", "a", "", "z", 1, "a", {"Removed Profile: z"}},
        {"every equal element is removed", "x,y,x", "", "x", 0, "y", {}},
        {"log 0 writes nothing", "", "x", "y", 0, "x", {}},
        {"an empty name is never added", "a", ",b", "", 1, "a,b", {"Added Profile: b"}},
    };
    for (const ChangeCase& c : cases) {
        // Opened anew for each case, so that the lines of one case are not counted in the next.
        LogCapture lines;
        Profile rule = enabled_rule();
        rule.add_profiles = StringList(c.add, ',');
        rule.remove_profiles = StringList(c.remove, ',');
        rule.log = c.log;
        StringList active(c.held, ',');
        profile_changes_apply(rule, active);
        EXPECT_EQ(joined(active), c.after) << c.name;
        std::string expected;
        for (const std::string& line : c.lines) expected += line + "\n";
        std::string caught = profile_lines(lines);
        EXPECT_EQ(caught, expected) << c.name;
    }
}

TEST(ProfilesLogText, JoinedByCommasAndCut) {
    EXPECT_EQ(profiles_log_text(StringList()), "");
    EXPECT_EQ(profiles_log_text(StringList("a", ',')), "a");
    EXPECT_EQ(profiles_log_text(StringList("a,b", ',')), "a,b");
    StringList many;
    // The full text would be 4889 characters: 3890 for the names p0 to p999 and 999 commas. That
    // is more than the limit, so the text must be cut to exactly PROFILES_LOG_MAX and still begin
    // with the first names.
    for (int k = 0; k < 1000; k++) many.push_back("p" + std::to_string(k));
    std::string text = profiles_log_text(many);
    EXPECT_EQ(text.size(), PROFILES_LOG_MAX);
    EXPECT_EQ(text.compare(0, 6, "p0,p1,"), 0);
}

}  // namespace
