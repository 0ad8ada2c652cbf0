// Parsers of received header blocks. Requests come from clients and are
// checked strictly: anything that could make this proxy and the next hop
// delimit the body differently, or fetch another resource than the one
// asked for, is refused. Responses are repaired where the protocol allows.
#include "header.h"
#include "fatal.h"
#include "header_spare.h"
#include "log.h"
#include "mem.h"
#include "status_line.h"
#include "url.h"
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

namespace {

// ---- URL pieces of the request line ----

// The shared URL helpers hand back heap strings.
std::string heap_text(char* text) {
    std::string copy = text ? text : "";
    free(text);
    return copy;
}

std::string request_url_decode(std::string_view text) {
    return heap_text(url_decode(std::string(text).c_str(), (unsigned)-1));
}

// The member becomes the helper's heap text itself, not a copy of it.
void member_take(char** member, char* text) {
    if (!text) {
        header_text_set(member, "");
        return;
    }
    free(*member);
    *member = text;
}

void path_set(HEADER* header, std::string_view path) {
    member_take(&header->path, url_path_fix(std::string(path).c_str()));
}

std::string lower(std::string text) {
    for (char& c : text) c = (char)tolower((unsigned char)c);
    return text;
}

// RFC 9110 token characters: methods and header names.
bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!isalnum(c) && !strchr("!#$%&'*+-.^_`|~", c)) return false;
    return true;
}

bool is_scheme(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// Every escape of a host must be two hex digits and not a NUL, which would
// silently end the decoded text.
bool host_escapes_valid(std::string_view host) {
    for (size_t i = 0; i < host.size(); i++) {
        if (host[i] != '%') continue;
        if (i + 2 >= host.size() || !isxdigit((unsigned char)host[i + 1]) || !isxdigit((unsigned char)host[i + 2]))
            return false;
        if (host[i + 1] == '0' && host[i + 2] == '0') return false;
        i += 2;
    }
    return true;
}

// A decoded host goes into the Host line, the full URL and the logs: a
// control character, blank or URL delimiter there would split or change them.
bool is_clean_host(const char* host) {
    for (; *host; host++) {
        unsigned char c = (unsigned char)*host;
        if (c <= 0x20 || c == 0x7f || strchr("/?#@:\\", c)) return false;
    }
    return true;
}

// "1" to "65535" and nothing else: a port the socket layer would wrap or
// read as 0 is not the port the URL names.
bool port_parse(std::string_view text, uint32_t* port) {
    if (text.empty() || text.size() > 5) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (uint32_t)(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    *port = value;
    return true;
}

// The first three blank-separated words of a request line; how many there
// are, counting no further than three.
size_t split_blanks(std::string_view line, std::string_view (&tokens)[3]) {
    size_t count = 0;
    size_t i = 0;
    while (i < line.size() && count < 3) {
        while (i < line.size() && line[i] == ' ') i++;
        size_t start = i;
        while (i < line.size() && line[i] != ' ') i++;
        if (i > start) tokens[count++] = line.substr(start, i - start);
    }
    return count;
}

// Host, port, credentials and path of an absolute or CONNECT request URI
// (scheme already removed).
bool request_authority_parse(HEADER* header, std::string_view rest) {
    size_t slash = rest.find('/');
    std::string authority(rest.substr(0, slash));

    size_t at = authority.find('@');
    if (at != std::string::npos) {
        char user[HDR_URI_USER_MAX + 1] = "";
        char password[HDR_URI_PASSWORD_MAX + 1] = "";
        if (sscanf(authority.c_str(), "%128[^:]:%128[^@]", user, password) == 2) {
            header_text_set(&header->url_username, request_url_decode(user).c_str());
            header_text_set(&header->url_password, request_url_decode(password).c_str());
            header->hdr_flags |= HDR_CREDENTIALS;
        }
        authority.erase(0, at + 1);
    }

    size_t colon = authority.find(':');
    if (colon != std::string::npos) {
        if (!port_parse(std::string_view(authority).substr(colon + 1), &header->port)) return false;
        authority.erase(colon);
    } else {
        header->hdr_flags |= HDR_DEFAULT_PORT;
        header->port = header->request_kind == HDR_CONNECT ? 443 : (uint32_t)protocol_port(header->scheme);
    }

    if (!host_escapes_valid(authority)) return false;
    member_take(&header->host, url_decode(authority.c_str(), (unsigned)-1));
    for (char* c = header->host; *c; c++) *c = (char)tolower((unsigned char)*c);
    if (!is_clean_host(header->host)) return false;
    if (slash == std::string_view::npos) header_text_set(&header->path, "/");
    else path_set(header, rest.substr(slash));
    return header_complete(header);
}

// The major version a request line's third word names, whole (the word is
// not cut to HDR_VERSION_MAX here); -1 for no "HTTP/" and digits.
int version_major(std::string_view word) {
    if (word.size() < 6 || strncasecmp(word.data(), "HTTP/", 5) != 0) return -1;
    std::string_view digits = word.substr(5);
    int major = 0;
    size_t i = 0;
    for (; i < digits.size() && digits[i] >= '0' && digits[i] <= '9'; i++)
        major = std::min(major * 10 + (digits[i] - '0'), 1000);
    return i == 0 ? -1 : major;
}

// The request line: method, request URI and version.
bool request_line_parse(HEADER* header, const char* text) {
    std::string_view line(text, strcspn(text, "\r\n"));
    std::string_view tokens[3];
    size_t count = split_blanks(line, tokens);
    if (count < 2) return false;
    std::string_view method = tokens[0], uri = tokens[1];
    // Cutting either would forward another request than the client's.
    if (method.size() > HDR_METHOD_MAX || !is_token(method)) return false;
    if (uri.size() > HDR_URI_MAX) return false;

    header->http_version =
        count >= 3 && strncasecmp(std::string(tokens[2].substr(0, HDR_VERSION_MAX)).c_str(), "HTTP/1.1", 8) == 0
            ? 2 : 1;
    header->http_major = count >= 3 ? version_major(tokens[2]) : -1;
    header_text_set(&header->method, std::string(method).c_str());

    if (strcasecmp(header->method, "CONNECT") == 0) {
        header->request_kind = HDR_CONNECT;
        header_text_set(&header->scheme, "connect");
        return request_authority_parse(header, uri);
    }
    if (uri[0] == '/') {
        header->request_kind = HDR_ORIGIN;
        header_text_set(&header->scheme, "http");
        path_set(header, uri);
        header->port = 80;
        return true;
    }
    header->request_kind = HDR_ABSOLUTE;
    size_t colon = uri.find(':');
    if (colon == std::string_view::npos || colon + 2 >= uri.size()) return false;
    std::string scheme = lower(std::string(uri.substr(0, colon)));
    if (!is_scheme(scheme)) return false;
    header_text_set(&header->scheme, scheme.c_str());
    return request_authority_parse(header, uri.substr(colon + 3));
}

// ---- header lines ----

enum class Field {
    CONTENT_LENGTH,
    TRANSFER_ENCODING,
    CONTENT_TYPE,
    STORE,
    WWW_AUTHENTICATE,
    AUTHORIZATION,
    X_CACHE,
    DROP,
    KEEP_ALIVE,
    CONNECTION,
    PROXY_CONNECTION,
};

struct KnownHeader {
    std::string_view name;
    Field field;
    char* HEADER::*member;
};

// Recognised names, first match wins; every other name is an ordinary line.
const KnownHeader known_headers[] = {
    {"Content-length", Field::CONTENT_LENGTH, nullptr},
    {"Transfer-Encoding", Field::TRANSFER_ENCODING, nullptr},
    {"Content-Type", Field::CONTENT_TYPE, &HEADER::content_type},
    {"Content-Encoding", Field::STORE, &HEADER::content_encoding},
    {"Accept-Encoding", Field::STORE, &HEADER::accept_encoding},
    {"Location", Field::STORE, &HEADER::location},
    {"Host", Field::STORE, &HEADER::host_header},
    {"WWW-Authenticate", Field::WWW_AUTHENTICATE, &HEADER::www_authenticate},
    {"Authorization", Field::AUTHORIZATION, &HEADER::authorization},
    {"Proxy-Authenticate", Field::STORE, &HEADER::proxy_authenticate},
    {"Proxy-Authorization", Field::STORE, &HEADER::proxy_authorization},
    {"Referer", Field::STORE, &HEADER::referer},
    {"User-Agent", Field::STORE, &HEADER::user_agent},
    {"Cache-Control", Field::STORE, &HEADER::cache_control},
    {"Expires", Field::STORE, &HEADER::expires},
    {"If-Modified-Since", Field::STORE, &HEADER::if_modified_since},
    {"Last-Modified", Field::STORE, &HEADER::last_modified},
    {"Range", Field::STORE, &HEADER::range},
    {"X-Cache", Field::X_CACHE, &HEADER::x_cache},
    {"Via", Field::STORE, &HEADER::via},
    {"Encapsulated", Field::STORE, &HEADER::encapsulated},
    {"X-Forwarded-For", Field::STORE, &HEADER::x_forwarded_for},
    {"TE", Field::DROP, nullptr},
    {"Trailers", Field::DROP, nullptr},
    {"Upgrade", Field::DROP, nullptr},
    {"Keep-Alive", Field::KEEP_ALIVE, nullptr},
    {"Connection", Field::CONNECTION, nullptr},
    {"Proxy-Connection", Field::PROXY_CONNECTION, nullptr},
};

// What the lines say about the body's extent, judged once all are read.
struct Framing {
    bool length_seen = false;
    bool length_invalid = false;
    uint64_t length = 0;
    bool coding_seen = false;
    std::vector<std::string> codings;  // lower case, in order
    // Not framing, but judged over all lines as well: a request's Host line.
    bool host_seen = false;
};

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool decimal_parse(std::string_view text, uint64_t* value) {
    if (text.empty() || text.size() > 18) return false;  // stays far below 2^63
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (uint64_t)(c - '0');
    }
    *value = n;
    return true;
}

// Content-Length: one number, or a list of equal numbers, equal on every line.
void content_length_read(Framing& framing, std::string_view value) {
    size_t start = 0;
    while (true) {
        size_t comma = value.find(',', start);
        uint64_t n = 0;
        if (!decimal_parse(trim_blanks(value.substr(start, comma - start)), &n) ||
            (framing.length_seen && n != framing.length))
            framing.length_invalid = true;
        else
            framing.length = n;
        framing.length_seen = true;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
}

void transfer_coding_read(Framing& framing, std::string_view value) {
    framing.coding_seen = true;
    size_t start = 0;
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        std::string_view element = value.substr(start, comma - start);
        element = trim_blanks(element.substr(0, element.find(';')));
        if (!element.empty()) framing.codings.push_back(lower(std::string(element)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
}

void keepalive_read(int32_t* state, const std::string& value) {
    if (strncasecmp(value.c_str(), "keep-alive", 10) == 0)
        *state = 1;
    else if (strncasecmp(value.c_str(), "close", 5) == 0)
        *state = 0;
}

void www_authenticate_add(HEADER* header, const std::string& value) {
    if (!header->www_authenticate) {
        header_text_set(&header->www_authenticate, value.c_str());
        return;
    }
    char joined[HDR_AUTHENTICATE_MAX + 1];
    snprintf(joined, sizeof joined, "%s\r\nWWW-Authenticate: %s", header->www_authenticate, value.c_str());
    header_text_set(&header->www_authenticate, joined);
}

// Fills the member a recognised line names; returns the kind of its entry.
int known_header_apply(HEADER* header, const std::string& name, const std::string& value, Framing& framing) {
    // Lengths first: most lines of a message are compared with every name,
    // and a name of another length cannot match.
    const KnownHeader* known = nullptr;
    for (const KnownHeader& k : known_headers)
        if (name.size() == k.name.size() && strncasecmp(name.data(), k.name.data(), k.name.size()) == 0) {
            known = &k;
            break;
        }
    if (!known) return 1;

    switch (known->field) {
    case Field::CONTENT_LENGTH: content_length_read(framing, value); break;
    // The proxy writes its own framing line; received codings never pass on.
    case Field::TRANSFER_ENCODING: transfer_coding_read(framing, value); break;
    case Field::CONTENT_TYPE: {
        header_text_set(&header->content_type, value.c_str());
        size_t base = std::min(value.find(';'), strlen(value.c_str()));
        char* copy = xstrndup(value.c_str(), (unsigned)base);
        if (!copy) FATAL_ALLOC("known_header_apply", (unsigned)base + 1);
        member_take(&header->content_type_base, copy);
        break;
    }
    case Field::STORE: header_text_set(&(header->*known->member), value.c_str()); break;
    case Field::WWW_AUTHENTICATE:
        www_authenticate_add(header, value);
        header->hdr_flags |= HDR_CREDENTIALS;
        break;
    case Field::AUTHORIZATION:
        header_text_set(&header->authorization, value.c_str());
        header->hdr_flags |= HDR_CREDENTIALS;
        break;
    case Field::X_CACHE:
        if (header->x_cache) return 1;
        header_text_set(&header->x_cache, value.c_str());
        break;
    case Field::DROP: break;
    case Field::KEEP_ALIVE: header->keepalive = 1; break;
    case Field::CONNECTION: keepalive_read(&header->keepalive, value); break;
    case Field::PROXY_CONNECTION: keepalive_read(&header->proxy_keepalive, value); break;
    }
    return 0;
}

// One line, without its line end. false refuses the whole message.
// RFC 9112 3.2: a request with two Host lines is refused; a front end that
// keys on the first and a proxy that routes by the last would disagree on
// where it goes. An empty one counts too.
bool host_line_repeated(std::string_view name, Framing& framing) {
    if (name.size() != 4 || strncasecmp(name.data(), "Host", 4) != 0) return false;
    if (framing.host_seen) return true;
    framing.host_seen = true;
    return false;
}

bool header_line_parse(HEADER* header, std::string_view line, bool request, Framing& framing) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    if (request && host_line_repeated(line.substr(0, colon), framing)) return false;
    if (colon + 1 == line.size()) return true;
    std::string_view name = line.substr(0, colon);
    if (request) {
        // Blanks around or inside a name (also a folded line) make peers
        // disagree on which header this is.
        if (!is_token(name)) return false;
    } else {
        name = trim_blanks(name);
        if (name.empty()) return true;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);

    HTTP_HEADER& entry = header_line_append(header->header_list);
    entry.name.assign(name.data(), name.size());
    entry.value.assign(value.data(), value.size());
    entry.kind = known_header_apply(header, entry.name, entry.value, framing);
    return true;
}

// RFC 9112 6.1-6.3 for a request: exactly one unambiguous way to find the
// end of the body, else the request is refused.
bool request_framing_apply(HEADER* header, const Framing& framing) {
    if (framing.length_invalid) return false;
    if (framing.coding_seen) {
        if (framing.length_seen || framing.codings.empty()) return false;
        for (size_t i = 0; i < framing.codings.size(); i++)
            if ((framing.codings[i] == "chunked") != (i + 1 == framing.codings.size())) return false;
        header->chunked = 1;
    } else if (framing.length_seen) {
        header->content_length = framing.length;
        header->hdr_flags |= HDR_HAS_LENGTH;
    }
    return true;
}

// For a response a coding list overrides Content-Length; when chunked is
// not the final coding the body runs to the close of the connection.
bool response_framing_apply(HEADER* header, const Framing& framing) {
    if (framing.coding_seen) {
        if (!framing.codings.empty() && framing.codings.back() == "chunked") {
            header->chunked = 1;
        } else {
            header->chunked = 0;
            header->keepalive = 0;
        }
        header->content_length = 0;
        header->hdr_flags &= ~HDR_HAS_LENGTH;
        return true;
    }
    if (framing.length_invalid) return false;
    if (framing.length_seen) {
        header->content_length = framing.length;
        header->hdr_flags |= HDR_HAS_LENGTH;
    }
    return true;
}

void raw_header_set(HEADER* header, char* text) {
    int length = header_length(text, (unsigned)-1);
    // The block up to its first NUL, as a C string would be copied.
    size_t size = strnlen(text, (size_t)length);
    char* copy = xstrndup(text, (unsigned)size);
    if (!copy) FATAL_ALLOC("raw_header_set", (unsigned)size + 1);
    member_take(&header->raw_header, copy);
}

}  // namespace

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One physical line without its line end: the bytes up to the CR LF or LF.
// false when a CR stands anywhere but right before the line feed: peers that
// end lines at a bare CR would see other fields than we do.
bool physical_line(const char* p, const char* line_feed, size_t* length) {
    size_t end = (size_t)(line_feed - p);
    if (end > 0 && p[end - 1] == '\r') end--;
    if (memchr(p, '\r', end)) return false;
    *length = end;
    return true;
}

// A logical field line: one physical line, seen in place in the block, and
// for a response the folded lines that continue it, each joined with one
// space (only then copied).
struct PendingLine {
    std::string_view line;
    std::string joined;
    bool folded = false;

    std::string_view text() const { return folded ? std::string_view(joined) : line; }
    void start(std::string_view physical) {
        line = physical.substr(0, std::min(physical.size(), (size_t)HDR_LINE_MAX + 1));
        folded = false;
    }
    void fold(std::string_view continuation) {
        if (!folded) {
            joined.assign(line.data(), line.size());
            folded = true;
        }
        while (!joined.empty() && (joined.back() == ' ' || joined.back() == '\t')) joined.pop_back();
        if (!continuation.empty() && joined.size() <= HDR_LINE_MAX) {
            joined += ' ';
            joined.append(continuation.data(), std::min(continuation.size(), (size_t)HDR_LINE_MAX + 1));
        }
    }
    void clear() {
        line = std::string_view();
        folded = false;
    }
};

bool field_line_flush(HEADER* header, PendingLine& pending, bool request, Framing& framing) {
    std::string_view text = pending.text();
    if (text.empty()) return true;
    if (text.size() > HDR_LINE_MAX) {
        if (request) return false;  // a cut value is not what the client sent
        text = text.substr(0, HDR_LINE_MAX);
    }
    bool ok = header_line_parse(header, text, request, framing);
    pending.clear();
    return ok;
}

}  // namespace

bool http_header_list_parse(HEADER* header, char* text) {
    if (!text || !*text) return true;
    const char* p = strchr(text, '\n');
    if (!p) return true;
    p++;
    bool request = header->request_kind != HDR_RESPONSE;
    Framing framing;
    PendingLine pending;
    bool have_field = false;
    while (*p && *p != '\r' && *p != '\n') {
        const char* line_feed = strchr(p, '\n');
        if (!line_feed) break;  // an unterminated last line is not a header yet
        size_t length = 0;
        if (!physical_line(p, line_feed, &length)) return false;
        std::string_view line(p, length);
        p = line_feed + 1;
        if (is_blank(line.front())) {
            // A folded line: a request that uses it could be framed one way
            // here and another way by the server, so it is refused; a
            // response's fold belongs to the field above it.
            if (request) return false;
            if (!have_field) continue;
            while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
            pending.fold(line);
            continue;
        }
        if (!field_line_flush(header, pending, request, framing)) return false;
        pending.start(line);
        have_field = true;
    }
    if (!field_line_flush(header, pending, request, framing)) return false;
    return request ? request_framing_apply(header, framing) : response_framing_apply(header, framing);
}

HEADER* http_header_parse_request(char* text) {
    HeaderPtr header(header_new());
    if (!text || !*text || !request_line_parse(header.get(), text) || !http_header_list_parse(header.get(), text)) {
        putlog(LOG_ERROR | LOG_SECURITY, "malformatted request header");
        return nullptr;
    }
    if (header->hdr_flags & HDR_HAS_LENGTH) header->hdr_flags |= HDR_HAS_BODY;
    raw_header_set(header.get(), text);
    return header.release();
}

namespace {

// Status line and lines of a response; false when malformed.
bool response_parse(HEADER* header, char* text) {
    if (!text || !*text) return false;
    const char* line_feed = strchr(text, '\n');
    if (!line_feed || (size_t)(line_feed - text) + 1 > HDR_STATUS_LINE_MAX) return false;
    char line_text[HDR_STATUS_LINE_MAX];
    memcpy(line_text, text, (size_t)(line_feed - text));
    line_text[line_feed - text] = '\0';
    const char* line = line_text;

    StatusLineScan scan = status_line_scan(line);
    if (!scan.versioned) {
        header->http_version = 0;
        header->status_code = 200;
        putlog(LOG_DEBUG | LOG_REQUEST, "HTTP/0.9 header");
        header_text_set(&header->raw_header, "HTTP/1.1 200 OK\r\n\r\n");
        return true;
    }
    if (!scan.split) return false;
    header->http_version = strcasecmp(scan.version, "HTTP/1.1") == 0 ? 2 : 1;
    header->status_code = status_line_code(scan);
    if (header->status_code < 0) return false;
    if (!http_header_list_parse(header, text)) return false;
    if (header->status_code == 401 || header->status_code == 407) header->hdr_flags |= HDR_CREDENTIALS;
    raw_header_set(header, text);
    return true;
}

}  // namespace

HEADER* http_header_parse_response(char* text) {
    HeaderPtr header(header_new());
    header->request_kind = HDR_RESPONSE;
    if (!response_parse(header.get(), text)) {
        putlog(LOG_ERROR | LOG_HEADER, "malformatted server response:\n%s", text ? text : "");
        return nullptr;
    }
    return header.release();
}

bool header_port_parse(std::string_view text, uint32_t* port) { return port_parse(text, port); }
