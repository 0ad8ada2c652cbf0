// FTP data connections. A transfer command is answered twice: once before
// the data flows (accepted or refused) and once after it; both replies are
// read here so that the control connection can be reused cleanly.
#include "ftp_data.h"
#include "cache.h"
#include "connection.h"
#include "connection_transfer.h"
#include "filebuf.h"
#include "ftp_control.h"
#include "ftp_reply.h"
#include "ftp_settings.h"
#include "header.h"
#include "log.h"
#include "net_connect.h"
#include "proto_http_cache.h"
#include "socket.h"
#include "url.h"
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Sets up, reads and closes the second connection on which an FTP transfer's bytes flow, while
// commands and replies stay on the control connection in c->server. ftp_data_open picks passive or
// active mode; either way the mode command goes first, then the transfer command, and its first
// reply is taken before an FtpData is returned. The caller moves the bytes and then calls
// ftp_data_close, which learns from closing_reply_due whether one more reply has to be read. The
// relay functions put the data socket in c->server for one call, so no command may be sent
// meanwhile.
const char* method_of(CONNECTION_T* c) { return c->header && c->header->method ? c->header->method : "-"; }
const char* url_of(CONNECTION_T* c) { return c->header && c->header->full_url ? c->header->full_url : "-"; }

// Gives the server's address when peer is true, else the local address the control connection
// uses. Anything but IPv4 is turned down, because the callers read sin_addr and PORT and PASV
// carry four address bytes; on an IPv6 control connection neither mode opens.
bool control_address(CONNECTION_T* c, bool peer, struct sockaddr_in* address) {
    if (!c->server || c->server->fd < 0) return false;
    socklen_t length = sizeof *address;
    int result = peer ? getpeername(c->server->fd, (struct sockaddr*)address, &length)
                      : getsockname(c->server->fd, (struct sockaddr*)address, &length);
    return result == 0 && address->sin_family == AF_INET;
}

// The first reply to a transfer command: 1xx opens the transfer, 2xx ends
// it already (nothing more is owed), anything else refuses it.
bool first_reply_accepts(CONNECTION_T* c, FtpData& data) {
    FtpReply reply = ftp_reply_read(c);
    data.code = reply.code;
    if (reply.code >= 100 && reply.code < 200) {
        data.closing_reply_due = true;
        return true;
    }
    if (reply.code >= 200 && reply.code < 300) return true;
    // Silence (code -1) leaves refused false, so the caller can tell it from a real answer such as
    // 550. The code is kept in either case.
    data.refused = reply.code >= 300;
    return false;
}

int passive_port(CONNECTION_T* c) {
    if (!ftp_command_send(c, "PASV", "")) return -1;
    putlog(LOG_DEBUG, "ftp: [IP:%s] setting up a PASV connection mode %s %s", connection_client_name(c), method_of(c),
           url_of(c));
    // Replies below 400 other than 227 are skipped, so a leftover 226 does not end the search,
    // while a 4xx or 5xx does at once. Each reply has its own timeout; the count bounds the loop.
    for (int replies = 0; replies < FTP_REPLIES_SKIPPED_MAX; replies++) {
        FtpReply reply = ftp_reply_read(c);
        if (reply.code < 0 || reply.code >= 400) return -1;
        if (reply.code != 227) continue;
        int port = ftp_pasv_port(reply.text.c_str());
        if (port < 0)
            putlog(LOG_ERROR | LOG_REQUEST, "ftp: [IP:%s] unusable PASV reply for %s: %s", connection_client_name(c),
                   url_of(c), reply.text.c_str());
        return port;
    }
    return -1;
}

// The data connection goes to the control connection's server, whatever
// address the reply names: a reply cannot send us to a third host.
FtpData passive_open(CONNECTION_T* c, const std::string& command) {
    FtpData data;
    struct sockaddr_in server {};
    int port = passive_port(c);
    if (port < 0 || !control_address(c, true, &server)) return data;
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &server.sin_addr, host, sizeof host);
    // The connection is made before the transfer command is sent, so when it fails the server has
    // no transfer pending and owes no reply for one.
    int fd = net_connect(host, port, ftp_timeout(c));
    if (fd < 0) return data;
    data.socket = new Socket(fd);
    if (ftp_command_send(c, command.c_str(), "") && first_reply_accepts(c, data)) return data;
    // Only the socket is dropped; code and refused stay in the result to tell why the transfer did
    // not start.
    delete data.socket;
    data.socket = nullptr;
    return data;
}

// Listens on the local address of the control connection, which the server can already reach. Port
// 0 lets the kernel choose a free port, and getsockname writes that port back into address, where
// active_open takes it for the PORT command.
int listener_open(CONNECTION_T* c, struct sockaddr_in* address) {
    if (!control_address(c, false, address)) return -1;
    address->sin_port = 0;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    socklen_t length = sizeof *address;
    if (bind(fd, (struct sockaddr*)address, sizeof *address) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, (struct sockaddr*)address, &length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The first connection from the control connection's server within the
// timeout; others are turned away.
int accept_from_server(CONNECTION_T* c, int listener) {
    struct sockaddr_in server {};
    if (!control_address(c, true, &server)) return -1;
    // One deadline covers the whole wait, so connections from other hosts cannot prolong it: with
    // a timeout of 60, one turned away after 20 seconds leaves 40000 ms for the next poll.
    time_t deadline = time(nullptr) + ftp_timeout(c);
    for (time_t now = time(nullptr); now < deadline; now = time(nullptr)) {
        struct pollfd pfd = {listener, POLLIN, 0};
        int ready = poll(&pfd, 1, int(deadline - now) * 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        struct sockaddr_in peer {};
        socklen_t length = sizeof peer;
        int fd = accept(listener, (struct sockaddr*)&peer, &length);
        if (fd < 0) continue;
        // Only the address is compared, since the server may use a different source port for data.
        if (peer.sin_addr.s_addr == server.sin_addr.s_addr) return fd;
        putlog(LOG_WARNING | LOG_SECURITY, "ftp: [IP:%s] data connection from a host other than the server refused",
               connection_client_name(c));
        close(fd);
    }
    return -1;
}

FtpData active_open(CONNECTION_T* c, const std::string& command) {
    FtpData data;
    struct sockaddr_in address {};
    // The listener has to exist before PORT is sent, as the server may connect as soon as it has
    // the transfer command. A connection that arrives while the first reply is being read waits in
    // the listen queue until accept_from_server takes it.
    int listener = listener_open(c, &address);
    if (listener < 0) return data;
    char* port_text = ftpport_create(&address);
    bool port_taken = port_text && ftp_command_send(c, "PORT", port_text) && ftp_reply_read(c).code == 200;
    free(port_text);
    if (port_taken && ftp_command_send(c, command.c_str(), "") && first_reply_accepts(c, data)) {
        int fd = accept_from_server(c, listener);
        if (fd >= 0) data.socket = new Socket(fd);
        else c->server_keepalive = 0;  // a transfer is pending on the server
    }
    close(listener);
    return data;
}

}  // namespace

FtpData ftp_data_open(CONNECTION_T* connection, const std::string& command) {
    // Checked before any PASV or PORT exchange, so a command with a line break leaves the control
    // connection untouched and yields a null socket with code -1.
    if (!ftp_text_sendable(command)) return FtpData{};
    // Only the value 1 selects passive mode; any other value, or no ftp section, means active
    // mode.
    bool passive = ftp_section && ftp_section->passive_get() == 1;
    return passive ? passive_open(connection, command) : active_open(connection, command);
}

bool ftp_data_close(CONNECTION_T* connection, FtpData& data) {
    delete data.socket;
    data.socket = nullptr;
    if (!data.closing_reply_due) return true;
    // Cleared before the read, so a second call finds nothing due and does not wait for a reply
    // that will not come.
    data.closing_reply_due = false;
    FtpReply reply = ftp_reply_read(connection);
    if (reply.code >= 200 && reply.code < 300) return true;
    connection->server_keepalive = 0;
    return false;
}

bool ftp_data_read_all(FtpData& data, Filebuf* buffer, unsigned limit, int timeout) {
    char block[8192];
    while (data.socket && buffer->size < limit) {
        // The last block shrinks to fit: with a limit of 10000, a full first read of 8192 leaves
        // at most 1808 for the next. A listing that ends exactly at the limit also counts as cut,
        // since the loop stops before it can see the end.
        unsigned room = limit - buffer->size;
        int got = data.socket->Read(block, int(room < sizeof block ? room : sizeof block), timeout);
        if (got <= 0) return true;
        buffer->Add(block, unsigned(got));
    }
    return false;
}

Socket* ftp_transfer_setup(CONNECTION_T* connection, const char* format, ...) {
    char command[256];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(command, sizeof command, format, arguments);
    va_end(arguments);
    FtpData data = ftp_data_open(connection, command);
    // Only the socket is passed on; the reply code and the refused flag are dropped, so a null
    // result does not tell why.
    return data.socket;
}

int64_t ftp_transfer(CONNECTION_T* connection, int side, Socket* data, int64_t size) {
    Socket* control = connection->server;
    // net_transfer works on connection->server, so the data socket takes that place for the call.
    // The control socket must be put back before returning, or the next command would go out on
    // the data connection.
    connection->server = data;
    int64_t result = net_transfer(connection, side == SIDE_SERVER ? 1 : 0, size);
    connection->server = control;
    return result;
}

Filebuf* ftp_transfer_filebuf(CONNECTION_T* connection, int side, Socket* data, int64_t size) {
    Socket* control = connection->server;
    connection->server = data;
    // The new buffer belongs to the caller, even when little or nothing was read into it.
    Filebuf* buffer = new Filebuf();
    net_filebuf_read(buffer, connection, side, size);
    connection->server = control;
    return buffer;
}

Filebuf* ftp_transfer_filebuf_upto(CONNECTION_T* connection, Socket* data, uint64_t cap, bool* stopped) {
    Socket* control = connection->server;
    connection->server = data;
    Filebuf* buffer = new Filebuf();
    // Uses the same socket swap; the data socket stays open after a stop at cap, so the caller can
    // relay the remainder from it.
    net_filebuf_read_upto(buffer, connection, SIDE_SERVER, cap, stopped);
    connection->server = control;
    return buffer;
}

int protocol_ftp_read_callback(void* context, unsigned length, const char* bytes) {
    auto* c = static_cast<CONNECTION_T*>(context);
    if (c->cachemap && (c->flags & CONN_STORING) && cache_section &&
        cache_section->add(c->cachemap, bytes, length) != 0) {
        // A failed add ends a prefetch here, before the block is counted. For other requests only
        // the cache copy is given up and the block is still counted.
        if (c->flags & CONN_PREFETCH) return -1;
        exchange_cache_drop(c);  // the client still gets the file; the cache gets none of it
    }
    c->bytes_in += length;
    // A negative allowance is no limit at all: it never counts down.
    if (c->transfer_allowance >= 0) {
        // The subtraction is capped so that the allowance stops at 0 and never turns negative,
        // which would mean no limit: 1000 left and a block of 1460 gives 0, not -460. The block
        // that uses up the last byte already fails the transfer.
        c->transfer_allowance -= std::min<int64_t>(c->transfer_allowance, length);
        if (c->transfer_allowance == 0) {
            c->flags |= CONN_TRANSFER_FAILED;
            return -1;
        }
    }
    return 0;
}
