// The response of a template on the client side of a connection.
#include "template_response.h"
#include "connection_body.h"
#include "connection.h"
#include "connection_continue.h"
#include "connection_header.h"
#include "filebuf.h"
#include "header.h"

std::string template_header_value(const char* text) {
    std::string out;
    for (const char* p = text ? text : ""; *p; p++)
        if ((unsigned char)*p >= 0x20 && *p != 0x7f) out += *p;
    return out;
}

void template_header_send(const HEADER* response, CONNECTION_T* connection) {
    if ((connection->flags & CONN_CLIENT_GONE) || !connection->client) return;
    header_send(const_cast<HEADER*>(response), connection, SIDE_CLIENT, SEND_CLIENT);
}

int template_body_send(CONNECTION_T* connection, Filebuf* body) {
    if ((connection->flags & CONN_NO_BODY) || !connection->client) return 0;
    return (int)http_send_body(connection, body);
}

void template_request_discard(CONNECTION_T* connection) {
    if (!connection->header || !connection->client) return;
    // A client still waiting for "100 Continue" sends no body to drop.
    if (connection_continue_withheld(connection)) return;
    http_transfer_discard(connection, SIDE_CLIENT);
}
