// The FTP control connection: every reply is read whole, so that no reply
// is left to answer a later command on a reused connection, and within one
// deadline, so that a server sending a byte at a time cannot hold a worker;
// a wait is given up once the client that asked has left.
#include "ftp_control.h"
#include "client_departure.h"
#include "connection.h"
#include "ftp_reply.h"
#include "ftp_settings.h"
#include "log.h"
#include "net_connect.h"
#include "socket.h"
#include <algorithm>
#include <chrono>
#include <cstring>
#include <sys/socket.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int FTP_LINE_MAX = 1024;
// How often a wait on the server looks whether its client is still there.
constexpr std::chrono::seconds CLIENT_LOOK_INTERVAL{1};

// The client is gone and nothing needs the exchange: its socket is marked
// closed, so that no page is written to it and no reconnect made for it.
bool client_abandoned(CONNECTION_T* connection) {
    if (!server_wait_abandoned(connection->flags, client_hung_up(connection->client))) return false;
    // Logged once: a socket already marked closed is not marked again.
    if (connection->client && !connection->client->closed)
        client_departure_mark(connection, "ftp: ", "client gone, server reply abandoned");
    return true;
}

// The server has closed the control connection (only looked at after a
// line read gave nothing before its time).
bool server_ended(const Socket* server) {
    if (server->closed || server->fd < 0) return true;
    char byte;
    return recv(server->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// One line due by `deadline`; false when none came whole by then, the
// server closed or the client was abandoned. The wait is cut in slices so
// that a client leaving is seen while the server dawdles.
bool line_read(CONNECTION_T* connection, std::string& line, Clock::time_point deadline) {
    Socket* server = connection->server;
    if (!server) return false;
    char buffer[FTP_LINE_MAX];
    for (;;) {
        if (client_abandoned(connection)) return false;
        Clock::time_point slice = std::min(deadline, Clock::now() + CLIENT_LOOK_INTERVAL);
        int length = server->GetLineBy(buffer, sizeof buffer, slice);
        if (length > 0) {
            line.assign(buffer, strnlen(buffer, sizeof buffer));
            putlog(LOG_DEBUG | LOG_REQUEST, "FTP: server response: %s", line.c_str());
            return true;
        }
        if (length < 0 || server_ended(server) || Clock::now() >= deadline) return false;
    }
}

FtpReply reply_read_by(CONNECTION_T* connection, Clock::time_point deadline) {
    FtpReply reply;
    std::string line;
    if (!line_read(connection, line, deadline)) return reply;
    FtpReplyLine first = ftp_reply_line_parse(line.c_str());
    reply.code = first.code;
    reply.text = line;
    if (first.last) return reply;
    // A multi-line reply ends with its code followed by a blank.
    const std::string end = line.substr(0, 3) + " ";
    for (int lines = 1; lines < FTP_REPLY_LINES_MAX; lines++) {
        if (!line_read(connection, line, deadline)) {
            reply.code = -1;
            return reply;
        }
        reply.text = line;
        if (line.compare(0, 4, end) == 0 || line == end.substr(0, 3) + "\r\n") return reply;
    }
    reply.code = -1;
    return reply;
}

Clock::time_point reply_deadline(CONNECTION_T* connection) {
    return Clock::now() + std::chrono::seconds(ftp_timeout(connection));
}

}  // namespace

int ftp_timeout(CONNECTION_T* connection) {
    (void)connection;
    int seconds = ftp_section ? ftp_section->timeout_get() : 0;
    return seconds > 0 ? seconds : 60;
}

FtpReply ftp_reply_read(CONNECTION_T* connection) { return reply_read_by(connection, reply_deadline(connection)); }

int ftp_code_wait(CONNECTION_T* connection, int code1, int code2) {
    int code = -1;
    Clock::time_point deadline = reply_deadline(connection);
    for (int replies = 0; replies < FTP_REPLIES_SKIPPED_MAX; replies++) {
        FtpReply reply = reply_read_by(connection, deadline);
        if (reply.code < 0) return code;
        code = reply.code;
        if (code == code1 || code == code2) return code;
    }
    return code;
}

bool ftp_command_send(CONNECTION_T* connection, const char* verb, const std::string& argument) {
    if (!connection->server || !ftp_text_sendable(argument)) return false;
    int result = argument.empty() ? connection->server->PutSock("%s\r\n", verb)
                                  : connection->server->PutSock("%s %s\r\n", verb, argument.c_str());
    return result >= 0 && !connection->server->closed;
}

bool ftp_line_send(CONNECTION_T* connection, const std::string& line) {
    if (!connection->server || line.empty() || !ftp_text_sendable(line)) return false;
    return connection->server->PutSock("%s\r\n", line.c_str()) >= 0 && !connection->server->closed;
}
