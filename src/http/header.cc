// The HEADER record: creation, deep copy, release, the request URL it names,
// and the small text tests that find the end of a header block.
#include "header.h"
#include "fatal.h"
#include "header_spare.h"
#include "mem.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

namespace {

// Every text member, so copying and freeing cannot forget one.
char* HEADER::* const header_texts[] = {
    &HEADER::raw_header,       &HEADER::full_url,          &HEADER::url_username,
    &HEADER::url_password,     &HEADER::method,            &HEADER::scheme,
    &HEADER::host,             &HEADER::path,              &HEADER::referer,
    &HEADER::user_agent,       &HEADER::location,          &HEADER::content_type,
    &HEADER::content_encoding, &HEADER::accept_encoding,   &HEADER::www_authenticate,
    &HEADER::authorization,    &HEADER::range,             &HEADER::proxy_authenticate,
    &HEADER::proxy_authorization, &HEADER::host_header,    &HEADER::content_type_base,
    &HEADER::cache_control,    &HEADER::expires,           &HEADER::if_modified_since,
    &HEADER::last_modified,    &HEADER::warning,           &HEADER::age,
    &HEADER::x_cache,          &HEADER::x_forwarded_for,   &HEADER::via,
    &HEADER::encapsulated,
};

char* copy_text(const char* text) {
    if (!text) return nullptr;
    char* copy = xstrdup(text);
    if (!copy) FATAL_ALLOC("copy_text", (unsigned)strlen(text) + 1);
    return copy;
}

// Bounds of what a thread keeps: a line whose strings grew past
// SPARE_TEXT_MAX (a long cookie, say) is freed rather than held. A request
// and its response take four HEADER records.
const size_t SPARE_LINES_MAX = 64;
const size_t SPARE_TEXT_MAX = 1024;
const size_t SPARE_HEADERS_MAX = 4;

// What the thread kept of the headers it freed: line records, and the
// storage of whole records (destroyed, to be constructed again).
struct HeaderSpare {
    HTTP_HEADER_LIST lines;
    void* headers[SPARE_HEADERS_MAX] = {};
    size_t header_count = 0;

    HeaderSpare();
    ~HeaderSpare();
};

// A header may be freed while its thread's own storage is being torn down
// (at exit, by a static object): the spare is reached through a plain
// pointer that its owner clears first, and then everything is simply freed.
thread_local HeaderSpare* header_spare = nullptr;
thread_local bool header_spare_gone = false;

HeaderSpare::HeaderSpare() { header_spare = this; }

HeaderSpare::~HeaderSpare() {
    header_spare = nullptr;
    header_spare_gone = true;
    for (size_t i = 0; i < header_count; i++) ::operator delete(headers[i]);
}

HeaderSpare* header_spare_get() {
    if (!header_spare && !header_spare_gone) {
        static thread_local HeaderSpare owner;
    }
    return header_spare;
}

}  // namespace

HTTP_HEADER& header_line_append(HTTP_HEADER_LIST& lines) {
    HTTP_HEADER_LIST* spare = header_spare ? &header_spare->lines : nullptr;
    if (!spare || spare->empty()) return lines.emplace_back();
    lines.splice(lines.end(), *spare, spare->begin());
    return lines.back();
}

void header_lines_keep(HTTP_HEADER_LIST& lines) {
    HeaderSpare* kept = lines.empty() ? nullptr : header_spare_get();
    HTTP_HEADER_LIST* spare = kept ? &kept->lines : nullptr;
    while (!lines.empty()) {
        const HTTP_HEADER& line = lines.front();
        if (!spare || spare->size() >= SPARE_LINES_MAX || line.name.capacity() > SPARE_TEXT_MAX ||
            line.value.capacity() > SPARE_TEXT_MAX)
            lines.pop_front();
        else
            spare->splice(spare->end(), lines, lines.begin());
    }
}

HEADER::~HEADER() {
    for (auto member : header_texts) free(this->*member);
    header_lines_keep(header_list);
    header_lines_keep(filtered_list);
}

HEADER* header_new() {
    HeaderSpare* spare = header_spare;
    if (!spare || spare->header_count == 0) return new HEADER();
    return new (spare->headers[--spare->header_count]) HEADER();
}

void http_header_free(HEADER* header) {
    if (!header) return;
    HeaderSpare* spare = header_spare_get();
    if (!spare || spare->header_count == SPARE_HEADERS_MAX) {
        delete header;
        return;
    }
    // The same storage `new HEADER` gives, so a record made from it may
    // still be released with delete.
    header->~HEADER();
    spare->headers[spare->header_count++] = header;
}

void header_spares_release() {
    HeaderSpare* spare = header_spare;
    if (!spare) return;
    spare->lines.clear();
    for (size_t i = 0; i < spare->header_count; i++) ::operator delete(spare->headers[i]);
    spare->header_count = 0;
}

void header_text_set(char** member, const char* value) {
    char* copy = copy_text(value);
    free(*member);
    *member = copy;
}

HEADER* http_header_dup(HEADER* header) {
    if (!header) return nullptr;
    HEADER* copy = header_new();
    for (auto member : header_texts) copy->*member = copy_text(header->*member);
    copy->header_list = header->header_list;
    copy->filtered_list = header->filtered_list;
    copy->request_kind = header->request_kind;
    copy->http_version = header->http_version;
    copy->http_major = header->http_major;
    copy->port = header->port;
    copy->status_code = header->status_code;
    copy->content_length = header->content_length;
    copy->chunked = header->chunked;
    copy->keepalive = header->keepalive;
    copy->proxy_keepalive = header->proxy_keepalive;
    copy->hdr_flags = header->hdr_flags;
    return copy;
}

bool header_complete(HEADER* header) {
    char url[HDR_FULL_URL_MAX + 1];
    int wanted = snprintf(url, sizeof url, "%s://%s:%u%s", header->scheme ? header->scheme : "",
                          header->host ? header->host : "", header->port,
                          header->path ? header->path : "/");
    header_text_set(&header->full_url, url);
    return wanted >= 0 && wanted <= (int)HDR_FULL_URL_MAX;
}

int header_type(char* text, unsigned len) {
    unsigned n = len < 6 ? len : 5;
    return strncasecmp(text, "HTTP/", n) == 0 ? (int)HDR_RESPONSE : (int)HDR_ORIGIN;
}

int header_length(char* text, unsigned len) {
    if (!text || len == 0) return 0;
    // From line feed to line feed with the C library's scans: every parse
    // measures its header, and a byte loop was a visible part of a request.
    const char* end = text + strnlen(text, len);
    const char* p = text;
    while (const char* line_feed = (const char*)memchr(p, '\n', (size_t)(end - p))) {
        p = line_feed + 1;
        while (p < end && *p == '\r') p++;  // carriage returns do not end the empty line
        if (p < end && *p == '\n') return (int)(p - text + 1);
    }
    return (int)(end - text);
}

bool detect_end_of_headers(const char* buf, int pos) {
    if (pos <= 3) return false;
    for (int i = pos - 3; i <= pos; i++)
        if (buf[i] != '\r' && buf[i] != '\n' && buf[i] != '\0') return false;
    return true;
}
