// The response of a template on the client side of a connection.
#include "template_response.h"
#include "compat.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "socket.h"
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Sends a template's response to the client and clears away the request body that was not read.
// template_header_text builds the header in one string, where a null value leaves its line out;
// template_header_send writes it and must run before template_body_send. template_request_discard
// reads the rest of the request, so that the next one on a kept connection starts at its own first
// byte.
void line_add(std::string& out, const char* name, const char* value) {
    if (!value) return;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
}

// Drops count bytes of the client's stream; false when it ended first.
bool client_skip(CONNECTION_T* connection, uint64_t count) {
    std::vector<char> block(8192);
    while (count) {
        // A read takes at most one block, and count falls by what really arrived: 20000 bytes need
        // at least three reads, of 8192, 8192 and 3616.
        int want = (int)std::min<uint64_t>(count, block.size());
        int got = connection->client->Read(block.data(), want, connection->timeout);
        if (got <= 0) return false;
        count -= (uint64_t)got;
    }
    return true;
}

void chunked_discard(CONNECTION_T* connection) {
    Socket* client = connection->client;
    char line[1024];
    for (;;) {
        if (client->GetLine(line, sizeof line, connection->timeout) <= 0) return;
        char* end = nullptr;
        // The size is hexadecimal and parsing stops at the first other character, so an extension
        // is ignored: "1a;x=1" gives 26.
        unsigned long long size = strtoull(line, &end, 16);
        if (end == line) return;  // not a chunk size: the stream is lost anyway
        if (size == 0) break;
        // The 2 covers the CRLF that follows the chunk's data, so a chunk of 26 bytes skips 28.
        if (!client_skip(connection, size + 2)) return;
    }
    // Trailer lines up to the empty line.
    while (client->GetLine(line, sizeof line, connection->timeout) > 0)
        if (line[0] == '\r' || line[0] == '\n') return;
}

}  // namespace

// Drops control characters, CR and LF among them, so a value cannot begin a header line of its
// own: "a\r\nb" becomes "ab". Bytes from 0x80 up are kept, which needs the unsigned cast. Null
// gives an empty string.
std::string template_header_value(const char* text) {
    std::string out;
    for (const char* p = text ? text : ""; *p; p++)
        if ((unsigned char)*p >= 0x20 && *p != 0x7f) out += *p;
    return out;
}

std::string template_header_text(const HEADER* response, const CONNECTION_T* connection) {
    char first[64];
    snprintf(first, sizeof first, "HTTP/1.1 %d ", response->status_code);
    std::string out = first;
    // Appended to the string directly, so the small buffer above has to hold only the protocol and
    // the number.
    out += code_to_error(response->status_code);
    out += "\r\n";
    const HTTP_HEADER_LIST& lines =
        (response->hdr_flags & HDR_FILTERED) ? response->filtered_list : response->header_list;
    for (const HTTP_HEADER& line : lines)
        if (line.kind == 1) line_add(out, line.name.c_str(), line.value.c_str());
    if (response->content_type && *response->content_type) line_add(out, "Content-Type", response->content_type);
    // The flag decides, not the value, so an empty body still gets "Content-Length: 0".
    if (response->hdr_flags & HDR_HAS_LENGTH) {
        char length[32];
        snprintf(length, sizeof length, "%" PRIu64, response->content_length);
        line_add(out, "Content-Length", length);
    }
    if (response->chunked) line_add(out, "Transfer-Encoding", "chunked");
    line_add(out, "Cache-Control", response->cache_control);
    line_add(out, "Expires", response->expires);
    line_add(out, "Last-Modified", response->last_modified);
    line_add(out, "Location", response->location);
    line_add(out, "WWW-Authenticate", response->www_authenticate);
    line_add(out, "Proxy-Authenticate", response->proxy_authenticate);
    line_add(out, "Content-Encoding", response->content_encoding);
    // Without a request header the client is treated as one that speaks to a proxy and gets
    // Proxy-Connection.
    bool origin = connection->header && connection->header->request_kind == HDR_ORIGIN;
    line_add(out, origin ? "Connection" : "Proxy-Connection", connection->keepalive == 0 ? "close" : "keep-alive");
    line_add(out, "X-Cache", response->x_cache);
    line_add(out, "Age", response->age);
    line_add(out, "Warning", response->warning);
    // Tells the client that the proxy supports authentication bound to a connection, such as NTLM,
    // which matters only beside a WWW-Authenticate challenge.
    if (response->www_authenticate) line_add(out, "Proxy-support", "Session-Based-Authentication");
    out += "\r\n";
    return out;
}

void template_header_send(const HEADER* response, CONNECTION_T* connection) {
    if ((connection->flags & CONN_CLIENT_GONE) || !connection->client) return;
    std::string text = template_header_text(response, connection);
    connection->client->Write(text.data(), (int)text.size());
    connection->client->Flush();
}

int template_body_send(CONNECTION_T* connection, Filebuf* body) {
    if ((connection->flags & CONN_NO_BODY) || !connection->client) return 0;
    return connection->client->WriteFilebuf(body);
}

// Chunked framing takes precedence over a length. A request with neither has no body to drop, and
// nothing is read.
void template_request_discard(CONNECTION_T* connection) {
    HEADER* request = connection->header;
    if (!request || !connection->client) return;
    if (request->chunked)
        chunked_discard(connection);
    else if (request->hdr_flags & HDR_HAS_LENGTH)
        client_skip(connection, request->content_length);
}
