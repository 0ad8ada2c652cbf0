// Whether an address and port lead back into this proxy's own listeners:
// one decision over plain data for every part that must not send the proxy
// to itself (a CONNECT tunnel, a prefetched link), and the live facts it
// is made from.
#ifndef QUORVANEL_OWN_ENDPOINT_H
#define QUORVANEL_OWN_ENDPOINT_H
#include <string>
#include <vector>

// A listening socket of this proxy.
struct ListenEndpoint {
    std::string address;  // empty, "0.0.0.0" or "::": every local address
    int port = 0;
};

// Whether a connection to ip:port reaches one of the listeners: the port is
// a listener's and the address that listener's own, or, for a listener on
// every address, any address of this machine: a loopback address or one of
// `local_addresses`. The unspecified address connects to loopback, and an
// IPv4 address mapped into IPv6 is the IPv4 address.
bool endpoint_is_own(const std::string& ip, int port, const std::vector<std::string>& local_addresses,
                     const std::vector<ListenEndpoint>& listeners);

// The proxy's open listeners now.
std::vector<ListenEndpoint> own_listen_endpoints();
// The addresses of this machine's interfaces, as text; empty when they
// cannot be read.
std::vector<std::string> local_addresses();

#endif
