// The ICP server thread and its decisions: who may ask (the access rules),
// what is answered (queries only), and HIT or MISS from the cache's index.
#include "icp_server.h"
#include "access_section.h"
#include "cache.h"
#include "compat.h"
#include "fatal.h"
#include "log.h"
#include "log_throttle.h"
#include "url.h"
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace {

// A query's payload starts with the requester's address.
constexpr size_t ICP_REQUESTER_SIZE = 4;

// Request number and options are copied so that the requester can match the answer to its query.
// Version is copied as well, replacing the default of 3 that a new packet starts with. Only the
// opcode is the answer's own.
icp_packet answer_header(const icp_packet& query, uint8_t opcode) {
    icp_packet answer;
    answer.opcode = opcode;
    answer.version = query.version;
    answer.length = ICP_HEADER_SIZE;
    answer.request_number = query.request_number;
    answer.options = query.options;
    answer.option_data = query.option_data;
    answer.sender_address = query.sender_address;
    return answer;
}

// Unlike a datagram that is no query, a broken query does get a reply: a bare 20-byte header with
// the invalid opcode. The text given here goes to the log only, not to the sender.
IcpAnswer malformed(const icp_packet& query, const char* line) {
    IcpAnswer answer;
    answer.send = true;
    answer.packet = answer_header(query, ICP_OP_INVALID);
    answer.level = LOG_ERROR | LOG_ICP;
    answer.line = line;
    return answer;
}

// Lets a unique_ptr own the parsed URL, so the early return and the normal one both release it
// through url_free.
struct UrlFree {
    void operator()(URL* url) const { url_free(url); }
};

}  // namespace

IcpAnswer icp_server_answer(const icp_packet& datagram, const std::function<bool(const char* key)>& cached) {
    IcpAnswer answer;
    if (datagram.opcode != ICP_OP_QUERY) {
        // Answering anything but a query lets one forged datagram start two
        // caches answering each other's answers without end.
        answer.level = LOG_ERROR | LOG_ICP;
        answer.line = std::string("unhandled ICP opcode: ") + icp_opcode_name(datagram.opcode);
        return answer;
    }
    const std::string& payload = datagram.payload;
    // The decoder already makes the payload size equal length - 20, but this function also takes
    // packets built in other ways, so both are tested. At least one byte must follow the 4-byte
    // address, and a NUL must end the URL.
    if (datagram.length <= ICP_HEADER_SIZE + ICP_REQUESTER_SIZE || payload.size() <= ICP_REQUESTER_SIZE ||
        payload.find('\0', ICP_REQUESTER_SIZE) == std::string::npos)
        return malformed(datagram, "received ICP QUERY with no payload");
    std::unique_ptr<URL, UrlFree> url(url_parse(payload.c_str() + ICP_REQUESTER_SIZE));
    if (!url) return malformed(datagram, "received invalid URL in query");
    std::unique_ptr<char, decltype(&free)> key(url_create(url.get()), free);
    if (!key) FATAL_ASSERT_MSG("icp_thread");
    // The lookup runs once, and only for a query whose URL parsed. Its result picks both the
    // opcode and the word in the log line.
    bool hit = cached(key.get());
    answer.send = true;
    answer.packet = answer_header(datagram, hit ? ICP_OP_HIT : ICP_OP_MISS);
    // The URL goes back exactly as received, with its NUL and any bytes behind it, not in the key
    // form used for the lookup.
    answer.packet.payload = payload.substr(ICP_REQUESTER_SIZE);
    // Subtracting 4 keeps length and payload in step: a query of length 60 has 40 payload bytes,
    // the answer carries 36 of them, and 20 + 36 = 56. The earlier length test rules out a result
    // below the header's size.
    answer.packet.length = static_cast<uint16_t>(datagram.length - ICP_REQUESTER_SIZE);
    answer.level = LOG_ICP;
    answer.line = std::string(hit ? "hit: " : "miss: ") + key.get();
    return answer;
}

bool icp_access_admits(int policy, const AccessList& allow, const AccessList& deny, const Access& default_rule,
                       const std::string& address, int icp_port) {
    AccessClient client;
    client.address = address;
    client.listen_port = icp_port;
    AccessDecision decision = access_decide(policy, allow, deny, default_rule, client, nullptr, nullptr);
    // The null test comes first because a decision may carry no rule at all, and that means
    // refusal.
    return decision.rule && !decision.rule->demands_credentials();
}

// The caller owns the returned descriptor. On failure a socket that was already opened is closed
// first, so nothing is left open behind the -1.
int icp_server_socket(int port) {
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

bool sender_admitted(const std::string& address, int port) {
    if (!access_section) return false;
    // Taken as shared, so other readers of the section are not held up while the rules are
    // evaluated; it is released on return.
    std::shared_lock<Section> hold(*access_section);
    return icp_access_admits(*access_section->policy, access_section->allow_list, access_section->deny_list,
                             access_section->default_rule, address, port);
}

// With no cache section each query is answered as a miss, because the null test short-circuits
// before the lookup.
bool cache_holds(const char* key) { return cache_section && cache_section->exists(key); }

}  // namespace

void icp_server_datagram(int socket, int port) {
    sockaddr_in sender{};
    icp_packet datagram;
    if (icp_packet_receive(socket, &sender, &datagram) < 0) return;
    std::string from = icp_address_text(sender);
    if (!sender_admitted(from, port)) {
        // Refusals go through the repeat-limited log, as a refused host could otherwise add a line
        // for every datagram it sends. It gets no answer of any kind.
        log_repeated("icp_refused", LOG_REPEAT_INTERVAL, LOG_WARNING | LOG_SECURITY | LOG_ICP,
                     "[IP:%s] access policy has refused an ICP datagram on port %d", from.c_str(), port);
        return;
    }
    IcpAnswer answer = icp_server_answer(datagram, cache_holds);
    putlog(answer.level, "%s", answer.line.c_str());
    // The reply goes to the address the datagram came from, not to the sender address written in
    // its header. The result of sending is ignored, so a failed send does not stop the server.
    if (answer.send) icp_packet_send(socket, sender, answer.packet);
}

void* icp_thread(void*) {
    // The port is read once, before the socket is bound; a later change of the setting does not
    // move the running loop. Zero, or no cache section, ends the thread before any socket is
    // opened.
    int port = cache_section ? cache_section->icpport_get() : 0;
    if (port == 0) return nullptr;
    int fd = icp_server_socket(port);
    if (fd < 0) return nullptr;
    putlog(LOG_ICP, "network: listening on port *:%d", port);
    for (;;) {
        pollfd wait = {fd, POLLIN, 0};
        int ready = poll(&wait, 1, -1);
        // One datagram is taken per wake-up. If more are queued, the next poll returns at once, so
        // none has to wait for a new arrival.
        if (ready > 0) icp_server_datagram(fd, port);
    }
    return nullptr;
}
