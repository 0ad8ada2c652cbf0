// How a request names the web interface, and where the interface is its own:
// the path form only on the proxy's own name or address.
#include "header.h"
#include "interface_request.h"
#include <gtest/gtest.h>

namespace {

// One request to interface_form() and the form it must be given; the reserved name can stand in
// the request line's host, at the start of the path or in the Host header.
struct FormCase {
    uint32_t kind;
    const char* host;
    const char* path;
    // Null stands for a request without a Host header.
    const char* host_header;
    bool own;  // what the own-host test answers
    InterfaceForm expected;
};

}  // namespace

// An absolute request is judged by its host alone: "example.com" with the path "/quorvanel.cfg/"
// gives NONE even where own is true. An origin request gives PATH when the path starts with the
// reserved name and own is true. If own is false the Host header still decides, so
// "/quorvanel.cfg/config" sent to "Quorvanel.CFG" gives HOST_HEADER, and to "evil.example" NONE.
// The path match ignores case and needs no slash behind the name, as "/QUORVANEL.CFGabc" shows.
TEST(InterfaceForm, DecidesTheForm) {
    const FormCase cases[] = {
        {HDR_ABSOLUTE, "quorvanel.cfg", "/quorvanel.cfg/", nullptr, false, InterfaceForm::HOST},
        {HDR_ABSOLUTE, "example.com", "/quorvanel.cfg/", "proxy.test", true, InterfaceForm::NONE},
        {HDR_ORIGIN, nullptr, "/quorvanel.cfg/config", "proxy.test", true, InterfaceForm::PATH},
        {HDR_ORIGIN, nullptr, "/quorvanel.cfg/config", "evil.example", false, InterfaceForm::NONE},
        {HDR_ORIGIN, nullptr, "/quorvanel.cfg/config", "Quorvanel.CFG", false, InterfaceForm::HOST_HEADER},
        {HDR_ORIGIN, nullptr, "/QUORVANEL.CFGabc", nullptr, true, InterfaceForm::PATH},
        {HDR_ORIGIN, nullptr, "/other", "quorvanel.cfg", false, InterfaceForm::HOST_HEADER},
        {HDR_ORIGIN, nullptr, "/other", "quorvanel.cfg:80", false, InterfaceForm::HOST_HEADER},
        {HDR_ORIGIN, nullptr, "/other", "quorvanel.cfg.", false, InterfaceForm::HOST_HEADER},
        {HDR_ORIGIN, nullptr, "/other", "QUORVANEL.CFG.:80", false, InterfaceForm::HOST_HEADER},
        {HDR_ORIGIN, nullptr, "/other", "quorvanel.cfg:8080", false, InterfaceForm::HOST_HEADER},
        {HDR_ORIGIN, nullptr, "/other", "quorvanel.cfg..", false, InterfaceForm::NONE},
        {HDR_ORIGIN, nullptr, "/other", "quorvanel.cfg:", false, InterfaceForm::NONE},
        {HDR_ORIGIN, nullptr, "/other", "quorvanel.cfg.evil.example", false, InterfaceForm::NONE},
        {HDR_ABSOLUTE, "QUORVANEL.CFG.", "/", nullptr, false, InterfaceForm::HOST},
        {HDR_ABSOLUTE, "quorvanel.cfg..", "/", nullptr, false, InterfaceForm::NONE},
        {HDR_ABSOLUTE, ".quorvanel.cfg", "/", nullptr, false, InterfaceForm::NONE},
        {HDR_ORIGIN, nullptr, "/", "proxy.test", true, InterfaceForm::NONE},
    };
    for (const FormCase& c : cases) {
        InterfaceTarget target;
        target.kind = c.kind;
        target.host = c.host;
        target.path = c.path;
        target.host_header = c.host_header;
        // The own-host test goes in as a callable, so the table sets its answer directly and no
        // connection, proxy name or port is needed here.
        EXPECT_EQ(interface_form(target, [&] { return c.own; }), c.expected)
            << c.path << " " << (c.host_header ? c.host_header : "-");
    }
}

// The spellings accepted are any letter case, one trailing dot and a numeric port, also combined
// as in "quorvanel.cfg.:80". The port's value is not tied to a listener, but it must be a possible
// port: 3128 passes, 99999, "http" and an empty port do not. Two dots, brackets or extra text on
// either side make it another host.
TEST(InterfaceForm, ReservedHostInEverySpelling) {
    const struct {
        const char* value;
        bool named;
    } cases[] = {
        {"quorvanel.cfg", true},
        {"Quorvanel.CFG", true},
        {"quorvanel.cfg.", true},
        {"QUORVANEL.CFG.", true},
        {"quorvanel.cfg:80", true},
        {"quorvanel.cfg.:80", true},
        {"quorvanel.cfg:3128", true},
        {nullptr, false},
        {"", false},
        {".", false},
        {"quorvanel.cfg..", false},
        {"quorvanel.cfg:", false},
        {"quorvanel.cfg:http", false},
        {"quorvanel.cfg:99999", false},
        {"quorvanel.cf", false},
        {"quorvanel.cfgx", false},
        {"xquorvanel.cfg", false},
        {"quorvanel.cfg.example", false},
        {"[quorvanel.cfg]", false},
        {"[quorvanel.cfg]:80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(interface_host_named(c.value), c.named) << (c.value ? c.value : "(none)");
}

// The header must give the proxy's name or local address together with the local port, where a
// missing port counts as 80: "proxy.test" is own on port 80 but not on 3128. A request without a
// Host header is own, while an empty one is not. The reserved host is own with any of the ports
// tried, such as 8080 on a listener at 3128.
TEST(InterfaceForm, OwnHostIsTheProxysNameOrAddress) {
    const struct {
        const char* host_header;
        // Empty when the proxy has no name. It must not match an empty host, so ":3128" with both
        // name and address empty is refused.
        const char* proxy_name;
        // May be null; nothing then matches by address. An IPv6 address stands here without the
        // brackets that the header puts around it.
        const char* local_ip;
        int local_port;
        bool expected;
    } cases[] = {
        {nullptr, "proxy.test", "10.0.0.1", 3128, true},
        {"PROXY.test:3128", "proxy.test", "10.0.0.1", 3128, true},
        {"10.0.0.1:3128", "proxy.test", "10.0.0.1", 3128, true},
        {"proxy.test", "proxy.test", "10.0.0.1", 80, true},
        {"quorvanel.cfg", "proxy.test", "10.0.0.1", 3128, true},
        {"quorvanel.cfg:8080", "proxy.test", "10.0.0.1", 3128, true},
        {"quorvanel.cfg.", "proxy.test", "10.0.0.1", 3128, true},
        {"proxy.test.:3128", "proxy.test", "10.0.0.1", 3128, true},
        // The same address or name on another port is another service, and
        // an intercepted request arrives for port 80 on the proxy's port.
        {"proxy.test", "proxy.test", "10.0.0.1", 3128, false},
        {"10.0.0.1:8080", "proxy.test", "10.0.0.1", 3128, false},
        {"evil.example:3128", "proxy.test", "10.0.0.1", 3128, false},
        {"proxy.test.evil.example:3128", "proxy.test", "10.0.0.1", 3128, false},
        {"10.0.0.2:3128", "proxy.test", "10.0.0.1", 3128, false},
        {"proxy.test:x", "proxy.test", "10.0.0.1", 80, false},
        {"proxy.test:", "proxy.test", "10.0.0.1", 80, false},
        {"", "proxy.test", "10.0.0.1", 80, false},
        {":3128", "", "", 3128, false},
        {"anything", "", nullptr, 80, false},
        {"[::1]:3128", "", "::1", 3128, true},
        {"[::1", "", "::1", 80, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(interface_host_is_own(c.host_header, c.proxy_name, c.local_ip, c.local_port), c.expected)
            << (c.host_header ? c.host_header : "(none)");
}

// For an origin request the 14 characters of "/quorvanel.cfg" are cut off and the rest is kept as
// it is, query included, so "/quorvanel.cfgX" leaves "X" without a slash. An absolute request
// keeps its whole path, and a null path reads as empty text.
TEST(InterfaceForm, InterfacePathOfEachKind) {
    const struct {
        uint32_t kind;
        const char* path;
        const char* expected;
    } cases[] = {
        {HDR_ORIGIN, "/quorvanel.cfg/config?a=1", "/config?a=1"},
        {HDR_ORIGIN, "/quorvanel.cfg", ""},
        {HDR_ORIGIN, "/quorvanel.cfgX", "X"},
        {HDR_ABSOLUTE, "/config", "/config"},
        {HDR_ABSOLUTE, nullptr, ""},
    };
    for (const auto& c : cases) {
        // A fresh header for each case keeps the path of one case from reaching the next.
        HEADER header;
        header.request_kind = c.kind;
        header_text_set(&header.path, c.path);
        EXPECT_EQ(interface_path(&header), c.expected) << (c.path ? c.path : "(none)");
    }
}
