/*
 * Checks how a connection's request is recognised as meant for the web interface, and what
 * recognising it changes. Each case builds a header on the stack, hangs it on a new connection and
 * asks two functions in a fixed order: first the one that only answers, then the one that may also
 * turn the request into an absolute one. Both must give the same answer, and both take a null
 * connection as "no".
 */
#include "interface_request.h"
#include "connection.h"
#include "header.h"
#include "mem.h"
#include <gtest/gtest.h>

namespace {

struct Case {
    uint32_t kind;
    const char* host;
    const char* path;
    const char* host_header;
    int expected;
    // The request kind after isthis_interface_request(); it differs from kind only where the Host
    // header named the interface.
    uint32_t kind_after;
};

}  // namespace

// "/other" with the Host header "quorvanel.cfg" goes in as HDR_ORIGIN and comes out as
// HDR_ABSOLUTE, whereas "/Quorvanel.cfg/stats" is found by its path and stays HDR_ORIGIN.
TEST(InterfaceRequest, RecognisesTheReservedHost) {
    const Case cases[] = {
        {HDR_ABSOLUTE, "QUORVANEL.CFG", "/", nullptr, 1, HDR_ABSOLUTE},
        {HDR_ABSOLUTE, "example.com", "/quorvanel.cfg/", nullptr, 0, HDR_ABSOLUTE},
        {HDR_ABSOLUTE, nullptr, "/", nullptr, 0, HDR_ABSOLUTE},
        {HDR_CONNECT, "quorvanel.cfg", nullptr, nullptr, 1, HDR_CONNECT},
        {HDR_ORIGIN, nullptr, "/Quorvanel.cfg/stats", nullptr, 1, HDR_ORIGIN},
        {HDR_ORIGIN, nullptr, "/quorvanel.cf", nullptr, 0, HDR_ORIGIN},
        {HDR_ORIGIN, nullptr, "/other", "quorvanel.cfg", 1, HDR_ABSOLUTE},
        {HDR_ORIGIN, nullptr, "/other", "example.com", 0, HDR_ORIGIN},
        // The reserved host fully qualified, and on the default port.
        {HDR_ABSOLUTE, "QUORVANEL.CFG.", "/", nullptr, 1, HDR_ABSOLUTE},
        {HDR_ORIGIN, nullptr, "/other", "quorvanel.cfg:80", 1, HDR_ABSOLUTE},
        {HDR_ORIGIN, nullptr, "/other", "quorvanel.cfg.", 1, HDR_ABSOLUTE},
        {HDR_ORIGIN, nullptr, "/other", "quorvanel.cfg.example", 0, HDR_ORIGIN},
        {HDR_ORIGIN, nullptr, nullptr, nullptr, 0, HDR_ORIGIN},
    };
    for (const Case& c : cases) {
        CONNECTION_T* connection = connection_new();
        HEADER header;
        header.request_kind = c.kind;
        header.host = c.host ? xstrdup(c.host) : nullptr;
        header.path = c.path ? xstrdup(c.path) : nullptr;
        header.host_header = c.host_header ? xstrdup(c.host_header) : nullptr;
        connection->header = &header;
        // The filters' question answers alike and leaves the request as it was.
        EXPECT_EQ(interface_request_addressed(connection), c.expected) << (c.path ? c.path : "");
        EXPECT_EQ(header.request_kind, c.kind);
        // This call must come second, as it may change the kind that the check above expects
        // untouched.
        EXPECT_EQ(isthis_interface_request(connection), c.expected) << (c.path ? c.path : "") << " " << (c.host ? c.host : "");
        EXPECT_EQ(header.request_kind, c.kind_after);
        connection->header = nullptr;
        connection_free(connection);
    }
    EXPECT_EQ(isthis_interface_request(nullptr), 0);
    EXPECT_EQ(interface_request_addressed(nullptr), 0);
}
