// Outgoing TCP connections and the DNS cache in front of the resolver. The
// cache mutex is never held while the resolver runs, so a slow lookup does
// not stall other threads; two threads may then resolve one name at once and
// the first entry stored wins.
#include "net_connect.h"
#include "fatal.h"
#include "global.h"
#include "hash.h"
#include "log.h"
#include "misc.h"
#include "performance_log.h"
#include "resolver.h"
#include "settings.h"
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Callers need not check for global themselves; before it exists the count is simply skipped.
void stats_count(const char* group, const char* name) {
    if (global) global->stats.Increment(group, name);
}

// Allocation failures here are reported under the network unit's name.
[[noreturn]] void dns_alloc_failed(int line, unsigned size) {
    fatal_assertion("src/network", line, "net_dns", size);
}

// Builds a record holding the four address bytes in network order. The record and its address are
// separate allocations, and the caller releases both with hostent_free. It never returns NULL,
// because a failed allocation ends in dns_alloc_failed.
HOSTENT* hostent_make(in_addr address) {
    auto* host = static_cast<HOSTENT*>(malloc(sizeof(HOSTENT)));
    if (!host) dns_alloc_failed(__LINE__, (unsigned)sizeof(HOSTENT));
    host->address = static_cast<char*>(malloc(4));
    if (!host->address) dns_alloc_failed(__LINE__, 4u);
    memcpy(host->address, &address, 4);
    host->length = 4;
    return host;
}

// Cache keys are lower case so that spellings of one name share an entry.
std::string dns_key(const char* host) {
    // At most 511 characters enter the key, and dns_lookup hands this same key to the resolver, so
    // the cached name and the resolved name agree.
    std::string key(host, strnlen(host, DNSCACHE_KEY_MAX));
    for (char& c : key) c = (char)tolower((unsigned char)c);
    return key;
}

// A fresh cached address for key, or NULL; a stale entry is dropped.
// The caller holds the DNS-cache mutex.
HOSTENT* dnscache_lookup(const std::string& key, time_t now) {
    HASH_ENTRY* entry = hash_search(global->dnscache, key.c_str());
    if (!entry) return nullptr;
    const char* cached = static_cast<const char*>(entry->value);
    in_addr address;
    // An entry stamped 1000 still serves at 1360 and is dropped at 1361. inet_aton does double
    // duty: it rejects unreadable text and fills address for the result below.
    if (entry->stamp + DNSCACHE_LIFETIME < now || !cached || !inet_aton(cached, &address)) {
        hash_purge(global->dnscache, key.c_str());
        return nullptr;
    }
    if (performance_log) performance_log->set_dns_hit(1);
    stats_count("DNS cache", "hit");
    putlog(LOG_DEBUG | LOG_NETWORK, "DNS: cache: hit: %s -> %s", key.c_str(), cached);
    return hostent_make(address);
}

// Stores the address as dotted text, the form dnscache_lookup parses back. The text is prepared
// before the mutex is taken, which keeps the locked part short. The caller must not hold the mutex
// already, since it is locked here.
void dnscache_store(const std::string& key, const HOSTENT* resolved, time_t now) {
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, resolved->address, dotted, sizeof dotted);
    char* value = strdup(dotted);
    if (!value) dns_alloc_failed(__LINE__, (unsigned)strlen(dotted) + 1);
    if (performance_log) performance_log->set_dns_miss(1);
    stats_count("DNS cache", "miss");
    std::lock_guard<std::mutex> guard(global->dnscache_lock);
    HASH_TABLE* cache = global->dnscache;
    // A name already present adds no entry, so the size limit does not apply to it. For a new name
    // the count is tested twice: first to decide whether expiring old entries is needed, then to
    // see whether that made room.
    bool known = hash_search(cache, key.c_str()) != nullptr;
    if (!known && cache->count >= DNSCACHE_MAX_ENTRIES) hash_expire(cache, DNSCACHE_LIFETIME);
    if (!known && cache->count >= DNSCACHE_MAX_ENTRIES) {
        // The copy has not been handed to the table on this path, so it is released here.
        free(value);
        putlog(LOG_DEBUG | LOG_NETWORK, "DNS: cache full, not caching %s", key.c_str());
        return;
    }
    // An entry another thread stored meanwhile keeps its address.
    HASH_ENTRY* entry = hash_insert(cache, key.c_str(), value);
    // now was read before the resolver ran, so the time the lookup took counts towards the entry's
    // age.
    if (entry) entry->stamp = now;
    putlog(LOG_DEBUG | LOG_NETWORK, "DNS: cache: insert: %s -> %s", key.c_str(), dotted);
}

void connect_failed_count() {
    stats_count("network", "failed connections");
    if (performance_log) performance_log->set_connection_fail(1);
}

// Runs before connect, because the receive buffer size influences the window scaling agreed in the
// TCP handshake, and because only a non-blocking connect can be given a time limit. Results of
// setsockopt are not checked: an option that is refused leaves the system's default and the
// connection goes on.
void socket_tune(int fd) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The system doubles the buffer size it is given.
    if (RCV_BUF > 0) {
        // A RCV_BUF of 65536 is passed as 32768, which the system doubles back to 65536.
        int half = RCV_BUF / 2;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &half, sizeof half);
    }
    if (SND_BUF > 0) {
        int half = SND_BUF / 2;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &half, sizeof half);
    }
    if (TCP_KEEPIDLE_TIME > 0) setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &TCP_KEEPIDLE_TIME, sizeof(int));
    if (TCP_KEEPINTVL_TIME > 0) setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &TCP_KEEPINTVL_TIME, sizeof(int));
    if (TCP_KEEPCNT_COUNTS > 0) setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &TCP_KEEPCNT_COUNTS, sizeof(int));
    // Keeps the descriptor from leaking into a program started with exec.
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Port 0 lets the system pick the local port. A failed bind is logged but does not stop the
// connection, which then leaves from an address the system chooses.
void socket_bind_local(int fd, in_addr bind_address) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = bind_address;
    local.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        char dotted[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &bind_address, dotted, sizeof dotted);
        putlog(LOG_ERROR | LOG_NETWORK, "failed to bind on %s for outgoing connection", dotted);
    }
}

// Waits for a connect in progress; true when it completed without error.
bool connect_wait(int fd, const char* host, int timeout) {
    using Clock = std::chrono::steady_clock;
    const bool limited = timeout >= 0;
    // The deadline is fixed once, before the loop, so interrupted polls do not extend it: with a
    // timeout of 5 and a signal after 2 seconds, the next poll gets about 3000 ms. A negative
    // timeout leaves wait_ms at -1, which means no limit.
    const auto deadline = Clock::now() + std::chrono::seconds(limited ? timeout : 0);
    for (;;) {
        int wait_ms = -1;
        if (limited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait_ms = left > 0 ? (int)left : 0;
        }
        struct pollfd pfd = {fd, POLLOUT, 0};
        int ready = p_poll(&pfd, 1, wait_ms);
        if (ready < 0 && errno == EINTR) {
            putlog(LOG_ERROR | LOG_NETWORK, "%s: %s poll[%d]: %s", "net_connect", host, ready, strerror(errno));
            continue;
        }
        // Zero means the time ran out; a negative value here is a poll error other than an
        // interruption.
        if (ready <= 0) return false;
        // A failed connect also wakes the poll, so readiness alone proves nothing; the pending
        // socket error tells success from failure.
        return net_get_error(fd, "net_connect", __LINE__) == 0;
    }
}

// The connected descriptor, or -2 with the descriptor closed.
int connect_to(int fd, const char* host, in_addr address, int port, int timeout) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr = address;
    remote.sin_port = htons((uint16_t)port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) return fd;
    // Saved at once, because the logging call may change errno.
    int e = errno;
    // EINPROGRESS is the normal answer of a non-blocking connect; other errors are final.
    if (e != EINPROGRESS) {
        putlog(LOG_ERROR | LOG_NETWORK, "%s %s:%s", "net_connect", host, strerror(e));
        close(fd);
        return NET_CONNECT_FAILED;
    }
    putlog(LOG_DEBUG | LOG_NETWORK, "%s %s:%s", "net_connect", host, strerror(e));
    if (connect_wait(fd, host, timeout)) return fd;
    putlog(LOG_ERROR | LOG_NETWORK, "%s: failed to %s", "net_connect", host);
    close(fd);
    return NET_CONNECT_FAILED;
}

// Shared body of net_get_unread and net_get_unsent. The request writes an int, so it goes through
// value before being widened into n. The message must take an int and a string, in that order, for
// the error number and its text.
int net_get_count(int fd, unsigned long& n, unsigned long request, const char* message) {
    n = 0;
    if (fd < 1) return -1;
    int value = 0;
    if (ioctl(fd, request, &value) != 0) {
        int e = errno;
        putlog(LOG_ERROR | LOG_NETWORK, message, e, strerror(e));
        return -e;
    }
    n = (unsigned long)value;
    return n != 0 ? 1 : 0;
}

// net_dns; *abandoned tells a lookup its client ended from a failed one.
HOSTENT* dns_lookup(const char* host, int watch_fd, bool* abandoned) {
    *abandoned = false;
    if (!host) return nullptr;
    const time_t now = time(nullptr);
    const std::string key = dns_key(host);
    // A literal address needs neither cache nor resolver, so it causes no hit or miss count.
    if (isip(key.c_str())) {
        in_addr address;
        if (!inet_aton(key.c_str(), &address)) return nullptr;
        return hostent_make(address);
    }
    // Without a cache (before start-up made one) every lookup asks the resolver.
    const bool cached = global && global->dnscache;
    // The guard lives only in this block, so the mutex is released before dns_resolve_ipv4 can
    // block, and before dnscache_store locks it again.
    if (cached) {
        std::lock_guard<std::mutex> guard(global->dnscache_lock);
        if (HOSTENT* hit = dnscache_lookup(key, now)) return hit;
    }
    in_addr address;
    DnsResult result = dns_resolve_ipv4(key, &address, watch_fd);
    if (result == DnsResult::ABANDONED) {
        putlog(LOG_NETWORK, "DNS: lookup of %s dropped: its client left", key.c_str());
        *abandoned = true;
        return nullptr;
    }
    // Only the performance log counts the failure here; the "DNS failures" statistic belongs to
    // net_connect, so lookups through net_dns do not raise it.
    if (result != DnsResult::FOUND) {
        if (performance_log) performance_log->set_dns_fail(1);
        putlog(LOG_ERROR, "DNS: failed: %s", key.c_str());
        return nullptr;
    }
    HOSTENT* resolved = hostent_make(address);
    if (cached) dnscache_store(key, resolved, now);
    return resolved;
}

}  // namespace

// Resolves the host, prepares the socket, connects within the limit and returns the descriptor in
// blocking mode. The timeout covers the connect alone; the lookup before it runs under its own
// deadline. Each failure is counted once as a failed connection, except a lookup abandoned by its
// client.
int net_connect(const char* host, int port, in_addr bind_address, int timeout, int watch_fd) {
    if (!host || !*host || port <= 0) {
        connect_failed_count();
        return NET_BAD_ARGUMENTS;
    }
    bool abandoned = false;
    HOSTENT* resolved = dns_lookup(host, watch_fd, &abandoned);
    if (!resolved) {
        // A lookup its client ended failed neither the name nor a connection.
        if (!abandoned) {
            stats_count("network", "DNS failures");
            connect_failed_count();
        }
        return NET_NOT_RESOLVED;
    }
    in_addr address;
    // Copying the address out and freeing the record at once spares the later exits from having to
    // release it.
    memcpy(&address, resolved->address, 4);
    hostent_free(resolved);

    int fd = s_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) {
        connect_failed_count();
        return NET_CONNECT_FAILED;
    }
    socket_tune(fd);
    socket_bind_local(fd, bind_address);
    fd = connect_to(fd, host, address, port, timeout);
    // connect_to has already closed the socket, and fd now holds the failure code, so only
    // counting is left.
    if (fd < 0) {
        connect_failed_count();
        return fd;
    }
    // Non-blocking mode served only to limit the connect; callers are promised a blocking
    // descriptor.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    putlog(LOG_DEBUG | LOG_NETWORK, "%s: successful [fd:%d] to %s:%d", "net_connect", fd, host, port);
    stats_count("network", "successful connections");
    if (performance_log) performance_log->set_new_connection(1);
    return fd;
}

// INADDR_ANY leaves the choice of local address to the system. No client is watched, as watch_fd
// keeps its default of -1.
int net_connect(const char* host, int port, int timeout) {
    in_addr any;
    any.s_addr = htonl(INADDR_ANY);
    return net_connect(host, port, any, timeout);
}

int net_connect(const char* host, int port) { return net_connect(host, port, -1); }

// The abandoned flag is discarded, so a NULL here does not tell a failed name from a client that
// left.
HOSTENT* net_dns(const char* host, int watch_fd) {
    bool abandoned;
    return dns_lookup(host, watch_fd, &abandoned);
}

// Literal addresses are skipped because dns_lookup never caches them. The key must come from
// dns_key, as on storing, or a host written in upper case would miss its entry.
void net_dns_purge(const char* host) {
    if (!host || !*host || isip(host)) return;
    putlog(LOG_NETWORK, "purged dns: %s", host);
    if (!global || !global->dnscache) return;
    const std::string key = dns_key(host);
    std::lock_guard<std::mutex> guard(global->dnscache_lock);
    hash_purge(global->dnscache, key.c_str());
}

void dnscache_clean(void*) {
    if (!global || !global->dnscache) return;
    std::lock_guard<std::mutex> guard(global->dnscache_lock);
    hash_expire(global->dnscache, DNSCACHE_LIFETIME);
}

// Call this before close. With lingering on and zero seconds, close discards unsent data and
// resets the connection instead of finishing it in the normal way.
void net_linger_off(int fd) {
    if (fd < 1) return;
    struct linger off = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    int zero = 0;
    setsockopt(fd, IPPROTO_TCP, TCP_LINGER2, &zero, sizeof zero);
}

int set_nodelay(int fd, bool on) {
    if (fd < 1) return -1;
    // TCP_NODELAY applies only to TCP, so other socket types are left alone. A failed type query
    // yields a negative number, which also ends here with 0.
    if (net_get_sock_type(fd) != SOCK_STREAM) return 0;
    int value = on ? 1 : 0;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
        int e = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "[socket TCP_NODELAY retune] %s", strerror(e));
        return -e;
    }
    return 0;
}

int net_get_sock_type(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
        int e = errno;
        if (e) putlog(LOG_ERROR | LOG_NETWORK, "getsockopt %s", strerror(e));
        return -e;
    }
    return type;
}

// Errors come back as positive error numbers, unlike the negative ones of set_nodelay.
int net_blocking(int fd, bool on) {
    if (fd < 0) return 0;
    if (net_get_sock_type(fd) != SOCK_STREAM) return 0;
    int flags = fcntl(fd, F_GETFL);
    // flags takes the result of the second fcntl as well, so the one test below catches a failure
    // of either call.
    if (flags >= 0) flags = fcntl(fd, F_SETFL, on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
    if (flags < 0) {
        int e = errno;
        putlog(LOG_ERROR, "%s %d: %s", "net_blocking", e, strerror(e));
        return e;
    }
    return 0;
}

// Reading SO_ERROR also clears it, so a second call normally reports 0; keep the returned value if
// it is needed again. When getsockopt itself fails, its errno is returned as though it had been
// the pending error.
int net_get_error(int fd, const char* where, int line) {
    if (fd < 1) putlog(LOG_ERROR | LOG_NETWORK, "%s:%d invalid fd:%d", where, line, fd);
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
    if (pending) putlog(LOG_ERROR | LOG_NETWORK, "%s:%d [%s]", where, line, strerror(pending));
    return pending;
}

int net_get_unread(int fd, unsigned long& n) {
    return net_get_count(fd, n, FIONREAD, "failed to get unread data:[%d: %s]");
}

int net_get_unsent(int fd, unsigned long& n) {
    return net_get_count(fd, n, TIOCOUTQ, "failed to get unsent data:[%d: %s]");
}

// poll reports POLLHUP, POLLERR and POLLNVAL unasked, but POLLRDHUP only when requested. POLLIN is
// absent from the mask, so waiting data alone gives false.
bool net_hung_up(short revents) { return (revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0; }

bool net_peer_left(int fd) {
    if (fd < 0) return false;
    struct pollfd pfd = {fd, POLLRDHUP, 0};
    int ready;
    do {
        // The zero timeout makes this a snapshot; only an interrupted call is repeated, since it
        // says nothing about the peer.
        ready = poll(&pfd, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && net_hung_up(pfd.revents);
}
