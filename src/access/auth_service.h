// The outside authentication service as plain data: the request that relays
// one leg of a client's credentials, what its answer means, and the
// directory hint of its Location. No sockets here; ntlm_talk.cc talks.
#ifndef QUORVANEL_AUTH_SERVICE_H
#define QUORVANEL_AUTH_SERVICE_H
#include <cstddef>
#include <string>

// The service listens on this port of the authentication service host.
constexpr int AUTH_SERVICE_PORT = 8080;
// Longest credentials value relayed; NTLM and Kerberos tokens stay far below.
constexpr size_t AUTH_SERVICE_VALUE_MAX = 16384;
// Longest answer body read and dropped to keep the service connection usable.
constexpr size_t AUTH_SERVICE_BODY_MAX = 65536;
// Longest part of the directory hint.
constexpr size_t AUTH_SERVICE_HINT_MAX = 2047;

// The request text of one leg into `out`; false, with `out` empty, when a
// value could break out of its line: the host or the credentials hold a CR,
// LF or NUL, the credentials are longer than AUTH_SERVICE_VALUE_MAX or empty,
// or the client address is not an IPv4 or IPv6 literal.
bool auth_service_request(const std::string& host, const std::string& client_address, const std::string& credentials,
                          std::string& out);

enum class ServiceVerdict {
    AUTHENTICATED,  // 200 naming a user
    NO_USER,        // 200 without a user name: a failure, not a login
    CHALLENGE,      // 407 on a connection that stays open: another leg
    CLOSED,         // 407 with the connection closing: refused
    REFUSED,        // any other status
};

// What the service's answer means. `proxy_authenticate` is its
// Proxy-Authenticate value (the user on 200), `proxy_connection` its
// Proxy-Connection value; either may be null.
ServiceVerdict auth_service_verdict(int status, const char* proxy_authenticate, const char* proxy_connection);

// The directory hint of a 200's Location: "domain;base DN", empty parts
// skipped, each part cut to AUTH_SERVICE_HINT_MAX.
struct DirectoryHint {
    int parts = 0;
    std::string domain;
    std::string base_dn;
};
DirectoryHint auth_service_location(const char* location);

#endif
