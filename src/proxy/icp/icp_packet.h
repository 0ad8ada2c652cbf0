// ICP messages (RFC 2186 layout over UDP): the record, its names, the pure
// encoding and decoding of datagrams, the query a request sends, and the
// socket calls that move one datagram.
#ifndef QUORVANEL_ICP_PACKET_H
#define QUORVANEL_ICP_PACKET_H
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>

// A message is at most this long; the fixed header comes first.
constexpr size_t ICP_PACKET_MAX = 65546;
constexpr size_t ICP_HEADER_SIZE = 20;
// The most a query sent over IPv4 UDP can hold, within the 16-bit length.
constexpr size_t ICP_DATAGRAM_MAX = 65507;
// The version byte of the queries this proxy sends.
constexpr uint8_t ICP_VERSION = 3;
// Longest URL a query names when it is written without its port.
constexpr size_t ICP_QUERY_URL_MAX = 1023;

enum IcpOpcode : uint8_t {
    ICP_OP_INVALID = 0,
    ICP_OP_QUERY = 1,
    ICP_OP_HIT = 2,
    ICP_OP_MISS = 3,
    ICP_OP_ERR = 4,
    ICP_OP_SECHO = 10,
    ICP_OP_DECHO = 11,
    ICP_OP_MISS_NOFETCH = 21,
    ICP_OP_DENIED = 22,
    ICP_OP_HIT_OBJ = 23,
};

// One message with every number in host order. `payload` holds the bytes
// after the header up to `length`.
struct icp_packet {
    uint8_t opcode = ICP_OP_INVALID;
    uint8_t version = ICP_VERSION;
    uint16_t length = ICP_HEADER_SIZE;
    uint32_t request_number = 0;
    uint32_t options = 0;
    uint32_t option_data = 0;
    uint32_t sender_address = 0;  // IPv4, host order
    std::string payload;
};

// "ICP_OP_HIT" and so on; "ICP_OP_UNKNOWN" for any other value.
const char* icp_opcode_name(int opcode);

// The wire form: the header, then the payload; `length` is written as it
// stands (icp_packet_encode does not fix it up).
std::string icp_packet_encode(const icp_packet& packet);

enum class IcpDecode {
    OK,
    TOO_SMALL,  // fewer than 4 bytes: not even a length to read
    TOO_SHORT,  // the length field is below the header's size
    TRUNCATED,  // the datagram holds fewer bytes than its length says
};
// Reads a datagram; bytes past `length` are ignored. On OK `packet` holds
// the message; otherwise it is left unchanged.
IcpDecode icp_packet_decode(const unsigned char* data, size_t size, icp_packet* packet);

// The URL a query names: without the port when it is the scheme's default
// ("%s://%s%s", cut at ICP_QUERY_URL_MAX), else the request's full URL.
std::string icp_query_url(const char* scheme, const char* host, int port, const char* path, const char* full_url);

// A query: opcode 1, version 3, the sender host address, then the requester
// address and the URL with its NUL as payload. Addresses are dotted text;
// one that does not read as IPv4 is sent as 0.
icp_packet icp_query_build(uint32_t request_number, const char* sender_ip, const char* requester_ip,
                           const std::string& url);

// sendto of the encoded packet; its result.
long icp_packet_send(int socket, const sockaddr_in& address, const icp_packet& packet);
// Reads one waiting datagram without blocking and decodes it: the byte
// count, or -1 (nothing read, fewer than 4 bytes, a length below the header
// - logged - or a datagram shorter than its length).
long icp_packet_receive(int socket, sockaddr_in* address, icp_packet* packet);

// The dotted text of an IPv4 address in network order.
std::string icp_address_text(const sockaddr_in& address);

#endif
