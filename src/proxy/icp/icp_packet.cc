// ICP messages: encoding and decoding in network byte order, the query a
// request sends, and the two socket calls that send and read one datagram.
#include "icp_packet.h"
#include "log.h"
#include "url.h"
#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>
#include <vector>

namespace {

// Shifting instead of copying memory makes the wire order independent of the host's: 0x1234 is
// appended as 0x12, then 0x34.
void put16(std::string& out, uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xff);
}

void put32(std::string& out, uint32_t value) {
    put16(out, static_cast<uint16_t>(value >> 16));
    put16(out, static_cast<uint16_t>(value & 0xffff));
}

// The bytes must be unsigned: with a signed char, a low byte of 0x80 or more would be
// sign-extended and overwrite the high byte. No bounds are checked here; the caller has to know
// that two bytes are there.
uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The high half is widened before the shift, since a 16-bit value promotes to int and 0x8000 or
// more shifted by 16 would not fit a signed one.
uint32_t get32(const unsigned char* p) { return (static_cast<uint32_t>(get16(p)) << 16) | get16(p + 2); }

// A dotted address as a host-order number; 0 when it does not read.
uint32_t dotted_to_host(const char* text) {
    in_addr address{};
    if (!text || inet_pton(AF_INET, text, &address) != 1) return 0;
    return ntohl(address.s_addr);
}

const char* text_or_empty(const char* text) { return text ? text : ""; }

}  // namespace

// Takes an int, so any opcode byte from the network can be named for a log line, including values
// outside the enum.
const char* icp_opcode_name(int opcode) {
    switch (opcode) {
    case ICP_OP_INVALID: return "ICP_OP_INVALID";
    case ICP_OP_QUERY: return "ICP_OP_QUERY";
    case ICP_OP_HIT: return "ICP_OP_HIT";
    case ICP_OP_MISS: return "ICP_OP_MISS";
    case ICP_OP_ERR: return "ICP_OP_ERR";
    case ICP_OP_SECHO: return "ICP_OP_SECHO";
    case ICP_OP_DECHO: return "ICP_OP_DECHO";
    case ICP_OP_MISS_NOFETCH: return "ICP_OP_MISS_NOFETCH";
    case ICP_OP_DENIED: return "ICP_OP_DENIED";
    case ICP_OP_HIT_OBJ: return "ICP_OP_HIT_OBJ";
    default: return "ICP_OP_UNKNOWN";
    }
}

// The order of the appends is the wire layout: opcode at offset 0, version at 1, length at 2, then
// four 32-bit fields at 4, 8, 12 and 16. The decoder reads these same offsets, so both must change
// together.
std::string icp_packet_encode(const icp_packet& packet) {
    std::string out;
    out.reserve(ICP_HEADER_SIZE + packet.payload.size());
    out += static_cast<char>(packet.opcode);
    out += static_cast<char>(packet.version);
    put16(out, packet.length);
    put32(out, packet.request_number);
    put32(out, packet.options);
    put32(out, packet.option_data);
    put32(out, packet.sender_address);
    out += packet.payload;
    return out;
}

// The order of the checks matters. Four bytes must exist before the length at offset 2 is read;
// the length must reach 20 so that the payload size below cannot wrap around; and the datagram
// must hold that length, which covers every header read. The packet is written only after all
// three pass.
IcpDecode icp_packet_decode(const unsigned char* data, size_t size, icp_packet* packet) {
    if (size < 4) return IcpDecode::TOO_SMALL;
    uint16_t length = get16(data + 2);
    if (length < ICP_HEADER_SIZE) return IcpDecode::TOO_SHORT;
    if (size < length) return IcpDecode::TRUNCATED;
    packet->opcode = data[0];
    packet->version = data[1];
    packet->length = length;
    packet->request_number = get32(data + 4);
    packet->options = get32(data + 8);
    packet->option_data = get32(data + 12);
    packet->sender_address = get32(data + 16);
    // The size is given explicitly because the payload holds binary address bytes and a NUL. A
    // length of 20 gives an empty payload; a length of 55 gives 35 bytes.
    packet->payload.assign(reinterpret_cast<const char*>(data) + ICP_HEADER_SIZE, length - ICP_HEADER_SIZE);
    return IcpDecode::OK;
}

std::string icp_query_url(const char* scheme, const char* host, int port, const char* path, const char* full_url) {
    // A null scheme or a port other than the scheme's own falls through to the full URL, which is
    // not cut here.
    if (scheme && port == protocol_port(scheme)) {
        std::string url = std::string(scheme) + "://" + text_or_empty(host) + text_or_empty(path);
        if (url.size() > ICP_QUERY_URL_MAX) url.resize(ICP_QUERY_URL_MAX);
        return url;
    }
    return text_or_empty(full_url);
}

icp_packet icp_query_build(uint32_t request_number, const char* sender_ip, const char* requester_ip,
                           const std::string& url) {
    icp_packet query;
    query.opcode = ICP_OP_QUERY;
    query.version = ICP_VERSION;
    query.request_number = request_number;
    query.sender_address = dotted_to_host(sender_ip);
    put32(query.payload, dotted_to_host(requester_ip));
    query.payload += url;
    query.payload += '\0';
    // A URL too long for one datagram is cut: the peer then misses, which
    // costs a fetch, not a wrong object.
    if (query.payload.size() > ICP_DATAGRAM_MAX - ICP_HEADER_SIZE) {
        // The room is 65507 - 20 = 65487 bytes. Cutting to 65486 leaves one byte for a new NUL,
        // without which the receiver would find no end to the URL.
        query.payload.resize(ICP_DATAGRAM_MAX - ICP_HEADER_SIZE - 1);
        query.payload += '\0';
    }
    // Set last, once the payload has its final size. After the cut the sum is at most 65507, so
    // the cast to 16 bits loses nothing.
    query.length = static_cast<uint16_t>(ICP_HEADER_SIZE + query.payload.size());
    return query;
}

long icp_packet_send(int socket, const sockaddr_in& address, const icp_packet& packet) {
    std::string wire = icp_packet_encode(packet);
    // The smaller of the two sizes is sent: a length field above the encoded bytes must not make
    // sendto read past the string, and one below them keeps the surplus off the wire.
    size_t size = packet.length < wire.size() ? packet.length : wire.size();
    return sendto(socket, wire.data(), size, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

long icp_packet_receive(int socket, sockaddr_in* address, icp_packet* packet) {
    // Each thread keeps one receive buffer for its lifetime instead of allocating 64 KB for each
    // datagram. Reuse is possible because decoding copies the payload out.
    thread_local std::vector<unsigned char> area(ICP_PACKET_MAX);
    socklen_t address_length = sizeof *address;
    ssize_t got;
    do {
        got = recvfrom(socket, area.data(), area.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(address),
                       &address_length);
    } while (got < 0 && errno == EINTR);
    // An empty queue and an empty datagram both end here with -1; only an interrupted call was
    // tried again above.
    if (got <= 0) return -1;
    IcpDecode result = icp_packet_decode(area.data(), static_cast<size_t>(got), packet);
    if (result == IcpDecode::TOO_SHORT) putlog(LOG_ERROR | LOG_ICP, "ICP packet too short");
    return result == IcpDecode::OK ? got : -1;
}

std::string icp_address_text(const sockaddr_in& address) {
    // The buffer starts as an empty string, so the result is empty if the conversion fails.
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}
