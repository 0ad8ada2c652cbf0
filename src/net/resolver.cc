// Lookups through c-ares on a channel of their own, driven by this thread's
// poll until the answer, the deadline or the watched client's hang-up. A
// channel per lookup reads the resolver files afresh, as the system
// resolver does when they change, and shares no state between threads.
#include "resolver.h"
#include "net_connect.h"
#include <algorithm>
#include <ares.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>

namespace {

using Clock = std::chrono::steady_clock;

using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, decltype(&ares_destroy)>;

// What the callbacks leave for the loop that waits on them.
struct Pending {
    bool done = false;
    int status = ARES_ETIMEOUT;
    in_addr address{};
    std::vector<unsigned char>* answer = nullptr;
};

void library_init() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// The per-try timeout and the tries as the system resolver reads them from
// resolv.conf and RES_OPTIONS ("timeout:", "attempts:"), which this c-ares
// does not read itself; the system's defaults when the file cannot be read.
void system_tries(int* timeout_ms, int* tries) {
    struct __res_state state;
    memset(&state, 0, sizeof state);
    *timeout_ms = DNS_TRY_DEFAULT_MS;
    *tries = 2;
    if (res_ninit(&state) != 0) return;
    if (state.retrans > 0) *timeout_ms = state.retrans * 1000;
    if (state.retry > 0) *tries = state.retry;
    res_nclose(&state);
}

int servers_count(ares_channel channel) {
    ares_addr_node* servers = nullptr;
    if (ares_get_servers(channel, &servers) != ARES_SUCCESS) return 1;
    int count = 0;
    for (const ares_addr_node* node = servers; node; node = node->next) count++;
    ares_free_data(servers);
    return count;
}

// A channel with the resolver files' settings, and the deadline they give
// a lookup; an empty channel when it cannot be made.
Channel channel_open(Clock::time_point* deadline) {
    library_init();
    ares_options options{};
    system_tries(&options.timeout, &options.tries);
    ares_channel made = nullptr;
    if (ares_init_options(&made, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS) {
        if (made) ares_destroy(made);
        return Channel(nullptr, ares_destroy);
    }
    Channel channel(made, ares_destroy);
    int budget = dns_lookup_budget_ms(options.timeout, options.tries, servers_count(channel.get()));
    *deadline = Clock::now() + std::chrono::milliseconds(budget);
    return channel;
}

void address_taken(void* arg, int status, int, ares_addrinfo* found) {
    auto* pending = static_cast<Pending*>(arg);
    pending->done = true;
    pending->status = status;
    if (status != ARES_SUCCESS || !found) {
        if (found) ares_freeaddrinfo(found);
        return;
    }
    pending->status = ARES_ENODATA;
    for (const ares_addrinfo_node* node = found->nodes; node; node = node->ai_next) {
        if (node->ai_family != AF_INET || !node->ai_addr) continue;
        pending->address = reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr;
        pending->status = ARES_SUCCESS;
        break;
    }
    ares_freeaddrinfo(found);
}

void answer_taken(void* arg, int status, int, unsigned char* bytes, int length) {
    auto* pending = static_cast<Pending*>(arg);
    pending->done = true;
    pending->status = status;
    if (status == ARES_SUCCESS && bytes && length > 0) pending->answer->assign(bytes, bytes + length);
}

int milliseconds_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Runs the channel's exchanges until the callback has been called, the
// deadline has passed or the watched descriptor's peer has gone.
DnsResult channel_drive(ares_channel channel, Pending& pending, Clock::time_point deadline, int watch_fd) {
    while (!pending.done) {
        int left = milliseconds_until(deadline);
        if (left == 0) return DnsResult::FAILED;
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        pollfd watched[ARES_GETSOCK_MAXNUM + 1];
        int count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
            if (events) watched[count++] = pollfd{sockets[i], events, 0};
        }
        const int resolver_count = count;
        if (watch_fd >= 0) watched[count++] = pollfd{watch_fd, POLLRDHUP, 0};
        // c-ares names its next retry; the deadline comes first.
        timeval most{left / 1000, (left % 1000) * 1000};
        timeval next{};
        const timeval* wait = ares_timeout(channel, &most, &next);
        int wait_ms = wait ? int(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000) : left;
        int ready = poll(watched, nfds_t(count), std::min(wait_ms, left));
        if (ready < 0 && errno != EINTR) return DnsResult::FAILED;
        if (watch_fd >= 0 && ready > 0 && net_hung_up(watched[resolver_count].revents)) return DnsResult::ABANDONED;
        bool any = false;
        for (int i = 0; ready > 0 && i < resolver_count; i++) {
            short seen = watched[i].revents;
            if (!seen) continue;
            any = true;
            ares_socket_t readable = (seen & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) ? watched[i].fd : ARES_SOCKET_BAD;
            ares_socket_t writable = (seen & POLLOUT) ? watched[i].fd : ARES_SOCKET_BAD;
            ares_process_fd(channel, readable, writable);
        }
        // Nothing to read: the retries and time-outs that are due.
        if (!any) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    return dns_result_of(pending.status);
}

}  // namespace

int dns_lookup_budget_ms(int try_timeout_ms, int tries, int servers) {
    long long budget = try_timeout_ms > 0 ? try_timeout_ms : DNS_TRY_DEFAULT_MS;
    // Cut after each product, so that none overflows.
    for (int factor : {tries, servers}) {
        budget = std::min<long long>(budget, DNS_LOOKUP_MAX_MS) * std::max(factor, 1);
        if (budget >= DNS_LOOKUP_MAX_MS) return DNS_LOOKUP_MAX_MS;
    }
    return int(budget);
}

DnsResult dns_result_of(int ares_status) {
    switch (ares_status) {
    case ARES_SUCCESS: return DnsResult::FOUND;
    // The name is not there, has nothing of the type asked, or cannot be one.
    case ARES_ENODATA:
    case ARES_ENOTFOUND:
    case ARES_EBADNAME: return DnsResult::NOT_FOUND;
    default: return DnsResult::FAILED;
    }
}

DnsResult dns_resolve_ipv4(const std::string& name, in_addr* address, int watch_fd) {
    Clock::time_point deadline;
    Channel channel = channel_open(&deadline);
    if (!channel) return DnsResult::FAILED;
    Pending pending;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_INET;
    ares_getaddrinfo(channel.get(), name.c_str(), nullptr, &hints, address_taken, &pending);
    DnsResult result = channel_drive(channel.get(), pending, deadline, watch_fd);
    // Destroying the channel ends what is still under way; the callback then
    // runs with the lookup already decided.
    channel.reset();
    if (result == DnsResult::FOUND) *address = pending.address;
    return result;
}

DnsResult dns_query(const std::string& name, int type, std::vector<unsigned char>* answer, int watch_fd) {
    Clock::time_point deadline;
    Channel channel = channel_open(&deadline);
    if (!channel) return DnsResult::FAILED;
    std::vector<unsigned char> bytes;
    Pending pending;
    pending.answer = &bytes;
    ares_query(channel.get(), name.c_str(), 1 /* class IN */, type, answer_taken, &pending);
    DnsResult result = channel_drive(channel.get(), pending, deadline, watch_fd);
    channel.reset();
    if (result == DnsResult::FOUND) *answer = std::move(bytes);
    return result;
}
