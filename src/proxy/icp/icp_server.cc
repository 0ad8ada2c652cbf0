// The ICP server thread: its socket, and each datagram read, tested
// against the access rules and answered from the cache's index.
#include "icp_server.h"
#include "access_section.h"
#include "cache.h"
#include "compat.h"
#include "log.h"
#include "log_throttle.h"
#include <arpa/inet.h>
#include <poll.h>
#include <shared_mutex>
#include <sys/socket.h>
#include <unistd.h>

int icp_server_socket(int port) {
    // A port outside 1 to 65535 opens no socket and leaves -1, which takes the same logged failure
    // path as a failed bind. The range test also keeps the 16-bit cast below from binding a
    // wrapped number, such as 65537 becoming port 1.
    int fd = port > 0 && port <= 65535 ? s_socket(AF_INET, SOCK_DGRAM, 0) : -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        if (fd >= 0) close(fd);
        putlog(LOG_ERROR | LOG_ICP, "failed to start ICP thread");
        return -1;
    }
    return fd;
}

namespace {

// Without an access section nobody is admitted. The shared lock is held until the decision is
// made, because the rule lists are passed by reference and must not change under it.
bool sender_admitted(const std::string& address, int port) {
    if (!access_section) return false;
    std::shared_lock<Section> hold(*access_section);
    return icp_access_admits(*access_section->policy, access_section->allow_list, access_section->deny_list,
                             access_section->default_rule, address, port);
}

bool cache_holds(const char* key) { return cache_section && cache_section->exists(key); }

}  // namespace

void icp_server_datagram(int socket, int port) {
    sockaddr_in sender{};
    icp_packet datagram;
    // An unreadable datagram is dropped before the access test, without an answer.
    if (icp_packet_receive(socket, &sender, &datagram) < 0) return;
    std::string from = icp_address_text(sender);
    if (!sender_admitted(from, port)) {
        log_repeated("icp_refused", LOG_REPEAT_INTERVAL, LOG_WARNING | LOG_SECURITY | LOG_ICP,
                     "[IP:%s] access policy has refused an ICP datagram on port %d", from.c_str(), port);
        return;
    }
    IcpAnswer answer = icp_server_answer(datagram, cache_holds);
    // The line can contain a URL taken from the datagram, so it is passed as an argument: used as
    // the format, a % in it would be read as a conversion.
    putlog(answer.level, "%s", answer.line.c_str());
    if (answer.send) icp_packet_send(socket, sender, answer.packet);
}

void* icp_thread(void*) {
    int port = cache_section ? cache_section->icpport_get() : 0;
    if (port == 0) return nullptr;
    int fd = icp_server_socket(port);
    if (fd < 0) return nullptr;
    putlog(LOG_ICP, "network: listening on port *:%d", port);
    for (;;) {
        // The waiting happens here, without a timeout, since the read itself does not block. An
        // interrupted poll returns -1 and the loop waits again.
        pollfd wait = {fd, POLLIN, 0};
        int ready = poll(&wait, 1, -1);
        if (ready > 0) icp_server_datagram(fd, port);
    }
    return nullptr;
}
