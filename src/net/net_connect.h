// Outgoing TCP connections: host lookups through the process-wide DNS cache,
// connecting with a local address and a time limit, and the small socket
// option helpers the engine shares.
#ifndef QUORVANEL_NET_CONNECT_H
#define QUORVANEL_NET_CONNECT_H
#include "compat.h"
#include <netinet/in.h>

// Failure codes of net_connect and the SOCKS handshakes; error_to_template
// turns them into the page a client sees.
enum : int {
    NET_BAD_ARGUMENTS = -1,
    NET_CONNECT_FAILED = -2,
    NET_NOT_RESOLVED = -3,
    NET_SOCKS_REFUSED = -4,
};

// Seconds a cached lookup stays valid, and the cache key's longest length.
constexpr int DNSCACHE_LIFETIME = 360;
constexpr unsigned DNSCACHE_KEY_MAX = 511;
// Most names the DNS cache holds: a client naming ever new hosts cannot
// make it grow without bound; past it, expired entries go first, and when
// none has expired the new name is simply not cached.
constexpr int DNSCACHE_MAX_ENTRIES = 65536;

// A connected blocking TCP descriptor, or a failure code (-1, -2, -3).
// timeout in seconds; -1 waits as long as the system does. watch_fd: the
// client's descriptor, whose hang-up ends the host's lookup (-1: none);
// such a lookup gives -3 too, but counts neither a DNS failure nor a
// failed connection.
int net_connect(const char* host, int port, in_addr bind, int timeout, int watch_fd = -1);
int net_connect(const char* host, int port, int timeout);
int net_connect(const char* host, int port);

// The host's first IPv4 address (free with hostent_free), or NULL. Dotted
// addresses are converted without touching the cache. A lookup has one
// deadline (resolver.h); with watch_fd it also ends when that client hangs
// up, and that is no failure of the name.
HOSTENT* net_dns(const char* host, int watch_fd = -1);
// Forgets a cached name, after a connection to its address failed.
void net_dns_purge(const char* host);
// Timer callback: drops cache entries DNSCACHE_LIFETIME seconds old or older.
void dnscache_clean(void* unused);

// Abortive close: SO_LINGER on with 0 seconds, TCP_LINGER2 0.
void net_linger_off(int fd);
// TCP_NODELAY; -1 for fd < 1, 0 when set or not a stream socket, else -errno.
int set_nodelay(int fd, bool on);
// SO_TYPE of the descriptor, or -errno.
int net_get_sock_type(int fd);
// Blocking (on) or non-blocking (off) stream socket; 0 or the error number.
int net_blocking(int fd, bool on);
// Pending SO_ERROR (logged with where and line), 0 when none.
int net_get_error(int fd, const char* where, int line);
// Bytes waiting to be read / not yet sent into n: 1 when n > 0, 0 when
// none, -1 for fd < 1, -errno on failure (n then 0).
int net_get_unread(int fd, unsigned long& n);
int net_get_unsent(int fd, unsigned long& n);

// True when poll's events for a peer's descriptor (asked with POLLRDHUP)
// say it closed its end or the connection broke; bytes it sent ahead, such
// as a pipelined request, do not count as leaving.
bool net_hung_up(short revents);
// The same for fd at this moment, without waiting; false for fd < 0.
bool net_peer_left(int fd);

#endif
