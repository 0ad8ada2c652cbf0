// The LDAP connection pool: capacity, states, oldest first, and the clean;
// and what a bind's result code means for a password check.
#include "ldap_pool.h"
#include "ldap_connect.h"
#include <gtest/gtest.h>
#include <ldap.h>
#include <string>

namespace {

// A handle that never connects: initialising opens no socket.
ldap* handle() {
    // Set to null first, so that a failed initialisation returns a null handle instead of an
    // indeterminate pointer.
    LDAP* ld = nullptr;
    // EXPECT and not ASSERT, because an ASSERT returns without a value and so compiles only in a
    // function returning void.
    EXPECT_EQ(ldap_initialize(&ld, "ldap://127.0.0.1:9"), LDAP_SUCCESS);
    return ld;
}

// With room for two, the third Add pushes out `first`, so the oldest entry left is `second`. The
// test does not touch `first` again after that, and `third` stays in the pool.
TEST(LdapPool, AFullPoolDropsItsOldestEntry) {
    LdapPool pool(2);
    ldap* first = handle();
    ldap* second = handle();
    ldap* third = handle();
    pool.Add(first, "corp", LDAP_STATE_SERVICE);
    pool.Add(second, "corp", LDAP_STATE_SERVICE);
    pool.Add(third, "corp", LDAP_STATE_SERVICE);
    EXPECT_EQ(pool.connections.size(), 2u);
    ldap* taken = pool.Find("corp", LDAP_STATE_SERVICE);
    EXPECT_EQ(taken, second);
    // Find takes the entry out of the pool and passes the handle to its caller, so whoever finds a
    // handle has to close it.
    ldap_handle_close(taken);
}

TEST(LdapPool, WithoutCapacityNothingIsPooled) {
    LdapPool pool(0);
    pool.Add(handle(), "corp", LDAP_STATE_SERVICE);
    EXPECT_TRUE(pool.connections.empty());
    // LDAP_STATE_FAILED is the widest request, since it accepts an entry in whatever state; a null
    // answer here means that nothing at all is held for the domain.
    EXPECT_EQ(pool.Find("corp", LDAP_STATE_FAILED), nullptr);
}

TEST(LdapPool, FindTakesTheOldestOfTheDomainAndState) {
    LdapPool pool(10);
    ldap* failed = handle();
    ldap* user = handle();
    ldap* service = handle();
    ldap* other = handle();
    pool.Add(failed, "corp", LDAP_STATE_FAILED);
    pool.Add(user, "corp", LDAP_STATE_USER);
    pool.Add(other, "", LDAP_STATE_SERVICE);
    // Added last and in capitals: the service search has to pass over two older "corp" entries in
    // other states, and has to match the domain without regard to case.
    pool.Add(service, "CORP", LDAP_STATE_SERVICE);
    // A service search never takes a failed or a user-bound handle.
    EXPECT_EQ(pool.Find("corp", LDAP_STATE_SERVICE), service);
    // The same search again comes back empty, because the first one removed the entry and did not
    // merely lend it.
    EXPECT_EQ(pool.Find("corp", LDAP_STATE_SERVICE), nullptr);
    // A password check takes any state, oldest first.
    EXPECT_EQ(pool.Find("Corp", LDAP_STATE_FAILED), failed);
    EXPECT_EQ(pool.Find("corp", LDAP_STATE_FAILED), user);
    // An empty domain is found only with an empty domain; NULL takes any.
    EXPECT_EQ(pool.Find("corp", LDAP_STATE_FAILED), nullptr);
    // Only `other` is left by now. Its empty domain did not match "corp" just above, but a null
    // domain puts no condition on the entry.
    EXPECT_EQ(pool.Find(nullptr, LDAP_STATE_FAILED), other);
    // All four handles have left the pool through Find, so each is closed here exactly once.
    for (ldap* ld : {failed, user, service, other}) ldap_handle_close(ld);
}

TEST(LdapPool, CleanDropsByAgeOrForce) {
    LdapPool pool(10);
    pool.Add(handle(), "a", LDAP_STATE_SERVICE);
    pool.Add(handle(), "b", LDAP_STATE_SERVICE);
    // The times are overwritten with fixed ones, so that the age test below does not depend on the
    // clock. The front entry is the older one, "a".
    pool.connections.front()->added = 100;
    pool.connections.back()->added = 105;
    // The arguments are force, the current time and the greatest age. For "a", 100 + 1 = 101 is
    // not above 105, so it goes; for "b", 105 + 1 = 106 is, so it stays.
    pool.CleanAt(0, 105, 1);  // added + 1 <= 105 goes
    ASSERT_EQ(pool.connections.size(), 1u);
    EXPECT_EQ(pool.connections.front()->domain, "b");
    // At time 0 the entry is not old enough (105 + 1 > 0), so only the force flag can have emptied
    // the pool.
    pool.CleanAt(1, 0, 1);
    EXPECT_TRUE(pool.connections.empty());
    pool.CleanAt(1, 0, 1);  // an empty pool is left alone
}

// A refusal is the directory's answer about the credentials, whereas an unreachable outcome says
// nothing about them. A code in the wrong group would turn an outage into a wrong password, or the
// reverse.
TEST(LdapBindOutcome, ConnectionFailuresAreNoVerdict) {
    struct {
        int code;
        LdapBindOutcome outcome;
    } rows[] = {
        {LDAP_SUCCESS, LdapBindOutcome::ACCEPTED},           {LDAP_INVALID_CREDENTIALS, LdapBindOutcome::REFUSED},
        {LDAP_INAPPROPRIATE_AUTH, LdapBindOutcome::REFUSED}, {LDAP_INVALID_DN_SYNTAX, LdapBindOutcome::REFUSED},
        {LDAP_SERVER_DOWN, LdapBindOutcome::UNREACHABLE},    {LDAP_CONNECT_ERROR, LdapBindOutcome::UNREACHABLE},
        {LDAP_TIMEOUT, LdapBindOutcome::UNREACHABLE},        {LDAP_UNAVAILABLE, LdapBindOutcome::UNREACHABLE},
        {LDAP_BUSY, LdapBindOutcome::UNREACHABLE},
    };
    for (const auto& row : rows) EXPECT_EQ(ldap_bind_outcome(row.code), row.outcome) << row.code;
}

// An IPv6 address gets brackets, so that its colons are not read as the start of the port. A
// server text that carries its own port, a slash or a blank is refused, as are ports outside the
// valid range such as 0 and 70000.
TEST(LdapServerUri, HostsPortsAndBrackets) {
    struct {
        const char* server;
        int port;
        const char* uri;  // NULL: refused
    } rows[] = {
        {"ldap.corp.test", 389, "ldap://ldap.corp.test:389"},
        {"127.0.0.1", 3890, "ldap://127.0.0.1:3890"},
        {"::1", 389, "ldap://[::1]:389"},
        {"", 389, nullptr},
        {"host/dc=x", 389, nullptr},
        {"a b", 389, nullptr},
        {"host:389", 389, nullptr},
        {"host", 0, nullptr},
        {"host", 70000, nullptr},
    };
    for (const auto& row : rows) {
        std::string uri;
        bool ok = ldap_server_uri(row.server, row.port, uri);
        EXPECT_EQ(ok, row.uri != nullptr) << row.server;
        // The text is compared only for accepted rows; what a refused call leaves in `uri` is not
        // laid down here.
        if (row.uri) {
            EXPECT_EQ(uri, row.uri);
        }
    }
}

}  // namespace
