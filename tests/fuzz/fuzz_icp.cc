// Fuzz target: ICP datagrams as any sender may make them, through the
// decoder and the server's answer, whose echo and length must stay sound.
#include "icp_packet.h"
#include "icp_answer.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void require(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > ICP_PACKET_MAX) return 0;
    icp_packet packet;
    if (icp_packet_decode(data, size, &packet) != IcpDecode::OK) return 0;
    // A datagram may be longer than the length its packet states; the bytes after that length are
    // left out of the payload and of the comparison below.
    require(packet.length >= ICP_HEADER_SIZE && packet.length <= size);
    require(packet.payload.size() == packet.length - ICP_HEADER_SIZE);
    std::string wire = icp_packet_encode(packet);
    require(wire.size() == packet.length && memcmp(wire.data(), data, wire.size()) == 0);

    // Stands in for the cache lookup: keys of even length count as found, so the input itself
    // chooses between the two results.
    IcpAnswer answer = icp_server_answer(packet, [](const char* key) { return strlen(key) % 2 == 0; });
    require(!answer.line.empty());
    if (packet.opcode != ICP_OP_QUERY) {
        require(!answer.send);
        return 0;
    }
    require(answer.send);
    const icp_packet& out = answer.packet;
    require(out.request_number == packet.request_number && out.version == packet.version);
    require(out.sender_address == packet.sender_address && out.options == packet.options);
    require(icp_packet_encode(out).size() == out.length);
    // A query's payload starts with a four-byte requester address that the answer leaves out, so a
    // query of 60 bytes is answered with 56; an invalid answer is a bare header.
    require(out.opcode == ICP_OP_INVALID ? out.length == ICP_HEADER_SIZE : out.length == packet.length - 4);
    return 0;
}
