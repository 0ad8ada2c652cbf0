// Fuzz target: request and response header blocks from the network, checked
// against the guarantees the rest of the proxy relies on, and the access-log
// line made from what a client sent.
#include "accesslog.h"
#include "header.h"
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void require(bool condition) {
    if (!condition) abort();
}

bool is_token(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!isalnum(c) && !strchr("!#$%&'*+-.^_`|~", c)) return false;
    return true;
}

// Bytes are read as unsigned, so those from 0x80 up pass; as signed chars they would be negative
// and count as controls. The path check lets 0x7f through, the host check does not.
bool has_control_or_blank(const char* text, bool allow_delete) {
    for (const unsigned char* p = (const unsigned char*)text; *p; p++)
        if (*p <= 0x20 || (*p == 0x7f && !allow_delete)) return true;
    return false;
}

// One body delimitation only, and nothing that lets text escape its place.
void check_request(HEADER* h, size_t input_length) {
    require(h->method && is_token(h->method) && strlen(h->method) <= HDR_METHOD_MAX);
    require(h->scheme && h->path && h->path[0] == '/' && !has_control_or_blank(h->path, true));
    // Chunked coding and a Content-Length would each give the body its own end, so a parsed header
    // may carry at most one of them.
    require(!(h->chunked && (h->hdr_flags & HDR_HAS_LENGTH)));
    // Each ! turns a masked bit into 0 or 1, so two different flag bits can be compared: both set
    // or both clear.
    require(!(h->hdr_flags & HDR_HAS_LENGTH) == !(h->hdr_flags & HDR_HAS_BODY));
    require(h->request_kind == HDR_CONNECT || h->request_kind == HDR_ABSOLUTE || h->request_kind == HDR_ORIGIN);
    if (h->request_kind != HDR_ORIGIN) {
        require(h->host && !has_control_or_blank(h->host, false) && h->full_url);
        require(strlen(h->full_url) <= HDR_FULL_URL_MAX);
        require(h->port <= 65535);
    }
    require(h->raw_header && strlen(h->raw_header) <= input_length);
    for (const HTTP_HEADER& line : h->header_list) require(is_token(line.name));
}

void check_response(HEADER* h) {
    require(h->request_kind == HDR_RESPONSE && h->status_code >= 1);
    require(!(h->chunked && (h->hdr_flags & HDR_HAS_LENGTH)));
    require(h->raw_header != nullptr);
}

// Whatever the client sent, the native line keeps ten fields on one line
// and the extended line nine quoted fields.
void check_log_lines(HEADER* h) {
    LogEntry entry;
    entry.status = 200;
    entry.method = h->method;
    if (h->full_url) entry.url = h->full_url;
    // A Host header replaces the full URL set just above, so the URL reaches the log lines only
    // when the request has no Host header.
    if (h->host_header) entry.url = h->host_header;
    if (h->user_agent) entry.useragent = h->user_agent;
    if (h->referer) entry.referer = h->referer;
    if (h->url_username) entry.username = h->url_username;
    if (h->x_forwarded_for) entry.client = h->x_forwarded_for;
    if (h->content_type) entry.mime = h->content_type;

    std::string native = accesslog_native_line(entry, entry.start);
    require(std::count(native.begin(), native.end(), '\n') == 1 && native.find('"') == std::string::npos);
    int fields = 0;
    bool in_field = false;
    // A field is counted where a non-blank follows a blank or the start, so "a  b" counts 2. A
    // blank copied from a client value would split its field and make the total 11.
    for (char c : native) {
        bool blank = c == ' ' || c == '\n' || c == '\t';
        if (!blank && !in_field) fields++;
        in_field = !blank;
    }
    require(fields == 10);

    struct tm local = {};
    std::string extended = accesslog_extended_line(entry, entry.start, local);
    require(std::count(extended.begin(), extended.end(), '\n') == 1);
    // Nine fields with two quotes each give 18; one client quote written as it came would make 19.
    require(std::count(extended.begin(), extended.end(), '"') == 18);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // The parsers take C strings, so the bound is the length up to the first NUL, not size: the
    // seven bytes GET, NUL, abc give 3.
    size_t length = strlen(text.c_str());

    std::string request = text;
    if (HeaderPtr h{http_header_parse_request(request.data())}) {
        check_request(h.get(), length);
        check_log_lines(h.get());
        HeaderPtr copy{http_header_dup(h.get())};
        require(copy->header_list.size() == h->header_list.size());
    }

    // A fresh copy, because the request parser got a writable buffer and the response parser must
    // see the input's own bytes.
    std::string response = text;
    if (HeaderPtr h{http_header_parse_response(response.data())}) check_response(h.get());

    std::string block = text;
    // The largest unsigned value sets no practical limit, so the terminating NUL has to stop the
    // scan.
    int n = header_length(block.data(), (unsigned)-1);
    require(n >= 0 && (size_t)n <= length);
    header_length(block.data(), (unsigned)size);
    header_type(block.data(), (unsigned)std::min<size_t>(length, 8));
    detect_end_of_headers(block.c_str(), (int)length);
    return 0;
}
