// Writing a template's response to the client: the response header block,
// the body (none for HEAD), and dropping an unread request body first.
#ifndef QUORVANEL_TEMPLATE_RESPONSE_H
#define QUORVANEL_TEMPLATE_RESPONSE_H
#include <string>

struct CONNECTION_T;
struct HEADER;
class Filebuf;

// Writes that block to the client; nothing when the client has gone.
void template_header_send(const HEADER* response, CONNECTION_T* connection);
// Writes the body unless the request wants none (HEAD); bytes written.
int template_body_send(CONNECTION_T* connection, Filebuf* body);
// Reads and drops the rest of the request's body.
void template_request_discard(CONNECTION_T* connection);
// A text fit for a header value: control characters are dropped.
std::string template_header_value(const char* text);

#endif
