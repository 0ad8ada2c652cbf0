/*
 * Checks which registered functions a stage or URL scheme calls, in what order, and what the
 * caller gets back. Small template processors append their id to a shared list, so a test compares
 * the list with the expected run. The first tests use registries of their own, while the later
 * ones drive process_request through the global registry and a connection built by a fixture.
 * Those register through the fixture, which takes the functions out again, since a leftover would
 * run in the next test and block its registration.
 */
#include "processors.h"
#include "access.h"
#include "access_section.h"
#include "connection.h"
#include "filebuf.h"
#include "global.h"
#include "header.h"
#include "shipped_description.h"
#include "urlcommand.h"
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Ids in the order their processors ran. Execute only makes this list grow, so a test clears it
// just before the run it wants to look at.
std::vector<int> calls;
// The arguments of the latest recorded call, overwritten by each one. They are compared as
// addresses only.
CONNECTION_T* seen_connection;
Filebuf* seen_buffer;

// Each instantiation is a distinct function that records its id.
template <int ID, int RESULT>
int recording(CONNECTION_T* connection, Filebuf* buffer) {
    calls.push_back(ID);
    seen_connection = connection;
    seen_buffer = buffer;
    // The result is a template argument, so recording<1, 0> and recording<1, 1> are two functions
    // to the registry although both record a 1.
    return RESULT;
}

// A processor and the stage it goes to, so that a table row can list its registrations in order.
struct Registration {
    processor_fn fn;
    int stage;
};

const int ALL_STAGES[] = {reqcheck, reqmod, respcheck, respmod, buffcheck, reqheader, respheader, auth};

// The expected stop rule, written out here rather than asked from the registry. At reqmod, for
// example, a 1 ends the run, while respmod, reqheader and respheader go on to the end.
bool stops_at_one(int stage) {
    return stage == reqcheck || stage == reqmod || stage == respcheck || stage == buffcheck || stage == auth;
}

}  // namespace

// Three processors of the stage return 0, 1 and 2. A stopping stage ends at the 1, giving ids 1, 3
// and result 1; the others reach the last one, giving 1, 3, 4 and result 2.
TEST(Processors, EveryStageRunsInRegistrationOrderAndStopsOnlyWhereItShould) {
    for (int stage : ALL_STAGES) {
        Processors registry;
        // Any stage but the tested one will do. It is auth, except when auth itself is tested.
        int other = stage == auth ? reqcheck : auth;
        ASSERT_EQ(registry.Add(recording<1, 0>, stage), 1);
        ASSERT_EQ(registry.Add(recording<2, 5>, other), 1);  // another stage: never runs here
        ASSERT_EQ(registry.Add(recording<3, 1>, stage), 1);
        ASSERT_EQ(registry.Add(recording<4, 2>, stage), 1);
        // A fresh registry per stage does not empty this list, which is shared by the whole file.
        calls.clear();
        int result = registry.Execute(stage, nullptr, nullptr);
        if (stops_at_one(stage)) {
            EXPECT_EQ(calls, (std::vector<int>{1, 3})) << "stage " << stage;
            EXPECT_EQ(result, 1) << "stage " << stage;
        } else {
            EXPECT_EQ(calls, (std::vector<int>{1, 3, 4})) << "stage " << stage;
            EXPECT_EQ(result, 2) << "stage " << stage;
        }
    }
}

// Execute returns what the last called processor returned, and 0 when none was called. Only an
// exact 1 stops a stopping stage: after a 2 or a -1 the next processor still runs and its result
// replaces the earlier one.
TEST(Processors, ResultIsTheLastOneCalled) {
    struct Case {
        const char* what;
        std::vector<Registration> registered;
        int stage;
        int result;
        std::vector<int> ran;
    };
    const Case cases[] = {
        {"nothing registered", {}, reqcheck, 0, {}},
        {"nothing registered for the stage", {{recording<1, 7>, reqmod}}, reqcheck, 0, {}},
        {"a 2 does not stop a stopping stage", {{recording<1, 2>, reqcheck}, {recording<2, 0>, reqcheck}}, reqcheck, 0, {1, 2}},
        {"-1 does not stop either", {{recording<1, -1>, auth}, {recording<2, 3>, auth}}, auth, 3, {1, 2}},
        {"a 1 from the first skips the rest", {{recording<1, 1>, reqcheck}, {recording<2, 0>, reqcheck}}, reqcheck, 1, {1}},
        {"respmod runs all after a 1", {{recording<1, 1>, respmod}, {recording<2, 0>, respmod}}, respmod, 0, {1, 2}},
    };
    for (const Case& c : cases) {
        // A new registry per row, because the rows use the same functions again and a registry
        // takes each function once.
        Processors registry;
        for (const Registration& r : c.registered) ASSERT_EQ(registry.Add(r.fn, r.stage), 1) << c.what;
        calls.clear();
        EXPECT_EQ(registry.Execute(c.stage, nullptr, nullptr), c.result) << c.what;
        EXPECT_EQ(calls, c.ran) << c.what;
    }
}

// Both pointers must arrive unchanged, so the addresses of two local objects are compared with
// what the processor saw.
TEST(Processors, PassesConnectionAndBuffer) {
    Processors registry;
    registry.Add(recording<1, 0>, reqheader);
    CONNECTION_T connection;
    Filebuf buffer;
    registry.Execute(reqheader, &connection, &buffer);
    EXPECT_EQ(seen_connection, &connection);
    EXPECT_EQ(seen_buffer, &buffer);
}

// The function itself is the key, not the pair of function and stage: a second Add returns 0 for
// the same stage and for another one. A null function is refused too.
TEST(Processors, AFunctionIsRegisteredForOneStageOnly) {
    Processors registry;
    EXPECT_EQ(registry.Add(recording<1, 0>, reqmod), 1);
    EXPECT_EQ(registry.Add(recording<1, 0>, reqmod), 0);
    EXPECT_EQ(registry.Add(recording<1, 0>, respmod), 0);
    EXPECT_EQ(registry.Add(nullptr, respmod), 0);
    calls.clear();
    // The refused Add must leave no trace in respmod, and the run of reqmod below shows that the
    // first registration survived it.
    registry.Execute(respmod, nullptr, nullptr);
    EXPECT_TRUE(calls.empty());
    registry.Execute(reqmod, nullptr, nullptr);
    EXPECT_EQ(calls, std::vector<int>{1});
}

// Remove needs no stage, since a function has only one. It returns 1 if it took something out and
// 0 for a function removed before or never added.
TEST(Processors, RemoveTakesOutTheRegistration) {
    Processors registry;
    registry.Add(recording<1, 0>, reqmod);
    registry.Add(recording<2, 0>, reqmod);
    EXPECT_EQ(registry.Remove(recording<1, 0>), 1);
    EXPECT_EQ(registry.Remove(recording<1, 0>), 0);
    EXPECT_EQ(registry.Remove(recording<3, 0>), 0);
    calls.clear();
    registry.Execute(reqmod, nullptr, nullptr);
    EXPECT_EQ(calls, std::vector<int>{2});
    EXPECT_EQ(registry.Add(recording<1, 0>, respmod), 1);  // free to register again
}

namespace {

int scheme_handler_a(CONNECTION_T*) { return 10; }
int scheme_handler_b(CONNECTION_T*) { return 20; }

}  // namespace

// The handler's own result comes back, or -1 when no scheme matches. Letter case counts, and
// neither a prefix such as "htt" nor a longer "https" matches "http".
TEST(Protocols, SchemesMatchByteForByte) {
    Protocols registry;
    EXPECT_EQ(registry.Execute("http", nullptr), -1);  // empty list
    EXPECT_EQ(registry.Add(scheme_handler_a, "http"), 1);
    EXPECT_EQ(registry.Add(scheme_handler_a, "gopher"), 0);  // already registered
    // Two handlers may share a scheme, whereas one handler may not have two. The second is hidden
    // behind the first until that one is removed, after which "http" gives 20 instead of 10.
    EXPECT_EQ(registry.Add(scheme_handler_b, "http"), 1);
    EXPECT_EQ(registry.Execute("http", nullptr), 10);  // the first match serves
    EXPECT_EQ(registry.Execute("HTTP", nullptr), -1);
    EXPECT_EQ(registry.Execute("htt", nullptr), -1);
    EXPECT_EQ(registry.Execute("https", nullptr), -1);
    EXPECT_EQ(registry.Remove(scheme_handler_a), 1);
    EXPECT_EQ(registry.Execute("http", nullptr), 20);
    EXPECT_EQ(registry.Remove(scheme_handler_a), 0);
}

// process_request works on the global registry: each case registers its
// processors and takes them out again.
namespace {

// Gives each test a connection with an absolute-form request header and an empty body buffer, and
// cleans the global registry afterwards.
class ProcessRequest : public ::testing::Test {
protected:
    // What TearDown has to take out of the global registry. A function registered without being
    // listed here would stay for the tests that follow.
    std::vector<processor_fn> added;
    CONNECTION_T* connection = nullptr;

    void SetUp() override {
        calls.clear();
        global_create();
        globalstats_init();  // the "users" group the user is counted in
        connection = connection_new();
        connection->header = header_new();
        connection->header->request_kind = HDR_ABSOLUTE;
        connection->body = new Filebuf();
    }
    // The registry outlives the fixture, so its entries go first. The headers and the body are
    // released here by hand before the connection itself; rheader is null in tests where
    // process_request already released the answer.
    void TearDown() override {
        for (processor_fn fn : added) processors.Remove(fn);
        http_header_free(connection->header);
        http_header_free(connection->rheader);
        delete connection->body;
        connection_free(connection);
    }
    // The function is listed only after Add accepted it. A failed ASSERT leaves just this helper,
    // not the test that called it.
    void add(processor_fn fn, int stage) {
        ASSERT_EQ(processors.Add(fn, stage), 1);
        added.push_back(fn);
    }
};

// A processor that prepares an answer, as a challenge or block page would.
template <int ID>
int answering(CONNECTION_T* connection, Filebuf*) {
    calls.push_back(ID);
    // A response header on the connection is how a processor hands over an answer. Its 1 then also
    // stops the remaining processors of auth or reqmod.
    connection->rheader = header_new();
    connection->rheader->request_kind = HDR_RESPONSE;
    connection->rheader->status_code = 403;
    connection->body->Add("blocked", 7);
    return 1;
}

template <int ID>
int authenticating(CONNECTION_T* connection, Filebuf*) {
    calls.push_back(ID);
    // Sets the user as a heap copy that the test does not free itself. Returning 0 lets the
    // request go on, so the effects of a user can be checked.
    connection->user = strdup("alice@10.0.0.1");
    return 0;
}

}  // namespace

// The answer in auth keeps both the second auth processor and reqmod from running, so only id 1 is
// recorded. The 5000 bytes announced by the client are not in the buffer, and this must not
// prevent the answer.
TEST_F(ProcessRequest, AnAnswerFromAuthSkipsReqmodAndIsSentAndReleased) {
    add(answering<1>, auth);
    add(recording<2, 0>, auth);
    add(recording<3, 0>, reqmod);
    // The client still has a body on the wire (relayed-body case).
    connection->header->hdr_flags |= HDR_HAS_LENGTH | HDR_HAS_BODY;
    connection->header->content_length = 5000;
    // 0 tells the caller that the request was answered and is finished, while 1 means it should go
    // on to the server.
    EXPECT_EQ(process_request(connection, connection->body), 0);
    EXPECT_EQ(calls, std::vector<int>{1});
    // The answer must be released and its pointer cleared, as TearDown frees whatever is still
    // there.
    EXPECT_EQ(connection->rheader, nullptr);
}

// Here auth passes and the answer comes one stage later, so id 1 is recorded before id 2 and the
// rest of reqmod is skipped.
TEST_F(ProcessRequest, AnAnswerFromReqmodEndsTheRequest) {
    add(recording<1, 0>, auth);
    add(answering<2>, reqmod);
    add(recording<3, 0>, reqmod);
    EXPECT_EQ(process_request(connection, connection->body), 0);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    EXPECT_EQ(connection->rheader, nullptr);
}

// A chunked body that has been buffered has a known size, so it goes on with a length instead: ten
// bytes in the buffer give a content_length of 10 and chunked is cleared.
TEST_F(ProcessRequest, WithoutAnAnswerTheRequestCarriesItsBufferedBody) {
    add(recording<1, 0>, auth);
    add(recording<2, 0>, reqmod);
    connection->header->chunked = 1;
    connection->body->Add("0123456789", 10);
    EXPECT_EQ(process_request(connection, connection->body), 1);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    EXPECT_TRUE(connection->header->hdr_flags & HDR_HAS_LENGTH);
    EXPECT_EQ(connection->header->content_length, 10u);
    EXPECT_EQ(connection->header->chunked, 0);
}

// The header announces 123456 bytes while the buffer is empty. The announced length has to stay,
// since overwriting it with the buffer's size of 0 would misdescribe a body still to be relayed.
TEST_F(ProcessRequest, AnUnbufferedBodyKeepsItsContentLength) {
    connection->header->hdr_flags |= HDR_HAS_LENGTH | HDR_HAS_BODY;
    connection->header->content_length = 123456;
    connection->header->chunked = 1;
    EXPECT_EQ(process_request(connection, connection->body), 1);
    EXPECT_EQ(connection->header->content_length, 123456u);
    EXPECT_EQ(connection->header->chunked, 0);

    // Without a body or length flag, the empty buffer must not make the request gain a length.
    connection->header->hdr_flags = 0;
    EXPECT_EQ(process_request(connection, connection->body), 1);
    EXPECT_FALSE(connection->header->hdr_flags & HDR_HAS_LENGTH);
}

// One user set in auth shows up in three places: the variable, where it replaces an older value,
// the log entry and the "users" counter.
TEST_F(ProcessRequest, AnAuthenticatedUserIsCountedLoggedAndOffered) {
    add(authenticating<1>, auth);
    connection->variables["USERNAME"] = "stale";
    // The global counter may hold counts from earlier tests, so only the difference of one is
    // checked.
    uint64_t before = global->stats.Value("users", "alice@10.0.0.1");
    EXPECT_EQ(process_request(connection, connection->body), 1);
    EXPECT_EQ(connection->variables["USERNAME"], "alice@10.0.0.1");
    EXPECT_EQ(connection->log_entry.username, "alice@10.0.0.1");
    EXPECT_EQ(global->stats.Value("users", "alice@10.0.0.1"), before + 1);
}

// With no user the variable is not even created, hence count() rather than operator[], which would
// insert it. The log keeps its "-" for an unknown name.
TEST_F(ProcessRequest, WithoutAUserNothingIsRecorded) {
    EXPECT_EQ(process_request(connection, connection->body), 1);
    EXPECT_EQ(connection->variables.count("USERNAME"), 0u);
    EXPECT_EQ(connection->log_entry.username, "-");
}

// The stages of one request in the order the request driver runs them:
// reqheader on the raw header, auth and reqmod in process_request, then
// reqcheck before the cache lookup. The same check through the daemon
// belongs with the request driver's end-to-end tests.
TEST_F(ProcessRequest, StagesOfOneRequestRunInRoadOrderWithTheirStopRules) {
    struct Case {
        const char* what;
        std::vector<Registration> registered;
        int processed;  // process_request's result
        std::vector<int> ran;
    };
    // In the first row the 1 from id 2 does not stop reqheader, but the 1 from id 6 stops
    // reqcheck, so id 7 is missing from the expected list.
    const Case cases[] = {
        {"every stage passes",
         {{recording<1, 0>, reqheader}, {recording<2, 1>, reqheader}, {recording<3, 0>, auth},
          {recording<4, 0>, auth}, {recording<5, 0>, reqmod}, {recording<6, 1>, reqcheck}, {recording<7, 0>, reqcheck}},
         1, {1, 2, 3, 4, 5, 6}},
        {"auth answers: reqmod and the rest of auth are skipped",
         {{recording<1, 0>, reqheader}, {answering<3>, auth}, {recording<4, 0>, auth}, {recording<5, 0>, reqmod},
          {recording<6, 0>, reqcheck}},
         0, {1, 3}},
        {"reqmod answers: reqcheck is never reached",
         {{recording<3, 0>, auth}, {answering<5>, reqmod}, {recording<8, 0>, reqmod}, {recording<6, 0>, reqcheck}},
         0, {3, 5}},
        {"a 2 in auth does not stop it", {{recording<3, 2>, auth}, {recording<4, 0>, auth}}, 1, {3, 4}},
    };
    for (const Case& c : cases) {
        for (const Registration& r : c.registered) add(r.fn, r.stage);
        calls.clear();
        Filebuf raw;
        processors.Execute(reqheader, connection, &raw);
        int processed = process_request(connection, connection->body);
        // Reqcheck is run only after a 1, as an answered request goes no further. Without this
        // condition id 6 would appear in the rows that were answered.
        if (processed == 1) processors.Execute(reqcheck, connection, nullptr);
        EXPECT_EQ(processed, c.processed) << c.what;
        EXPECT_EQ(calls, c.ran) << c.what;
        // The rows share functions such as recording<3, 0>, and the global registry would refuse
        // them in the next row if they were still registered.
        for (processor_fn fn : added) processors.Remove(fn);
        added.clear();
    }
}

TEST_F(ProcessRequest, TheDefaultAccessRuleGrantsEverythingAndAppliesBypass) {
    shipped_description();
    auto section = std::make_unique<AccessSection>();
    access_section = section.get();
    // The function is already registered by now, as the refused Add below shows, so add() would
    // fail. Listing it directly still lets TearDown remove it.
    added.push_back(access_auth);
    EXPECT_EQ(processors.Add(access_auth, reqcheck), 0);  // once, at auth
    auto policy_zero = document_from("<quorvanel><access><policy>0</policy><ntlm>false</ntlm></access></quorvanel>");
    ASSERT_EQ(section->load(policy_zero.get(), 1), 1);
    connection->client_ip = strdup("10.0.0.1");

    // The default rule's bypass bits (none) are added; the bits the
    // connection holds stay.
    connection->bypass = BYPASS_DNSBL;
    // A permissions value with all bits set means everything is granted. BYPASS_DNSBL was set
    // before the call and must still be the only bypass bit after it.
    EXPECT_EQ(process_request(connection, connection->body), 1);
    EXPECT_EQ(connection->permissions, UINT32_MAX);
    EXPECT_EQ(connection->bypass, (uint32_t)BYPASS_DNSBL);

    // The "bypass" command acts once the driver applies it after the stage.
    char host[] = "xx--bypass[-d+k].example.org";
    connection->url_commands = url_command_parse(host);
    EXPECT_EQ(process_request(connection, connection->body), 1);
    bypass_check(connection);
    EXPECT_EQ(connection->bypass, (uint32_t)BYPASS_KEYWORD_FILTER);
    url_command_free(connection->url_commands);
    // Cleared after the free so that the connection's cleanup does not meet a dangling pointer.
    connection->url_commands = nullptr;
    // The section is destroyed when the test body ends, before TearDown runs, so the global
    // pointer must not outlive it.
    access_section = nullptr;
    sectionxml = nullptr;
}
