// SOCKS4 (CONNECT with a user id) and SOCKS5 (RFC 1928, user name and
// password per RFC 1929) client handshakes. Replies are gathered until the
// expected byte count, each read bounded by the caller's read timeout, so a
// silent server costs a worker that timeout and no more.
#include "socks.h"
#include "compat.h"
#include "net_connect.h"
#include "socket.h"
#include <cstring>
#include <string>

namespace {

constexpr unsigned SOCKS_FIELD_MAX = 255;  // one length byte

// Sends everything; false when the socket failed.
bool socks_send(Socket* server, const std::string& bytes) {
    if (server->Write(bytes.data(), (int)bytes.size()) < 0) return false;
    server->Flush();
    return !server->closed;
}

// Reads exactly n bytes into buf; false when fewer arrive.
bool socks_read(Socket* server, int wait, unsigned char* buf, int n) {
    int got = 0;
    while (got < n) {
        int r = server->Read(reinterpret_cast<char*>(buf) + got, n - got, wait);
        if (r <= 0) return false;
        got += r;
    }
    return true;
}

void put_port(std::string& bytes, unsigned port) {
    bytes += (char)((port >> 8) & 0xff);
    bytes += (char)(port & 0xff);
}

// One length byte and the text; false when the text does not fit.
bool put_counted(std::string& bytes, const char* text) {
    size_t length = strlen(text);
    if (length > SOCKS_FIELD_MAX) return false;
    bytes += (char)length;
    bytes.append(text, length);
    return true;
}

int socks5_authenticate(Socket* server, const char* user, const char* password, int wait) {
    if (!user || !password) return NET_CONNECT_FAILED;
    std::string request(1, '\x01');
    if (!put_counted(request, user) || !put_counted(request, password)) return NET_CONNECT_FAILED;
    unsigned char reply[2];
    if (!socks_send(server, request) || !socks_read(server, wait, reply, 2) || reply[1] != 0)
        return NET_CONNECT_FAILED;
    return 1;
}

// Bytes of the bound address and port that follow a reply's first four.
int socks5_bound_length(Socket* server, int wait, unsigned char type) {
    switch (type) {
    case 0x01: return 6;
    case 0x04: return 18;
    case 0x03: {
        unsigned char length;
        if (!socks_read(server, wait, &length, 1)) return -1;
        return length + 2;
    }
    default: return 2;
    }
}

}  // namespace

int socks4_handshake(Socket* server, const char* host, unsigned port, const char* user_id, int wait) {
    if (!server) return NET_BAD_ARGUMENTS;
    HOSTENT* resolved = net_dns(host);
    if (!resolved) return NET_NOT_RESOLVED;
    std::string request("\x04\x01", 2);
    put_port(request, port);
    request.append(resolved->address, 4);
    hostent_free(resolved);
    if (user_id) request.append(user_id);
    request += '\0';

    unsigned char reply[8];
    if (!socks_send(server, request) || !socks_read(server, wait, reply, 8)) return NET_CONNECT_FAILED;
    switch (reply[1]) {
    case 0x5A: return 1;
    case 0x5B: return NET_CONNECT_FAILED;
    case 0x5C:
    case 0x5D: return NET_SOCKS_REFUSED;
    default: return NET_BAD_ARGUMENTS;
    }
}

int socks5_handshake(Socket* server, const char* host, unsigned port, const char* user, const char* password,
                     int wait) {
    if (!server || !host) return NET_CONNECT_FAILED;
    unsigned char reply[4];
    if (!socks_send(server, std::string("\x05\x02\x00\x02", 4)) || !socks_read(server, wait, reply, 2))
        return NET_CONNECT_FAILED;
    if (reply[1] == 0x02) {
        if (socks5_authenticate(server, user, password, wait) != 1) return NET_CONNECT_FAILED;
    } else if (reply[1] != 0x00) {
        return NET_CONNECT_FAILED;
    }

    // A longer name cannot be sent whole, and a cut one would reach another host.
    std::string request("\x05\x01\x00\x03", 4);
    if (!put_counted(request, host)) return NET_CONNECT_FAILED;
    put_port(request, port);
    if (!socks_send(server, request) || !socks_read(server, wait, reply, 4) || reply[1] != 0)
        return NET_CONNECT_FAILED;

    int rest = socks5_bound_length(server, wait, reply[3]);
    if (rest < 0) return NET_CONNECT_FAILED;
    unsigned char bound[257];
    if (!socks_read(server, wait, bound, rest)) return NET_CONNECT_FAILED;
    return 1;
}
