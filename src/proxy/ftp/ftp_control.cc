// The FTP control connection: every reply is read whole, so that no reply
// is left to answer a later command on a reused connection.
#include "ftp_control.h"
#include "connection.h"
#include "ftp_reply.h"
#include "ftp_settings.h"
#include "log.h"
#include "socket.h"
#include <cstring>

namespace {

constexpr int FTP_LINE_MAX = 1024;

// One line; empty when the wait timed out or the peer closed.
bool line_read(CONNECTION_T* connection, std::string& line) {
    if (!connection->server) return false;
    char buffer[FTP_LINE_MAX];
    int length = connection->server->GetLine(buffer, sizeof buffer, ftp_timeout(connection));
    if (length <= 0) return false;
    line.assign(buffer, strnlen(buffer, sizeof buffer));
    putlog(LOG_DEBUG | LOG_REQUEST, "FTP: server response: %s", line.c_str());
    return true;
}

}  // namespace

int ftp_timeout(CONNECTION_T* connection) {
    (void)connection;
    int seconds = ftp_section ? ftp_section->timeout_get() : 0;
    return seconds > 0 ? seconds : 60;
}

FtpReply ftp_reply_read(CONNECTION_T* connection) {
    FtpReply reply;
    std::string line;
    if (!line_read(connection, line)) return reply;
    FtpReplyLine first = ftp_reply_line_parse(line.c_str());
    reply.code = first.code;
    reply.text = line;
    if (first.last) return reply;
    // A multi-line reply ends with its code followed by a blank.
    const std::string end = line.substr(0, 3) + " ";
    for (int lines = 1; lines < FTP_REPLY_LINES_MAX; lines++) {
        if (!line_read(connection, line)) {
            reply.code = -1;
            return reply;
        }
        reply.text = line;
        if (line.compare(0, 4, end) == 0 || line == end.substr(0, 3) + "\r\n") return reply;
    }
    reply.code = -1;
    return reply;
}

int ftp_code_wait(CONNECTION_T* connection, int code1, int code2) {
    int code = -1;
    for (int replies = 0; replies < FTP_REPLIES_SKIPPED_MAX; replies++) {
        FtpReply reply = ftp_reply_read(connection);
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
