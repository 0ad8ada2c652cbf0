// The ICP server's decisions: the answer to one datagram and whether the
// access rules admit its sender.
#include "icp_answer.h"
#include "fatal.h"
#include "log.h"
#include "url.h"
#include <cstdlib>
#include <memory>

namespace {

// A query's payload starts with the requester's address.
constexpr size_t ICP_REQUESTER_SIZE = 4;

// The version comes from the query, so a version 2 query gets a version 2 answer. The payload
// stays empty and the length covers the bare header; a caller that adds a payload must also set
// the length, because the encoder writes it as it stands.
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

IcpAnswer malformed(const icp_packet& query, const char* line) {
    IcpAnswer answer;
    answer.send = true;
    answer.packet = answer_header(query, ICP_OP_INVALID);
    answer.level = LOG_ERROR | LOG_ICP;
    answer.line = line;
    return answer;
}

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
    // A length of 24 or less leaves no room for a URL after the 20-byte header and the 4-byte
    // address. The search for the NUL starts behind the address, whose own bytes may be zero and
    // would otherwise pass for the end of the URL.
    if (datagram.length <= ICP_HEADER_SIZE + ICP_REQUESTER_SIZE || payload.size() <= ICP_REQUESTER_SIZE ||
        payload.find('\0', ICP_REQUESTER_SIZE) == std::string::npos)
        return malformed(datagram, "received ICP QUERY with no payload");
    std::unique_ptr<URL, UrlFree> url(url_parse(payload.c_str() + ICP_REQUESTER_SIZE));
    if (!url) return malformed(datagram, "received invalid URL in query");
    // The lookup key is rebuilt from the parsed URL instead of using the sender's spelling. The
    // deleter is free, so the string is released on each return.
    std::unique_ptr<char, decltype(&free)> key(url_create(url.get()), free);
    if (!key) FATAL_ASSERT_MSG("icp_thread");
    bool hit = cached(key.get());
    answer.send = true;
    answer.packet = answer_header(datagram, hit ? ICP_OP_HIT : ICP_OP_MISS);
    answer.packet.payload = payload.substr(ICP_REQUESTER_SIZE);
    // The answer repeats the URL and its NUL but not the requester's address, hence 4 bytes less:
    // a 30-character URL arrives with length 20 + 4 + 31 = 55 and leaves with 51.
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
    // When no rule decides, the sender is refused. A rule that would admit it only with
    // credentials counts as a refusal too.
    return decision.rule && !decision.rule->demands_credentials();
}
