// The ICP query exchange of a request: every ICP peer among the candidates
// is asked whether it holds the URL, the replies are awaited up to the ICP
// timeout, and each peer is ranked by its answer; a silent one is marked dead.
#include "forward.h"
#include "cache.h"
#include "compat.h"
#include "connection.h"
#include "header.h"
#include "icp_packet.h"
#include "icp_rank.h"
#include "log.h"
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char* text_or_empty(const char* text) { return text ? text : ""; }

// The exchange's one UDP socket, made at the first query and closed with it.
class IcpClientSocket {
public:
    ~IcpClientSocket() {
        if (fd_ >= 0) close(fd_);
    }
    // The socket, made and bound to any local address and port on first
    // use; -1 when that fails (the next query tries again).
    int get() {
        if (fd_ >= 0) return fd_;
        int fd = s_socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return -1;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            return -1;
        }
        fd_ = fd;
        return fd_;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Request numbers are the only thing tying a reply to its query besides the
// sender, so they are drawn from a generator no peer can predict.
uint32_t icp_request_number() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<uint32_t>(generator());
}

// Milliseconds to wait for replies. The cache section exists from start-up
// on; without it nobody is waited for.
int icp_timeout_ms() { return cache_section ? cache_section->icptimeout_get() : 0; }

std::string request_query_url(const CONNECTION_T* connection) {
    const HEADER* h = connection->header;
    if (!h) return "";
    return icp_query_url(h->scheme, h->host, static_cast<int>(h->port), h->path, h->full_url);
}

// Waits for the replies of the queries sent, each matched to its query by
// number and sender, until all came or the timeout is spent.
void icp_replies_collect(CONNECTION_T* connection, int fd, std::vector<proxy_candidate>& candidates,
                         std::vector<IcpAsked>& asked, int outstanding) {
    const char* client = text_or_empty(connection->client_ip);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(icp_timeout_ms());
    while (outstanding > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd wait = {fd, POLLIN, 0};
        int ready = poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        sockaddr_in sender{};
        icp_packet reply;
        if (icp_packet_receive(fd, &sender, &reply) < 0) {
            putlog(LOG_ERROR | LOG_ICP, "[IP:%s] failed to receive ICP packet", client);
            continue;
        }
        std::string from = icp_address_text(sender);
        int from_port = ntohs(sender.sin_port);
        putlog(LOG_ICP, "[IP:%s] response opcode from %s:%d: %s", client, from.c_str(), from_port,
               icp_opcode_name(reply.opcode));
        IcpMatch match = icp_reply_match(asked, reply.request_number, sender.sin_addr.s_addr, sender.sin_port);
        if (match.kind == IcpMatchKind::UNKNOWN_NUMBER) {
            putlog(LOG_ERROR | LOG_ICP, "[IP:%s] received unknown ICP response number", client);
            continue;
        }
        proxy_candidate& candidate = candidates[match.index];
        if (match.kind == IcpMatchKind::WRONG_SENDER) {
            putlog(LOG_ERROR | LOG_SECURITY | LOG_ICP,
                   "[IP:%s] ICP response from %s:%d carries the number of the query to %s:%d, ignored", client,
                   from.c_str(), from_port, candidate.forward->host.c_str(), candidate.forward->icp_port);
            continue;
        }
        std::string header = icp_packet_encode(reply).substr(0, FORWARD_ICP_HEADER);
        memcpy(candidate.reply, header.data(), FORWARD_ICP_HEADER);
        asked[match.index].waiting = false;
        outstanding--;
    }
}

}  // namespace

void ForwardSection::peer_select_icp(CONNECTION_T* connection, std::vector<proxy_candidate>& candidates) {
    const char* client = text_or_empty(connection->client_ip);
    icp_packet query =
        icp_query_build(0, connection->interface_ip, connection->client_ip, request_query_url(connection));
    IcpClientSocket udp;
    std::vector<IcpAsked> asked(candidates.size());
    int outstanding = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
        proxy_candidate& candidate = candidates[i];
        Forward* rule = candidate.forward;
        if (rule->icp != FORWARD_ICP_PARENT && rule->icp != FORWARD_ICP_SIBLING) continue;
        IcpPeerTurn turn = icp_peer_turn(get_status(rule), time(nullptr));
        if (turn == IcpPeerTurn::SKIP) continue;
        if (turn == IcpPeerTurn::REVIVE) set_status(rule, 0);
        candidate.reply[0] = FORWARD_ICP_NO_REPLY;
        int fd = udp.get();
        if (fd < 0) continue;
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<uint16_t>(rule->icp_port));
        if (inet_pton(AF_INET, rule->host.c_str(), &peer.sin_addr) != 1) {
            putlog(LOG_ERROR | LOG_FORWARD, "[IP:%s] ICP peer %s is not a dotted IPv4 address", client,
                   rule->host.c_str());
            continue;
        }
        candidate.request_number = icp_request_number();
        query.request_number = candidate.request_number;
        // A query that did not leave is not waited for; the peer still
        // counts as silent below.
        if (icp_packet_send(fd, peer, query) < 0) continue;
        asked[i] = {true, candidate.request_number, peer.sin_addr.s_addr, peer.sin_port};
        outstanding++;
    }
    if (outstanding > 0) icp_replies_collect(connection, udp.fd(), candidates, asked, outstanding);
    for (proxy_candidate& candidate : candidates) {
        Forward* rule = candidate.forward;
        if (rule->icp != FORWARD_ICP_PARENT && rule->icp != FORWARD_ICP_SIBLING) continue;
        if (candidate.reply[0] == FORWARD_ICP_NO_REPLY) {
            putlog(LOG_ERROR | LOG_FORWARD, "[IP:%s] no ICP response received from %s", client, rule->host.c_str());
            set_status(rule, 1);
            continue;
        }
        candidate.priority = icp_priority(rule->icp, candidate.reply[0]);
    }
}
