// The URL toolkit. Everything here may see text straight from a client or a
// server, so every read stays within the NUL-terminated input and every
// result has a fixed bound or one proportional to the input.
#include "url.h"
#include "fatal.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

namespace {

constexpr size_t URL_TEXT_MAX = 1023;     // url_create
constexpr size_t PATH_TEXT_MAX = 2047;    // url_path_fix
constexpr size_t CREDENTIAL_MAX = 128;    // user name and password
constexpr long PORT_MAX = 65535;
constexpr size_t RUNNING_PATH_MAX = 1023; // path_to_url
constexpr size_t LINK_MAX = 511;          // path_to_url

// A heap copy of n bytes; a copy the caller cannot do without is fatal when
// memory runs out, never a half-filled record.
char* url_copy(const char* text, size_t n, const char* function) {
    if (n >= UINT_MAX) FATAL_ALLOC(function, UINT_MAX);
    char* copy = static_cast<char*>(xmalloc(static_cast<unsigned>(n + 1)));
    if (!copy) FATAL_ALLOC(function, static_cast<unsigned>(n + 1));
    memcpy(copy, text, n);
    return copy;
}

char* url_copy(const std::string& text, const char* function) {
    return url_copy(text.data(), text.size(), function);
}

// ASCII only: the locale must not change how a host or scheme compares.
void url_lower(char* text) {
    for (; *text; ++text)
        if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
}

bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The parts of a text between separators (string_break), freed as a whole.
using UrlParts = std::unique_ptr<char*, void (*)(char**)>;

UrlParts url_split(const char* text, char separator) { return UrlParts(string_break(text, separator), array_free); }

// The decimal digits at the start of the text and where they end. A number
// greater than the limit stops growing there, so it cannot overflow and stays
// greater than the limit.
long url_digits(const char* text, long limit, const char** end) {
    long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        if (value <= limit) value = value * 10 + (*text - '0');
    *end = text;
    return value;
}

// Leading white space, an optional sign and decimal digits, like atoi; a
// number beyond any port stays beyond it instead of overflowing.
long url_atol(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    long value = url_digits(text, PORT_MAX, &text);
    return negative ? -value : value;
}

// Link text and targets come from a requested path: escape what HTML reads.
std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

const char* text_or_empty(const char* text) { return text ? text : ""; }

// Credentials "user:password@" in front of the host. Returns false when an
// at sign stands before the first "/" but the credentials are malformed.
bool url_parse_credentials(URL* url, const char** rest) {
    const char* start = *rest;
    size_t span = strcspn(start, "/@");
    if (start[span] != '@') return true;
    const char* at = start + span;
    const char* colon = static_cast<const char*>(memchr(start, ':', span));
    if (!colon) return false;
    size_t user_length = colon - start;
    size_t password_length = at - colon - 1;
    if (user_length < 1 || user_length > CREDENTIAL_MAX || password_length < 1) return false;
    if (password_length > CREDENTIAL_MAX) password_length = CREDENTIAL_MAX;
    url->user = url_copy(start, user_length, "url_parse");
    url->password = url_copy(colon + 1, password_length, "url_parse");
    *rest = at + 1;
    return true;
}

// Host, port and path from the text behind the credentials.
bool url_parse_location(URL* url, const char* rest) {
    size_t span = strcspn(rest, ":/");
    url->host = url_copy(rest, span, "url_parse");
    if (rest[span] != ':') {
        url->path = rest[span] == '/' ? url_path_fix(rest + span) : url_copy("/", 1, "url_parse");
        url->port = protocol_port(url->scheme);
        return true;
    }
    const char* p = rest + span + 1;
    long port = url_digits(p, PORT_MAX, &p);
    // No TCP port lies beyond this; a longer number would only wrap.
    if (port > PORT_MAX) return false;
    url->port = static_cast<int>(port);
    if (*p == 0) {
        url->path = url_copy("/", 1, "url_parse");
        return true;
    }
    if (*p != '/') return false;
    url->path = url_path_fix(p);
    return true;
}

}  // namespace

URL* url_parse(const char* text) {
    auto* record = static_cast<URL*>(xmalloc(sizeof(URL)));
    if (!record) FATAL_ALLOC("url_parse", sizeof(URL));
    std::unique_ptr<URL, void (*)(URL*)> url(record, url_free);
    if (!text) return nullptr;

    const char* colon = strchr(text, ':');
    if (!colon) return nullptr;
    url->scheme = url_copy(text, colon - text, "url_parse");
    url_lower(url->scheme);
    // Two characters, normally "//", are skipped unread.
    if (colon[1] == 0 || colon[2] == 0) return nullptr;
    const char* rest = colon + 3;

    if (!url_parse_credentials(url.get(), &rest)) return nullptr;
    if (!url_parse_location(url.get(), rest)) return nullptr;
    url_strip(url->host);
    url_lower(url->host);
    return url.release();
}

char* url_create(const URL* url) {
    if (!url) return nullptr;
    char text[URL_TEXT_MAX + 1];
    snprintf(text, sizeof text, "%s://%s:%d%s", text_or_empty(url->scheme), text_or_empty(url->host), url->port,
             text_or_empty(url->path));
    return url_copy(text, strlen(text), "url_create");
}

void url_free(URL* url) {
    if (!url) return;
    free(url->user);
    free(url->password);
    free(url->scheme);
    free(url->host);
    free(url->path);
    free(url);
}

bool urlcmp(const URL* a, const URL* b) {
    if (!a || !b) return false;
    if (a->user && b->user && strcmp(a->user, b->user) != 0) return false;
    if (a->password && b->password && strcmp(a->password, b->password) != 0) return false;
    if (a->port != b->port) return false;
    if (strcasecmp(text_or_empty(a->scheme), text_or_empty(b->scheme)) != 0) return false;
    if (strcasecmp(text_or_empty(a->host), text_or_empty(b->host)) != 0) return false;
    return strcmp(text_or_empty(a->path), text_or_empty(b->path)) == 0;
}

char* url_encode(const char* text, unsigned n) {
    std::string out;
    if (text) {
        for (unsigned i = 0; i < n && text[i]; ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == ' ') {
                out += '+';
            } else if ((c >= 0x2b && c <= 0x2f) || is_ascii_alnum(c) || c >= 0x80) {
                out += static_cast<char>(c);
            } else {
                char escape[4];
                snprintf(escape, sizeof escape, "%%%.2x", c);
                out += escape;
            }
        }
    }
    return url_copy(out, "url_encode");
}

char* url_decode(const char* text, unsigned n) { return url_copy(url_decode_bytes(text, n), "url_decode"); }

std::string url_decode_bytes(const char* text, unsigned n) {
    std::string out;
    const char* p = text ? text : "";
    unsigned read = 0;
    while (read < n && *p) {
        if (*p == '%' && p[1]) {
            if (p[2] == 0) {
                // Only one character follows the percent sign: it is the
                // whole number, and the text ends there.
                int digit = hex_digit(p[1]);
                out += static_cast<char>(digit < 0 ? 0 : digit);
                break;
            }
            int value = 0;
            for (int i = 1; i <= 2; ++i) {
                int digit = hex_digit(p[i]);
                if (digit < 0) break;
                value = value * 16 + digit;
            }
            out += static_cast<char>(value);
            p += 3;
            read += 3;
            continue;
        }
        out += *p == '+' ? ' ' : *p;
        ++p;
        ++read;
    }
    return out;
}

int url_strip(char* text) {
    if (!text) return 0;
    char* to = text;
    for (const char* from = text; *from; ++from) {
        unsigned char c = static_cast<unsigned char>(*from);
        if (c > 0x20 && c < 0x80) *to++ = *from;
    }
    *to = 0;
    return 0;
}

char* url_path_fix(const char* path) {
    const char* from = text_or_empty(path);
    size_t length = strnlen(from, PATH_TEXT_MAX);
    const char* fragment = static_cast<const char*>(memchr(from, '#', length));
    if (fragment) length = fragment - from;
    char* fixed = url_copy(from, length, "url_path_fix");
    url_strip(fixed);
    return fixed;
}

int protocol_port(const char* scheme) {
    if (!scheme) return 0;
    if (strcasecmp(scheme, "http") == 0) return 80;
    if (strcasecmp(scheme, "ftp") == 0) return 21;
    return 0;
}

char* path_to_url(const char* path) {
    UrlParts parts = url_split(text_or_empty(path), '/');
    std::string out;
    std::string running;
    if (parts.get()[0][0]) {
        out = "<a href=\"/\">/</a>";
        running = "/";
    }
    for (char** slot = parts.get(); *slot; ++slot) {
        const std::string part = *slot;
        running += part;
        running += '/';
        if (running.size() > RUNNING_PATH_MAX) running.resize(RUNNING_PATH_MAX);
        std::string link = "<a href=\"" + html_escape(running) + "\">" + html_escape(part) + "/</a>";
        if (link.size() > LINK_MAX) link.resize(LINK_MAX);
        out += link;
    }
    return url_copy(out, "path_to_url");
}

char* ftpport_create(const struct sockaddr_in* address) {
    if (!address) return nullptr;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address->sin_addr.s_addr);
    unsigned port = ntohs(address->sin_port);
    char text[64];
    snprintf(text, sizeof text, "%d,%d,%d,%d,%d,%d", bytes[0], bytes[1], bytes[2], bytes[3], port / 256, port % 256);
    putlog(LOG_DEBUG, "ftp: ftpport_create: %s", text);
    return url_copy(text, strlen(text), "ftpport_create");
}

struct sockaddr_in* ftpport_parse(const char* text) {
    if (!text) return nullptr;
    UrlParts parts = url_split(text, ',');
    if (array_length(parts.get()) != 6) return nullptr;
    unsigned char numbers[6];
    for (size_t i = 0; i < 6; ++i) {
        // A number outside a byte cannot be part of an address or port;
        // reducing it would connect somewhere the peer never named.
        long value = url_atol(parts.get()[i]);
        if (value < 0 || value > 255) return nullptr;
        numbers[i] = static_cast<unsigned char>(value);
    }
    auto* address = static_cast<struct sockaddr_in*>(xmalloc(sizeof(struct sockaddr_in)));
    if (!address) FATAL_ALLOC("ftpport_parse", sizeof(struct sockaddr_in));
    address->sin_family = AF_INET;
    memcpy(&address->sin_addr.s_addr, numbers, 4);
    address->sin_port = htons(static_cast<uint16_t>(numbers[4] * 256 + numbers[5]));
    return address;
}
