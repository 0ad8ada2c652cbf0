// Listeners and the accept of client connections, and the "network" section
// that names the listen addresses and the outgoing interface rules.
#include "network.h"
#include "client_admission.h"
#include "compat.h"
#include "connection.h"
#include "log.h"
#include "log_throttle.h"
#include "mem.h"
#include "profile_find.h"
#include "settings.h"
#include "socket.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/tcp.h>
#include <shared_mutex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

SOCKLIST_T socklist[SOCKLIST_SLOTS];
NetworkSection* network_section = nullptr;

namespace {

std::mutex socklist_lock;  // guards socklist

const char* const SOMAXCONN_PATH = "/proc/sys/net/core/somaxconn";
const int BACKLOG_FALLBACK = 25;
const int DESCRIPTOR_SHORTAGE_PAUSE_MS = 100;

const FieldSpec listen_fields[] = {
    {NetworkSection::LISTEN_ENABLED, "enabled", FIELD_INT},
    {NetworkSection::LISTEN_COMMENT, "comment", FIELD_STRING},
    {NetworkSection::LISTEN_PORT, "port", FIELD_INT, FIELD_PORT_OR_MINUS_ONE},
    {NetworkSection::LISTEN_ADDRESS, "address", FIELD_STRING},
};

const FieldSpec interface_fields[] = {
    {NetworkSection::INTERFACE_ENABLED, "enabled", FIELD_INT},
    {NetworkSection::INTERFACE_COMMENT, "comment", FIELD_STRING},
    {NetworkSection::INTERFACE_LDAP_PROFILES, "ldapprofiles", FIELD_STRING_LIST},
    {NetworkSection::INTERFACE_PROFILES, "profiles", FIELD_STRING_LIST},
    {NetworkSection::INTERFACE_ADDRESS, "address", FIELD_STRING},
};

const char* const LISTEN_ELEMENT = "listen";
const char* const INTERFACE_ELEMENT = "interface";

const char* shown_address(const char* address) { return address && address[0] ? address : "0.0.0.0"; }

int option_get(int fd, int level, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    getsockopt(fd, level, name, &value, &length);
    return value;
}

void option_set(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

void blocksize_raise(int granted) {
    if ((unsigned)granted > (unsigned)BLOCKSIZE) BLOCKSIZE = granted;
}

// The system doubles what it is given, so half the wanted size is asked for.
void buffer_request(int fd, int name, int wanted, const char* format) {
    int half = wanted / 2;
    option_set(fd, SOL_SOCKET, name, half);
    int granted = option_get(fd, SOL_SOCKET, name);
    putlog(LOG_NETWORK, format, half * 2, granted);
    blocksize_raise(granted);
}

// BLOCKSIZE follows the buffer sizes the system grants, so one read can take
// what one socket buffer holds.
void buffers_tune(int fd) {
    int rcv = option_get(fd, SOL_SOCKET, SO_RCVBUF);
    putlog(LOG_NETWORK, "System Default TCP Buffer size for client->quorvanel->website %d bytes", rcv);
    if (rcv != 0) BLOCKSIZE = rcv;
    int snd = option_get(fd, SOL_SOCKET, SO_SNDBUF);
    putlog(LOG_NETWORK, "System Default TCP Buffer size for client<-quorvanel<-website %d bytes ", snd);
    blocksize_raise(snd);
    if (RCV_BUF > 0)
        buffer_request(fd, SO_RCVBUF, RCV_BUF, "TCP RCV Buffer size Requested[%d bytes ], Allowed[%d bytes ]");
    if (SND_BUF > 0)
        buffer_request(fd, SO_SNDBUF, SND_BUF, "TCP SEND Buffer size Requested[%d bytes ], Allowed[%d bytes ]");
    putlog(LOG_NETWORK, "Memory allocation: per socket R/W: %d bytes", BLOCKSIZE);
}

void keepalive_change(int fd, int name, int wanted, const char* format) {
    if (wanted <= 0) return;
    option_set(fd, IPPROTO_TCP, name, wanted);
    putlog(LOG_NETWORK, format, option_get(fd, IPPROTO_TCP, name));
}

void keepalive_tune(int fd) {
    putlog(LOG_NETWORK, "System Default TCP_KEEPIDLE %d seconds", option_get(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    putlog(LOG_NETWORK, "System Default TCP_KEEPINTVL %d seconds", option_get(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    putlog(LOG_NETWORK, "System Default TCP_KEEPCNT %d probes", option_get(fd, IPPROTO_TCP, TCP_KEEPCNT));
    keepalive_change(fd, TCP_KEEPIDLE, TCP_KEEPIDLE_TIME, "Changed TCP_KEEPIDLE to %d seconds");
    keepalive_change(fd, TCP_KEEPINTVL, TCP_KEEPINTVL_TIME, "Changed TCP_KEEPINTVL to %d seconds");
    keepalive_change(fd, TCP_KEEPCNT, TCP_KEEPCNT_COUNTS, "Changed TCP_KEEPCNT to %d probes");
}

// An address that does not parse is refused rather than widened to every
// interface: a typing slip must not expose the proxy on all networks. A port
// beyond 16 bits is refused too, rather than cut to some other port.
bool listen_address_make(const char* address, int port, sockaddr_in* out) {
    if (port < 0 || port > 65535) return false;
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons((uint16_t)port);
    out->sin_addr.s_addr = htonl(INADDR_ANY);
    if (!address || !address[0]) return true;
    return inet_pton(AF_INET, address, &out->sin_addr) == 1;
}

// The descriptor, bound and listening, or -1 (closed again).
int listener_open(int port, const char* address, int backlog) {
    int fd = s_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) return -1;
    // Accepted connections inherit these options.
    option_set(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    option_set(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    option_set(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    buffers_tune(fd);
    keepalive_tune(fd);
    fcntl(fd, F_SETFL, 0);
    sockaddr_in bound;
    if (!listen_address_make(address, port, &bound) || bind(fd, (sockaddr*)&bound, sizeof bound) != 0 ||
        listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int slot_free_find() {
    for (int slot = 0; slot < SOCKLIST_SLOTS; slot++)
        if (socklist[slot].state == SOCKLIST_FREE) return slot;
    return -1;
}

// Text form of an IPv4 address; false when it gives nothing.
bool address_render(const sockaddr_in& address, char (&text)[INET_ADDRSTRLEN]) {
    return inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) != nullptr && text[0];
}

CONNECTION_T* client_make(int fd, int port, const char* client_ip, const char* interface_ip) {
    CONNECTION_T* connection = connection_new();
    connection->client = new Socket(fd);
    connection->listen_port = port;
    connection->client_ip = xstrdup(client_ip);
    connection->interface_ip = xstrdup(interface_ip);
    connection->log_entry.client = client_ip;
    return connection;
}

// Out of descriptors the client stays queued and the listener stays ready:
// free pooled descriptors and pause briefly, so that the accept loop does
// not spin and flood the log until descriptors are free again.
void descriptor_shortage() {
    fd_failure();
    poll(nullptr, 0, DESCRIPTOR_SHORTAGE_PAUSE_MS);
}

// One accepted client from a ready listener, or NULL after logging why not.
// A client whose addresses cannot be had is not served: its descriptor is
// closed at once. So is one the descriptor limit leaves no room for.
CONNECTION_T* client_accept(int listen_fd, int port) {
    sockaddr_in peer;
    socklen_t length = sizeof peer;
    int fd = s_accept(listen_fd, (sockaddr*)&peer, &length);
    if (fd < 0) {
        int e = errno;
        if (e != ENOTSOCK) {
            std::string key = "net_accept:" + std::to_string(e);
            log_repeated(key.c_str(), LOG_REPEAT_INTERVAL, LOG_ERROR | LOG_NETWORK,
                         "[system: accept:%d:%s], in %s, failed to accept a new connection", e, wsa_strerror(e),
                         "net_accept");
        }
        if (e == EMFILE || e == ENFILE) descriptor_shortage();
        return nullptr;
    }
    char client_ip[INET_ADDRSTRLEN] = "";
    if (!address_render(peer, client_ip)) {
        putlog(LOG_ERROR | LOG_NETWORK, "client ip identification failed");
        close(fd);
        return nullptr;
    }
    sockaddr_in local;
    length = sizeof local;
    if (getsockname(fd, (sockaddr*)&local, &length) != 0) {
        int e = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "[system: getsockname:%d:%s], in %s, problem in accepting a new connection",
               e, wsa_strerror(e), "net_accept");
        close(fd);
        return nullptr;
    }
    char interface_ip[INET_ADDRSTRLEN] = "";
    if (!address_render(local, interface_ip)) {
        putlog(LOG_ERROR | LOG_NETWORK, "interface ip identification failed");
        close(fd);
        return nullptr;
    }
    // Admitted, a client beyond the limit would take the descriptors its own
    // and the other clients' server connections need: it is answered at once.
    unsigned long limit = descriptor_limit();
    if (!client_admission_take(limit) && !client_admission_take_after_lingering(limit)) {
        client_refuse(fd, client_ip, limit);
        return nullptr;
    }
    CONNECTION_T* connection = client_make(fd, port, client_ip, interface_ip);
    connection->admitted = true;
    return connection;
}

// A listener polled before the table changed: accept only while the slot
// still holds the same descriptor, which may since have been closed and
// reused for something else.
bool slot_still_listening(int slot, int fd) {
    std::lock_guard<std::mutex> guard(socklist_lock);
    return socklist[slot].state == SOCKLIST_LISTENING && socklist[slot].fd == fd;
}

}  // namespace

int net_listen_backlog(const char* path) {
    int backlog = BACKLOG_FALLBACK;
    if (FILE* file = fopen(path, "r")) {
        unsigned value = 0;
        if (fscanf(file, "%u", &value) == 1) {
            backlog = value > (unsigned)INT32_MAX ? INT32_MAX : (int)value;
            putlog(LOG_NETWORK, "default system somaxconn: %d", backlog);
        } else {
            putlog(LOG_ERROR, "default system somaxconn: %d", backlog);
        }
        fclose(file);
    }
    if (backlog > MAXTHREADS) backlog = MAXTHREADS;
    putlog(LOG_NETWORK, "listen queue: %d", backlog);
    return backlog;
}

std::vector<std::pair<std::string, int>> net_listen_endpoints() {
    std::vector<std::pair<std::string, int>> endpoints;
    std::lock_guard<std::mutex> guard(socklist_lock);
    for (const SOCKLIST_T& slot : socklist)
        if (slot.state == SOCKLIST_LISTENING) endpoints.emplace_back(slot.address ? slot.address : "", slot.port);
    return endpoints;
}

int net_init() {
    std::lock_guard<std::mutex> guard(socklist_lock);
    for (SOCKLIST_T& slot : socklist) slot = SOCKLIST_T{SOCKLIST_FREE, -1, 0, nullptr};
    return 0;
}

int net_listen(int port, const char* address) {
    int backlog = net_listen_backlog(SOMAXCONN_PATH);
    int slot;
    {
        std::lock_guard<std::mutex> guard(socklist_lock);
        slot = slot_free_find();
    }
    // Only the main thread opens listeners, so the free slot stays free while
    // the socket is made without the lock.
    int fd = slot < 0 ? -1 : listener_open(port, address, backlog);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "failed to bind to %s:%d", shown_address(address), port);
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(socklist_lock);
        socklist[slot] = SOCKLIST_T{SOCKLIST_LISTENING, fd, port, address ? xstrdup(address) : nullptr};
    }
    putlog(LOG_NETWORK, "listening on %s:%d", shown_address(address), port);
    return slot;
}

void net_listen_closeall() {
    std::lock_guard<std::mutex> guard(socklist_lock);
    for (SOCKLIST_T& slot : socklist) {
        if (slot.state != SOCKLIST_LISTENING) continue;
        // The accept loop's poll holds the socket open past close(), and it
        // would go on completing handshakes; shutdown stops the listening
        // now and wakes the poll.
        shutdown(slot.fd, SHUT_RDWR);
        close(slot.fd);
        free(slot.address);
        slot = SOCKLIST_T{SOCKLIST_FREE, -1, 0, nullptr};
    }
}

CONNECTION_T* net_accept(int timeout) {
    pollfd polled[SOCKLIST_SLOTS];
    int ports[SOCKLIST_SLOTS];
    nfds_t count = 0;
    {
        std::lock_guard<std::mutex> guard(socklist_lock);
        for (; count < SOCKLIST_SLOTS && socklist[count].state == SOCKLIST_LISTENING; count++) {
            polled[count] = pollfd{socklist[count].fd, POLLIN, 0};
            ports[count] = socklist[count].port;
        }
    }
    if (p_poll(polled, count, timeout == -1 ? -1 : timeout * 1000) <= 0) return nullptr;
    for (nfds_t slot = 0; slot < count; slot++) {
        if (!(polled[slot].revents & POLLIN)) continue;
        if (!slot_still_listening((int)slot, polled[slot].fd)) continue;
        if (CONNECTION_T* connection = client_accept(polled[slot].fd, ports[slot])) return connection;
    }
    return nullptr;
}

NetworkSection::NetworkSection() : Section("network", 0) {
    layout_check(LISTEN_ELEMENT, listen_fields);
    layout_check(INTERFACE_ELEMENT, interface_fields);
}

NetworkSection::~NetworkSection() = default;

void NetworkSection::update() {
    listens.clear();
    interfaces.clear();
    for (const Item& item : subsection_get(LISTEN_ELEMENT)->items) {
        const FieldVector& f = item.fields;
        listens.push_back(Listen{f[LISTEN_ENABLED].int_value, f[LISTEN_COMMENT].text, f[LISTEN_PORT].int_value,
                                 f[LISTEN_ADDRESS].text});
    }
    for (const Item& item : subsection_get(INTERFACE_ELEMENT)->items) {
        const FieldVector& f = item.fields;
        interfaces.push_back(Interface{f[INTERFACE_ENABLED].int_value, f[INTERFACE_COMMENT].text,
                                       f[INTERFACE_LDAP_PROFILES].string_list, f[INTERFACE_PROFILES].string_list,
                                       f[INTERFACE_ADDRESS].text});
    }
}

void NetworkSection::check() {
    std::shared_lock<Section> guard(*this);
    for (const Listen& listen : listens)
        if (listen.enabled == 1 && listen.port != -1) net_listen(listen.port, listen.address.c_str());
}

in_addr NetworkSection::interface_select(CONNECTION_T* connection) {
    in_addr address;
    address.s_addr = htonl(INADDR_ANY);
    static const StringList none;
    const StringList& ldap_held = connection ? connection->ldap_profiles : none;
    const StringList& held = connection ? connection->profiles : none;
    std::shared_lock<Section> guard(*this);
    for (const Interface& rule : interfaces) {
        if (!rule.enabled || !profile_find(ldap_held, rule.ldap_profiles) || !profile_find(held, rule.profiles))
            continue;
        putlog(LOG_NETWORK, "binding outgoing connection to %s", rule.address.c_str());
        if (inet_pton(AF_INET, rule.address.c_str(), &address) != 1) address.s_addr = htonl(INADDR_ANY);
        break;
    }
    return address;
}
