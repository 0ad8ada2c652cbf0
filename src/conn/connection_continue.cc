// The interim "100 Continue" to a client that asked for one before sending
// its request body.
#include "connection_continue.h"
#include "connection.h"
#include "connection_transfer.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "socket.h"
#include <cstring>
#include <strings.h>

namespace {

const char CONTINUE_TEXT[] = "HTTP/1.1 100 Continue\r\n\r\n";

// The value without the blanks around it.
bool value_is(const std::string& value, const char* wanted) {
    // For " 100-continue " start is 1 and end is 12, so length is 12 and the blanks stay out of
    // the comparison. A value of blanks alone is refused before the subtraction is used.
    size_t start = value.find_first_not_of(" \t");
    size_t end = value.find_last_not_of(" \t");
    if (start == std::string::npos) return false;
    size_t length = end - start + 1;
    // Equal lengths are required because strncasecmp looks at no more than length characters, so a
    // mere beginning such as "100-cont" would pass without them.
    return length == strlen(wanted) && strncasecmp(value.c_str() + start, wanted, length) == 0;
}

bool body_unread(const CONNECTION_T* connection) {
    return connection->header && (connection->header->hdr_flags & HDR_HAS_BODY);
}

bool client_present(const CONNECTION_T* connection) {
    return connection->client && !connection->client->closed && !(connection->flags & CONN_CLIENT_GONE);
}

}  // namespace

bool expect_continue_asked(const HEADER* request) {
    if (!request || request->http_version != 2) return false;
    for (const HTTP_HEADER& line : request->header_list)
        if (strcasecmp(line.name.c_str(), "Expect") == 0 && value_is(line.value, "100-continue")) return true;
    return false;
}

bool continue_due(bool asked, bool already_sent, bool body_unread) { return asked && !already_sent && body_unread; }

void connection_continue_send(CONNECTION_T* connection) {
    if (!connection || !client_present(connection)) return;
    bool sent = connection->flags & CONN_CONTINUE_SENT;
    if (!continue_due(expect_continue_asked(connection->header), sent, body_unread(connection))) return;
    // Set before the send and left set whatever the send returns, so a second call sends nothing
    // and connection_continue_withheld no longer counts the answer as withheld.
    connection->flags |= CONN_CONTINUE_SENT;
    Filebuf text;
    text.Add(CONTINUE_TEXT, unsigned(sizeof CONTINUE_TEXT - 1));
    net_filebuf_send(&text, connection, SIDE_CLIENT);
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] sent 100 Continue for the request body",
           connection->client_ip ? connection->client_ip : "-");
}

bool connection_continue_withheld(CONNECTION_T* connection) {
    if (!connection || !body_unread(connection)) return false;
    bool sent = connection->flags & CONN_CONTINUE_SENT;
    // The check above already established the unread body, and with it that the header exists for
    // the flag change below.
    if (!continue_due(expect_continue_asked(connection->header), sent, true)) return false;
    // With the flag cleared body_unread turns false, so a repeated call returns false and
    // connection_continue_send can no longer invite the body given up here.
    connection->header->hdr_flags &= ~HDR_HAS_BODY;
    connection->keepalive = 0;
    return true;
}
