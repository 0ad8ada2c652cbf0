/*
 * Loads small rule sets into a ForwardSection and checks which upstream peer forward_do writes
 * into a connection. configure() turns Rule values into XML and loads it; TestConnection turns a
 * Request into a connection with a parsed header, from which the tests read back host, port, mode,
 * flags and log code. The rules must be loaded before a connection is passed in, and
 * candidates_gather is called with the section's shared lock held. The global proxyhost is shared
 * state: it decides which peer counts as this proxy itself and takes part in the CARP ranking, so
 * the fixture sets and restores it.
 */
#include "forward.h"
#include "general.h"
#include "connection.h"
#include "header.h"
#include "log_capture.h"
#include "settings.h"
#include "xml.h"
#include "test_paths.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// The defaults describe a rule that a plain request matches: no profile limits, no ICP, enabled.
// Port -1 asks for the default of the type, which the cases below show as 3128 for http and socks5
// and 443 for connect.
struct Rule {
    std::string host;
    int port = -1;
    std::string type = "http";
    std::string protocols = "http,ftp,connect";
    std::string icp = "none";
    std::string profiles = "";
    std::string ldap_profiles = "";
    std::string user = "";
    std::string password = "";
    std::string domain = "";
    bool enabled = true;
};

// The values are inserted without escaping, so a test must not use characters such as < or & in
// them.
std::string rule_xml(const Rule& r) {
    return "<forward><enabled>" + std::string(r.enabled ? "true" : "false") + "</enabled><comment>c</comment>" +
           "<ldap_profiles>" + r.ldap_profiles + "</ldap_profiles><profiles>" + r.profiles + "</profiles>" +
           "<host>" + r.host + "</host><user>" + r.user + "</user><password>" + r.password + "</password>" +
           "<domain>" + r.domain + "</domain><port>" + std::to_string(r.port) + "</port><icp>" + r.icp +
           "</icp><icp_port>3130</icp_port><type>" + r.type + "</type><protocols>" + r.protocols +
           "</protocols></forward>";
}

// With connect set, the scheme is ignored and the url holds host:port instead of a full URL.
struct Request {
    std::string scheme = "http";
    std::string url = "http://origin.example:80/";
    bool connect = false;
    uint32_t flags = 0;
    uint32_t bypass = 0;
    std::vector<std::string> profiles;
    std::vector<std::string> ldap_profiles;
};

struct ConnectionFree {
    void operator()(CONNECTION_T* c) const { connection_free(c); }
};

// A connection carrying a parsed request, as the request driver hands it over.
struct TestConnection {
    // Declared before the connection, so it is destroyed after the connection that borrows it.
    HeaderPtr header{header_new()};
    std::unique_ptr<CONNECTION_T, ConnectionFree> connection{connection_new()};

    explicit TestConnection(const Request& r) {
        header->request_kind = r.connect ? HDR_CONNECT : HDR_ABSOLUTE;
        // A CONNECT request line carries no scheme, hence the null instead of the default "http".
        header_text_set(&header->scheme, r.connect ? nullptr : r.scheme.c_str());
        header_text_set(&header->full_url, r.url.c_str());
        connection->header = header.get();
        connection->flags = r.flags;
        connection->bypass = r.bypass;
        connection->client_ip = strdup("192.0.2.7");
        for (const std::string& p : r.profiles) connection->profiles.push_back(p);
        for (const std::string& p : r.ldap_profiles) connection->ldap_profiles.push_back(p);
    }
    // Removes the borrowed header first, so connection_free has no part in releasing it.
    ~TestConnection() { connection->header = nullptr; }
    CONNECTION_T* get() { return connection.get(); }
    std::string host() const { return connection->forward_host ? connection->forward_host : ""; }
};

class ForwardTest : public ::testing::Test {
protected:
    TiXmlDocument description;
    std::unique_ptr<ForwardSection> section;
    // Sized by the global array itself, so the copies in SetUp and TearDown cover it whole even if
    // its size changes.
    char saved_proxyhost[sizeof proxyhost];

    void SetUp() override {
        ASSERT_TRUE(description.LoadFile(source_path("/conf/section.xml").c_str())) << description.ErrorDesc();
        // The global points into a member of the fixture, so TearDown has to clear it before the
        // document goes away.
        sectionxml = &description;
        section = std::make_unique<ForwardSection>();
        memcpy(saved_proxyhost, proxyhost, sizeof proxyhost);
        // A fixed own name keeps the results independent of the machine: CARP hashes it, and a
        // rule with this host is skipped.
        snprintf(proxyhost, sizeof proxyhost, "%s", "self.example");
    }
    void TearDown() override {
        section.reset();
        sectionxml = nullptr;
        memcpy(proxyhost, saved_proxyhost, sizeof proxyhost);
    }

    // The enabled argument switches the whole section, not a single rule. A modulus of 0 leaves
    // the CARP hash unreduced. A further call in the same test replaces the earlier rules and
    // their dead marks.
    void configure(const std::vector<Rule>& rules, bool carp = false, unsigned modulus = 0, bool enabled = true) {
        std::string text = "<quorvanel><forward><enabled>" + std::string(enabled ? "true" : "false") +
                           "</enabled><carp>" + (carp ? "true" : "false") + "</carp><carp_modulus>" +
                           std::to_string(modulus) + "</carp_modulus>";
        for (const Rule& r : rules) text += rule_xml(r);
        text += "</forward></quorvanel>";
        TiXmlDocument config;
        config.Parse(text.c_str());
        ASSERT_FALSE(config.Error()) << config.ErrorDesc();
        ASSERT_EQ(section->load(&config, 1), 1);
    }
};

Rule peer(const std::string& host) {
    Rule r;
    r.host = host;
    return r;
}

}  // namespace

// Each row loads its own rules and sends one request through them. The expected mode is that of
// the chosen rule, or FORWARD_DIRECT together with an empty host and port 0.
TEST_F(ForwardTest, RuleWalkChoosesTheFirstReachablePeer) {
    struct Case {
        const char* what;
        std::vector<Rule> rules;
        Request request;
        const char* host;  // "" when the request goes direct
        int port;
        int mode;
    };
    // Changes a copy, so the base rules can be reused by several rows.
    auto with = [](Rule r, auto change) {
        change(r);
        return r;
    };
    Rule http_only = with(peer("p1"), [](Rule& r) { r.protocols = "http"; });
    Rule connect_type = with(peer("tunnel"), [](Rule& r) { r.type = "connect"; });
    Rule staff = with(peer("staffproxy"), [](Rule& r) { r.profiles = "staff"; });
    Rule icp_parent = with(peer("10.0.0.1"), [](Rule& r) { r.icp = "parent"; });
    Request ftp;
    // Upper case on purpose: the rule for http only has to refuse it as ftp, which works only if
    // the scheme is compared without case.
    ftp.scheme = "FTP";
    ftp.url = "ftp://files.example:21/";
    Request connect;
    connect.connect = true;
    connect.url = "secure.example:443";
    Request https;
    // The flag alone marks the request as TLS; scheme and URL stay those of a plain request. The
    // http peer drops out because of it and the connect peer takes over.
    https.flags = CONN_HTTPS;
    Request staff_member;
    staff_member.profiles = {"staff"};
    Request guest;
    guest.ldap_profiles = {"guests"};
    Request ldap_staff;
    ldap_staff.ldap_profiles = {"staff"};
    Request gopher;
    // A scheme that none of the protocol names covers. Such a request is not filtered by protocol,
    // so even the rule for http only accepts it.
    gopher.scheme = "gopher";
    const Case cases[] = {
        {"a peer with port -1 is reached on 3128", {peer("p1")}, Request(), "p1", 3128, FORWARD_HTTP},
        {"a CONNECT peer with port -1 is reached on 443", {connect_type}, Request(), "tunnel", 443, FORWARD_CONNECT},
        {"an explicit port stays", {with(peer("p1"), [](Rule& r) { r.port = 8080; })}, Request(), "p1", 8080,
         FORWARD_HTTP},
        {"SOCKS5 mode passes to the connection", {with(peer("s5"), [](Rule& r) { r.type = "socks5"; })},
         Request(), "s5", 3128, FORWARD_SOCKS5},
        {"an ftp request skips a rule for http only", {http_only, peer("p2")}, ftp, "p2", 3128, FORWARD_HTTP},
        {"the scheme is compared without case", {http_only}, ftp, "", 0, FORWARD_DIRECT},
        {"a CONNECT request skips a rule without the CONNECT bit",
         {with(connect_type, [](Rule& r) { r.protocols = "http,ftp"; })}, connect, "", 0, FORWARD_DIRECT},
        {"a CONNECT request takes a rule with the CONNECT bit", {connect_type}, connect, "tunnel", 443,
         FORWARD_CONNECT},
        {"other schemes pass the protocol test", {http_only}, gopher, "p1", 3128, FORWARD_HTTP},
        {"the proxy's own name is never chosen", {peer("self.example"), peer("p2")}, Request(), "p2", 3128,
         FORWARD_HTTP},
        {"an empty host first sends every request direct", {peer(""), peer("p1")}, Request(), "", 0,
         FORWARD_DIRECT},
        {"a stop rule that does not match is passed over",
         {with(peer(""), [](Rule& r) { r.profiles = "staff"; }), peer("p1")}, Request(), "p1", 3128, FORWARD_HTTP},
        {"a disabled rule is passed over", {with(peer("p1"), [](Rule& r) { r.enabled = false; }), peer("p2")},
         Request(), "p2", 3128, FORWARD_HTTP},
        {"a plain HTTP peer cannot carry a TLS request", {peer("p1"), connect_type}, https, "tunnel", 443,
         FORWARD_CONNECT},
        {"a profile-restricted rule serves its profile", {staff}, staff_member, "staffproxy", 3128, FORWARD_HTTP},
        {"a profile-restricted rule skips others", {staff}, Request(), "", 0, FORWARD_DIRECT},
        {"a negated LDAP profile excludes its holders",
         {with(peer("p1"), [](Rule& r) { r.ldap_profiles = "!guests"; })}, guest, "", 0, FORWARD_DIRECT},
        {"a negated LDAP profile admits the others",
         {with(peer("p1"), [](Rule& r) { r.ldap_profiles = "!guests"; })}, ldap_staff, "p1", 3128, FORWARD_HTTP},
        {"an ICP peer that does not answer is not chosen", {icp_parent}, Request(), "", 0, FORWARD_DIRECT},
        {"a peer without ICP outranks a silent ICP peer", {icp_parent, peer("p2")}, Request(), "p2", 3128,
         FORWARD_HTTP},
        {"no rules: direct", {}, Request(), "", 0, FORWARD_DIRECT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Loading anew for each row also drops a dead mark left by a silent ICP peer, so the order
        // of the rows does not matter.
        configure(c.rules);
        TestConnection t(c.request);
        // The return value is 0 both for a chosen peer and for a direct request, so the outcome
        // has to be read from the connection.
        EXPECT_EQ(section->forward_do(t.get()), 0);
        EXPECT_EQ(t.host(), c.host);
        EXPECT_EQ(t.get()->forward_port, c.port);
        EXPECT_EQ(t.get()->forward_mode, c.mode);
        // The peers chosen in this table are without ICP, so they are logged as the default
        // parent. The code is not checked for direct requests.
        if (c.host[0]) {
            EXPECT_EQ(t.get()->log_entry.peer_code, PEER_DEFAULT_PARENT);
        }
    }
}

TEST_F(ForwardTest, DisabledSectionAndBypassLeaveTheConnectionDirect) {
    configure({peer("p1")}, false, 0, false);
    // Braces are needed: with parentheses around Request() this line would declare a function.
    TestConnection off{Request()};
    section->forward_do(off.get());
    EXPECT_EQ(off.get()->forward_host, nullptr);

    // The section is switched on again with the same rule, so in the second half the bypass bit is
    // the only reason left to go direct.
    configure({peer("p1")});
    Request bypassed;
    bypassed.bypass = BYPASS_FORWARD;
    TestConnection by(bypassed);
    section->forward_do(by.get());
    EXPECT_EQ(by.get()->forward_host, nullptr);
    EXPECT_EQ(by.get()->forward_mode, FORWARD_DIRECT);
}

// The rule has a user and a password but an empty domain. The connection starts with an old
// password and a domain: the password is replaced, while the empty field leaves the domain as it
// was.
TEST_F(ForwardTest, CredentialsReplaceOnlyWhenTheRuleHasThem) {
    Rule with_user = peer("p1");
    with_user.user = "alice";
    with_user.password = "s3cret";
    configure({with_user});
    TestConnection t{Request()};
    t.get()->forward_domain = strdup("KEPT");
    t.get()->forward_password = strdup("old");
    section->forward_do(t.get());
    EXPECT_STREQ(t.get()->forward_user, "alice");
    EXPECT_STREQ(t.get()->forward_password, "s3cret");
    EXPECT_STREQ(t.get()->forward_domain, "KEPT");
}

// With proxyhost empty, the hostname of the general section serves as the own name. The first peer
// bears that name and is skipped, which leaves p2.
TEST_F(ForwardTest, OwnNameComesFromTheGeneralSectionWithoutOptionH) {
    GeneralSection general;
    TiXmlDocument config;
    config.Parse("<quorvanel><general><hostname>general.example</hostname></general></quorvanel>");
    ASSERT_EQ(general.load(&config, 1), 1);
    GeneralSection* saved = general_section;
    // The global now points at a local object, so it has to be put back before the test ends.
    general_section = &general;
    proxyhost[0] = 0;
    configure({peer("general.example"), peer("p2")});
    TestConnection t{Request()};
    section->forward_do(t.get());
    general_section = saved;
    EXPECT_EQ(t.host(), "p2");
}

// Both the rule's host and proxyhost are empty here. If the two were compared as names, the stop
// rule would count as this proxy itself and be skipped, and p1 would be chosen.
TEST_F(ForwardTest, StopRuleWorksWhenTheOwnNameIsUnknown) {
    proxyhost[0] = 0;
    configure({peer(""), peer("p1")});
    TestConnection t{Request()};
    section->forward_do(t.get());
    EXPECT_EQ(t.get()->forward_host, nullptr);
}

TEST_F(ForwardTest, TwoEqualPeersShareTheRequests) {
    configure({peer("p1"), peer("p2")});
    // A fixed seed makes the sequence of rand() repeatable, so the count below does not vary from
    // run to run on one C library.
    srand(7);
    std::set<std::string> chosen;
    int p1 = 0;
    for (int k = 0; k < 400; k++) {
        TestConnection t{Request()};
        section->forward_do(t.get());
        chosen.insert(t.host());
        p1 += t.host() == "p1";
        EXPECT_EQ(t.get()->log_entry.peer_code, PEER_DEFAULT_PARENT);
    }
    EXPECT_EQ(chosen, std::set<std::string>({"p1", "p2"}));
    // An even split gives about 200 of 400, with a standard deviation of 10. The bounds lie ten
    // deviations away, so they catch a lopsided choice without depending on the exact sequence.
    EXPECT_GT(p1, 100);
    EXPECT_LT(p1, 300);
}

// Fixed values matter because the members of a CARP array must compute the same hash to agree on
// who serves a URL. The rows cover the modulus, a byte above 127 and empty input.
TEST_F(ForwardTest, CarpHashKnownValues) {
    // Worked from the protocol: "a" hashes to 97, "b" to 98, "ab" to
    // 97 + (97 << 19) + 98 = 50856131; members are then multiplied by
    // 0x62531966 and rotated by 21, and so is the combination.
    struct Case {
        const char* url;
        const char* member;
        unsigned modulus;
        uint32_t hash;
    } cases[] = {
        {"a", "b", 0, 4170650946u},
        {"a", "b", 1000, 946u},
        {"http://example.com:80/", "peer1", 0, 4024064686u},
        {"http://example.com:80/", "peer2", 0, 3357262513u},
        {"http://example.com:80/", "self", 0, 3012420514u},
        {"http://x:80/\xe9", "p", 0, 1200539277u},  // a byte above 127 adds a negative value
        {"u", "", 0, 1943928659u},
        {"", "", 0, 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " / " + c.member);
        // No rules are needed: carp_hash takes the member name as an argument and only the modulus
        // comes from the configuration. With 1000 the first hash, 4170650946, becomes 946. Two
        // empty strings give 0, which multiplying and rotating leave at 0.
        configure({}, true, c.modulus);
        EXPECT_EQ(section->carp_hash(c.url, c.member), c.hash);
    }
}

// This proxy takes part in the ranking as a member. For h1 the peer's 2726436569 beats the own
// 2077841842 and the request is forwarded; for h0 the peer's 105056312 loses to 1375771402 and it
// goes direct.
TEST_F(ForwardTest, CarpSendsToThePeerOnlyWhenItOutranksThisProxy) {
    struct Case {
        const char* url;
        bool to_peer;
    } cases[] = {
        {"http://h1.example:80/", true},   // peer 2726436569 over own 2077841842
        {"http://h0.example:80/", false},  // peer 105056312 under own 1375771402
        {"http://h3.example:80/", false},
        {"http://h6.example:80/", true},
    };
    configure({peer("peer.example")}, true);
    // The name is part of the hash, so the values noted in the table hold for this name only.
    snprintf(proxyhost, sizeof proxyhost, "%s", "self.example");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Request r;
        r.url = c.url;
        TestConnection t(r);
        section->forward_do(t.get());
        EXPECT_EQ(t.host(), c.to_peer ? "peer.example" : "");
        // The flag against storing is set exactly when the request goes to the peer; a URL this
        // proxy ranks highest for stays storable here.
        EXPECT_EQ((t.get()->flags & CONN_NO_CACHE_STORE) != 0, c.to_peer);
        EXPECT_EQ(t.get()->log_entry.peer_code, c.to_peer ? PEER_CARP : 0);
    }
}

TEST_F(ForwardTest, CarpRanksPeersByTheirHashAndSendsConnectDirect) {
    configure({peer("peer1"), peer("peer2")}, true);
    // Replaces the fixture's name, because the hash quoted below for this proxy was computed for
    // "self".
    snprintf(proxyhost, sizeof proxyhost, "%s", "self");
    Request r;
    r.url = "http://example.com:80/";  // peer1 4024064686 > peer2 3357262513 > self 3012420514
    TestConnection t(r);
    section->forward_do(t.get());
    EXPECT_EQ(t.host(), "peer1");

    // Both peers list connect among their protocols, yet under CARP the request gets no peer.
    Request connect;
    connect.connect = true;
    TestConnection c(connect);
    section->forward_do(c.get());
    EXPECT_EQ(c.get()->forward_host, nullptr);
}

// Three rules that differ in type and ICP use. Revalidation drops only the http peer with ICP,
// which leaves two; a TLS request drops both http peers, with or without ICP, which leaves the
// SOCKS one.
TEST_F(ForwardTest, RevalidationLeavesOutHttpPeersAskedByIcp) {
    Rule icp_http = peer("10.0.0.1");
    icp_http.icp = "sibling";
    Rule icp_socks = icp_http;
    icp_socks.type = "socks5";
    configure({icp_http, icp_socks, peer("p3")});
    struct Case {
        uint32_t flags;
        size_t candidates;
    } cases[] = {{0, 3}, {CONN_REVALIDATE, 2}, {CONN_HTTPS, 1}};
    for (const Case& c : cases) {
        Request r;
        r.flags = c.flags;
        TestConnection t(r);
        // candidates_gather expects the section to be locked by its caller, unlike forward_do,
        // which the tests call without a lock.
        std::shared_lock<Section> hold(*section);
        EXPECT_EQ(section->candidates_gather(t.get()).size(), c.candidates) << c.flags;
    }
}

TEST_F(ForwardTest, DeadMarksAreKeptUntilTheRulesAreRebuilt) {
    configure({peer("10.0.0.1")});
    std::vector<proxy_candidate> found;
    {
        // The lock is held for the gathering alone and is released at the end of the block, before
        // the marks are set and the rules are loaded again.
        std::shared_lock<Section> hold(*section);
        TestConnection t{Request()};
        found = section->candidates_gather(t.get());
    }
    ASSERT_EQ(found.size(), 1u);
    Forward* rule = found[0].forward;
    EXPECT_EQ(section->get_status(rule), 0);
    // Taken before the mark is set, so the comparison also holds when both fall into the same
    // second.
    time_t before = time(nullptr);
    // 1 stores the current time as the mark and 0 clears it, so get_status gives back a time and
    // not the value passed in.
    section->set_status(rule, 1);
    EXPECT_GE(section->get_status(rule), before);
    section->set_status(rule, 0);
    EXPECT_EQ(section->get_status(rule), 0);
    section->set_status(rule, 1);
    // Loads an identical rule. The pointer in rule belongs to the earlier set and is not used
    // again; the candidates are gathered once more to reach the new rule.
    configure({peer("10.0.0.1")});
    {
        std::shared_lock<Section> hold(*section);
        TestConnection t{Request()};
        found = section->candidates_gather(t.get());
    }
    EXPECT_EQ(section->get_status(found[0].forward), 0);
}

// The sample has to be accepted by load and has forwarding switched off, so a request passed
// through it stays without a peer.
TEST_F(ForwardTest, ShippedSampleConfigurationLoads) {
    TiXmlDocument config;
    ASSERT_TRUE(config.LoadFile(source_path("/conf/quorvanel.xml").c_str())) << config.ErrorDesc();
    ASSERT_EQ(section->load(&config, 1), 1);
    EXPECT_EQ(*section->enabled, 0);
    TestConnection t{Request()};
    section->forward_do(t.get());
    EXPECT_EQ(t.get()->forward_host, nullptr);
}

// The rule leaves the port at -1, and the expected line shows 3128: what is logged is the port
// actually used. The client's address from TestConnection begins the line.
TEST_F(ForwardTest, ChoiceIsLoggedWithHostAndPortOnly) {
    LogCapture log;
    LOGBUFFER* buffer = log.buffer();
    int saved = loglevel;
    loglevel |= LOG_FORWARD;
    Rule secret = peer("p1");
    secret.user = "alice";
    secret.password = "hunter2";
    configure({secret});
    TestConnection t{Request()};
    section->forward_do(t.get());
    loglevel = saved;
    bool found = false;
    // Called before the list is read and before its lock is taken, so that the lines just logged
    // are there to be found.
    logbuffer_settle(buffer);
    std::shared_lock<std::shared_mutex> hold(buffer->lock);
    // Goes on through the whole list after the expected line was found, because the password must
    // be absent from every entry.
    for (LOGBUFFER_ENTRY* e = buffer->newest; e; e = e->older) {
        EXPECT_EQ(strstr(e->line, "hunter2"), nullptr);
        found = found || strstr(e->line, "[IP:192.0.2.7] proxy p1:3128");
    }
    EXPECT_TRUE(found);
}
