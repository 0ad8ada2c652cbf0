// Writing headers: a fresh first line, the ordinary lines of the list (with
// Cookie and Set-Cookie lines put to the cookie filter), then the recognised
// members each destination is meant to see. Hop-by-hop headers and the
// received connection headers are never written; our own keep-alive
// decisions are.
#include "header_writer.h"
#include "compat.h"
#include "log.h"
#include "url.h"
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>

#ifndef QUORVANEL_VERSION
// Fallback for builds that pass no version. header_version_label hands it out, so it shows up in
// the Via and X-Cache tags.
#define QUORVANEL_VERSION "unknown"
#endif

namespace {

// A value goes out on one line whatever it holds: a line end inside it would
// let whoever chose the value add headers of their own. The value ends at
// its first NUL, as a C string would.
void one_line_append(std::string& text, std::string_view value) {
    // Without a NUL, find gives npos and substr keeps the whole value.
    value = value.substr(0, value.find('\0'));
    // Only the part appended from here on is cleaned; the text ahead of it holds the real line
    // ends of earlier lines.
    size_t start = text.size();
    text.append(value.data(), value.size());
    // Nearly every value has neither; the library's scans tell quickly.
    if (!memchr(value.data(), '\r', value.size()) && !memchr(value.data(), '\n', value.size())) return;
    // Each CR or LF becomes one blank, so "a\r\nb" goes out as "a", two blanks and "b", and the
    // length stays the same.
    std::replace(text.begin() + long(start), text.end(), '\r', ' ');
    std::replace(text.begin() + long(start), text.end(), '\n', ' ');
}

// ICAP messages skip both the hop-by-hop test and the cookie filter in list_lines, so a kind
// missing here would have its lines filtered like plain HTTP.
bool is_icap(const HEADER* header) {
    return header->request_kind == HDR_ICAP_REQUEST || header->request_kind == HDR_ICAP_RESPONSE ||
           header->request_kind == HDR_ICAP_RESPONSE + 1;
}

// Only picks the wording of the cookie log in list_lines; ICAP requests never get that far and are
// not counted here.
bool is_request(const HEADER* header) {
    return header->request_kind == HDR_CONNECT || header->request_kind == HDR_ABSOLUTE ||
           header->request_kind == HDR_ORIGIN;
}

// A prefix test that ignores case: "Cookie" also takes in "Cookie2", and "Set-Cookie" takes in
// "Set-Cookie2".
bool name_starts(const std::string& name, const char* prefix) {
    return strncasecmp(name.c_str(), prefix, strlen(prefix)) == 0;
}

// The two names are 10 and 16 characters long, so the length check spares most other names the
// comparisons.
bool is_connection_line(const HTTP_HEADER& entry) {
    size_t size = entry.name.size();
    return (size == 10 || size == 16) && (strcasecmp(entry.name.c_str(), "Connection") == 0 || strcasecmp(entry.name.c_str(), "Proxy-Connection") == 0);
}

// Whether the value, a comma list, names the header.
bool token_listed(const std::string& value, const std::string& name) {
    // For "close, X-Trace" and the name "X-Trace", the first member spans 0 to 4 and has the wrong
    // length. The next pass starts at 6, finds first 7 and last 13, and those 7 characters match
    // whatever their case.
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find(',', start);
        if (end == std::string::npos) end = value.size();
        // This search may run past the comma when a member is empty or blank; the test first < end
        // below then rejects the member.
        size_t first = value.find_first_not_of(" \t", start);
        // With a comma at position 0, end - 1 would wrap round to npos and search the whole value,
        // hence the guard.
        size_t last = value.find_last_not_of(" \t", end == 0 ? 0 : end - 1);
        if (first != std::string::npos && first < end && last != std::string::npos && last >= first &&
            last - first + 1 == name.size() && strncasecmp(value.c_str() + first, name.c_str(), name.size()) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Names listed in the message's own Connection and Proxy-Connection lines
// are hop-by-hop for this message, so their lines stay with us.
bool named_in_connection_lines(const HTTP_HEADER_LIST& lines, const std::string& name) {
    for (const HTTP_HEADER& entry : lines)
        if (is_connection_line(entry) && token_listed(entry.value, name)) return true;
    return false;
}

// Room for the whole text at once: the list's lines and our own.
size_t text_estimate(const HEADER* header) {
    // 512 covers the first line and the recognised members, and 4 per line covers ": " and the
    // line end. It is only a reservation: the string still grows if the text turns out longer.
    size_t size = 512;
    for (const HTTP_HEADER& entry : header->header_list) size += entry.name.size() + entry.value.size() + 4;
    return size;
}

// Collects the text of one header.
class HeaderText {
public:
    // Keeps a pointer and a reference, so header and context must outlive the object.
    // header_text_build uses it within a single expression.
    HeaderText(HEADER* header, const HeaderWriteContext& context) : header_(header), context_(context) {}

    // Works once per object, as the text is moved out at the end. The order matters: each
    // destination's function ends with the empty line that closes the header, so nothing may be
    // appended after the switch.
    std::string Build(int destination) {
        text_.reserve(text_estimate(header_));
        first_line(destination);
        list_lines();
        body_lines();
        switch (destination) {
        case SEND_PROXY: proxy_lines(); break;
        case SEND_ORIGIN: request_lines(); break;
        case SEND_CLIENT: client_lines(); break;
        // Any other destination gets the first line, the list and the body lines, then the closing
        // empty line.
        default: text_ += "\r\n"; break;
        }
        return std::move(text_);
    }

private:
    HEADER* header_;
    const HeaderWriteContext& context_;
    std::string text_;

    // Only the value is made safe for one line; the name is written as it stands.
    void line(const char* name, std::string_view value) {
        text_ += name;
        text_ += ": ";
        one_line_append(text_, value);
        text_ += "\r\n";
    }
    // Null means the member is absent and writes nothing, while an empty string still writes a
    // line with an empty value.
    void line(const char* name, const char* value) {
        if (value) line(name, std::string_view(value));
    }
    // Words of a first line; a missing one is empty.
    void word(const char* value) {
        if (value) one_line_append(text_, value);
    }
    // The caller's format brings its own line end. The work buffer cuts at 63 characters; the
    // longest Content-Length line, with 20 digits, needs 38. The attribute counts the hidden
    // object pointer as argument 1, hence 2 and 3.
    void number_line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char work[64];
        va_list args;
        va_start(args, format);
        vsnprintf(work, sizeof work, format, args);
        va_end(args);
        text_ += work;
    }

    void first_line(int destination) {
        const HEADER* h = header_;
        char status[64];
        // Responses and ICAP messages return from within the switch whatever the destination; only
        // the remaining kinds go on to the request forms below.
        switch (h->request_kind) {
        case HDR_RESPONSE:
            // The version is our own, not the one received, and the words after the code come from
            // code_to_error.
            snprintf(status, sizeof status, "HTTP/1.1 %d ", h->status_code);
            text_ += status;
            word(code_to_error(h->status_code));
            text_ += "\r\n";
            return;
        case HDR_ICAP_REQUEST:
            word(h->method);
            text_ += ' ';
            word(h->full_url);
            text_ += " ICAP/1.0\r\n";
            return;
        case HDR_ICAP_RESPONSE:
        case HDR_ICAP_RESPONSE + 1:
            snprintf(status, sizeof status, "ICAP/1.0 %d ", h->status_code);
            text_ += status;
            word(code_to_error(h->status_code));
            text_ += "\r\n";
            return;
        default:
            break;
        }
        // The destination is tested before the kind, so the origin gets method and path alone; the
        // host reaches it through the Host line of request_lines.
        if (destination == SEND_ORIGIN) {
            word(h->method);
            text_ += ' ';
            word(h->path);
            text_ += " HTTP/1.1\r\n";
        } else if (h->request_kind == HDR_CONNECT) {
            // Host "example.org" with port 443 gives "CONNECT example.org:443 HTTP/1.1".
            snprintf(status, sizeof status, ":%u HTTP/1.1\r\n", h->port);
            text_ += "CONNECT ";
            word(h->host);
            text_ += status;
        } else if (h->url_username && h->url_password) {
            char* user = url_encode(h->url_username, unsigned(-1));
            char* password = url_encode(h->url_password, unsigned(-1));
            snprintf(status, sizeof status, ":%u", h->port);
            word(h->method);
            text_ += ' ';
            word(h->scheme);
            text_ += "://";
            word(user);
            text_ += ':';
            word(password);
            text_ += '@';
            word(h->host);
            text_ += status;
            word(h->path);
            text_ += " HTTP/1.1\r\n";
            free(user);
            free(password);
        } else {
            word(h->method);
            text_ += ' ';
            word(h->full_url);
            text_ += " HTTP/1.1\r\n";
        }
    }

    void list_lines() {
        // The filtered list replaces the received one only when the flag is set; the two are never
        // merged.
        HTTP_HEADER_LIST& lines = (header_->hdr_flags & HDR_FILTERED) ? header_->filtered_list : header_->header_list;
        bool icap = is_icap(header_);
        bool hop_by_hop = false;
        // Connection lines are looked up in the received list even when the filtered one is
        // written, so a line the filtered list lacks still counts. The flag spares messages
        // without such a line a scan of the list for each entry.
        if (!icap)
            for (const HTTP_HEADER& entry : header_->header_list) hop_by_hop = hop_by_hop || is_connection_line(entry);
        for (const HTTP_HEADER& entry : lines) {
            // Only entries of kind 1 are written from the list. With "Connection: close, X-Trace"
            // received, an X-Trace line is held back as well.
            if (entry.kind != 1 || (hop_by_hop && named_in_connection_lines(header_->header_list, entry.name)))
                continue;
            bool cookie = name_starts(entry.name, "Set-Cookie") || name_starts(entry.name, "Cookie");
            if (icap || !cookie) {
                line(entry.name.c_str(), entry.value);
                continue;
            }
            // The check works on a copy, and that copy is what gets written; the list entry keeps
            // its value.
            std::string value = entry.value;
            // Without a check set, cookie lines pass unchanged. A refusal drops just this line,
            // not the message.
            if (context_.cookie_check && !context_.cookie_check(context_.cookie_owner, header_, entry, value)) {
                const char* host = header_->host ? header_->host : "";
                if (is_request(header_)) putlog(LOG_COOKIEFILTER, "blocked: outgoing to %s", host);
                else putlog(LOG_COOKIEFILTER, "blocked: incoming from %s", host);
                continue;
            }
            line(entry.name.c_str(), value);
        }
    }

    void body_lines() {
        // An empty type is left out too, whereas line() by itself skips only null.
        if (header_->content_type && *header_->content_type) line("Content-Type", header_->content_type);
        // Chunked coding decides the body's end; a length beside it would give
        // the receiver two answers.
        if ((header_->hdr_flags & HDR_HAS_LENGTH) && !header_->chunked)
            number_line("Content-Length: %llu\r\n", (unsigned long long)header_->content_length);
        if (header_->chunked) text_ += "Transfer-Encoding: chunked\r\n";
    }

    // Lines meant only for the next proxy must come before request_lines, which writes the closing
    // empty line.
    void proxy_lines() {
        text_ += "Proxy-Connection: keep-alive\r\n";
        line("Proxy-Authorization", context_.proxy_authorization);
        line("Cache-Control", header_->cache_control);
        request_lines();
    }

    void request_lines() {
        line("Authorization", header_->authorization);
        line("If-Modified-Since", header_->if_modified_since);
        line("Referer", header_->referer);
        line("User-Agent", header_->user_agent);
        line("Range", header_->range);
        line("Accept-Encoding", header_->accept_encoding);
        if (header_->host) {
            // The port is left out only when it equals protocol_port for the scheme: "Host:
            // example.org", but "Host: example.org:8080" for another port. A CONNECT request
            // always names its port.
            bool default_port = header_->request_kind != HDR_CONNECT &&
                                int(header_->port) == protocol_port(header_->scheme ? header_->scheme : "");
            if (default_port) {
                line("Host", header_->host);
            } else {
                // Holds the longest unsigned value: a colon, 10 digits, the line end and the NUL
                // make 14 bytes. The port is added apart from word(), which would turn its line
                // end into blanks.
                char port[16];
                snprintf(port, sizeof port, ":%u\r\n", header_->port);
                text_ += "Host: ";
                word(header_->host);
                text_ += port;
            }
        }
        line("Connection", context_.server_keepalive ? "keep-alive" : "close");
        line("X-Forwarded-For", header_->x_forwarded_for);
        line("Via", header_->via);
        line("Encapsulated", header_->encapsulated);
        text_ += "\r\n";
    }

    // Joined WWW-Authenticate values hold one challenge per line.
    void authenticate_lines(const char* value) {
        if (!value) return;
        // Splitting has to come before line(), which would turn the joint's line end into blanks
        // and run the challenges together. "Negotiate\r\nWWW-Authenticate: NTLM" becomes two
        // lines.
        static const char joint[] = "\r\nWWW-Authenticate: ";
        std::string rest = value;
        for (;;) {
            size_t at = rest.find(joint);
            // At the last challenge at is npos, and substr takes all that remains.
            line("WWW-Authenticate", rest.substr(0, at));
            if (at == std::string::npos) break;
            // sizeof counts the NUL of the joint, hence the 1 taken off.
            rest.erase(0, at + sizeof joint - 1);
        }
    }

    void client_lines() {
        line("Cache-Control", header_->cache_control);
        line("Expires", header_->expires);
        line("Last-Modified", header_->last_modified);
        line("Location", header_->location);
        authenticate_lines(header_->www_authenticate);
        line("Proxy-Authenticate", header_->proxy_authenticate);
        line("Content-Encoding", header_->content_encoding);
        // The name follows the form of the client's request, so a client that sent origin form
        // sees an ordinary Connection line.
        line(context_.client_origin_form ? "Connection" : "Proxy-Connection",
             context_.client_keepalive ? "keep-alive" : "close");
        line("X-Cache", header_->x_cache);
        line("Age", header_->age);
        line("Warning", header_->warning);
        if (header_->www_authenticate) text_ += "Proxy-support: Session-Based-Authentication\r\n";
        text_ += "\r\n";
    }
};

// Of fixed length, so the mask does not tell how long the hidden text was.
const char kMask[] = "********";

// "user:password@" in the URL of a request line loses its password.
void mask_url_password(std::string& line) {
    // Lines without "://", such as CONNECT or origin form with a plain path, are left alone.
    size_t scheme = line.find("://");
    if (scheme == std::string::npos) return;
    size_t start = scheme + 3;
    size_t end = line.find_first_of("/ ", start);
    // The last '@' ahead of the path or blank ends the credentials, so a password that holds an
    // '@' itself is masked whole. An '@' further along the path is not considered.
    size_t at = line.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start) return;
    size_t colon = line.find(':', start);
    if (colon == std::string::npos || colon > at) return;
    line.replace(colon + 1, at - colon - 1, kMask);
}

// A credential line keeps its scheme word readable.
void mask_value(std::string& line) {
    // The caller has already matched a name with its colon, so the search succeeds.
    size_t value = line.find(':') + 1;
    while (value < line.size() && line[value] == ' ') value++;
    size_t blank = line.find(' ', value);
    // "Authorization: Basic abc" has value 15 and blank 20, so the cut is at 21 and "Basic" stays.
    // A value without a blank is masked from its start.
    size_t cut = blank == std::string::npos || blank + 2 >= line.size() ? value : blank + 1;
    // The last two characters are the line end and stay; the caller passes only lines that have
    // one.
    line.replace(cut, line.size() - 2 - cut, kMask);
}

// "<before>, <tag>" or the tag alone, cut to HEADER_TAG_MAX characters.
void tag_append(char** member, const char* tag) {
    // A first tag that fits needs no joined string.
    if (!*member && strlen(tag) <= HEADER_TAG_MAX) {
        header_text_set(member, tag);
        return;
    }
    // The old text is copied before header_text_set replaces the member. The cut below falls at
    // the end, so earlier tags win over later ones.
    std::string value = *member ? std::string(*member) + ", " + tag : tag;
    if (value.size() > HEADER_TAG_MAX) value.resize(HEADER_TAG_MAX);
    header_text_set(member, value.c_str());
}

// An age past 2^31 seconds is sent as 2^31 (RFC 9111 1.2.2).
constexpr uint64_t AGE_MAX = 2147483648u;

// Shared by reading and removing, so both agree on what counts as an Age line.
bool age_line(const HTTP_HEADER& line) { return strcasecmp(line.name.c_str(), "Age") == 0; }

bool blank(char c) { return c == ' ' || c == '\t'; }

// An Age value: its first member (a sender that lists several means the
// first, RFC 9110 5.3), decimal seconds with blanks around them; anything
// else is no age at all.
bool age_read(const std::string& value, uint64_t* age) {
    size_t i = 0;
    while (i < value.size() && blank(value[i])) i++;
    size_t digits = i;
    uint64_t seconds = 0;
    // Clamping at each digit keeps the product within 64 bits however many digits follow: it never
    // exceeds 2147483648 * 10 + 9.
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; i++)
        seconds = std::min<uint64_t>(seconds * 10 + uint64_t(value[i] - '0'), AGE_MAX);
    // On failure *age is left untouched; header_age_received relies on that to keep its 0.
    if (i == digits) return false;
    while (i < value.size() && blank(value[i])) i++;
    // " 120 , 30" reads as 120, while "12x" and "12 5" are refused.
    if (i != value.size() && value[i] != ',') return false;
    *age = seconds;
    return true;
}

}  // namespace

const char* header_version_label() {
    return QUORVANEL_VERSION;
}

// The header must not be null here, unlike in the functions below that add tags or ages.
std::string header_text_build(HEADER* header, const HeaderWriteContext& context, int destination) {
    return HeaderText(header, context).Build(destination);
}

std::string header_mask_credentials(const std::string& text) {
    std::string shown;
    size_t pos = 0;
    for (bool first = true; pos < text.size(); first = false) {
        // Each piece keeps its line end, so joining the pieces gives back the same text apart from
        // the masks.
        size_t end = text.find("\r\n", pos);
        end = end == std::string::npos ? text.size() : end + 2;
        std::string line = text.substr(pos, end - pos);
        bool ended = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
        // Only the first line can hold a request URL. The lengths 14 and 20 include the colon, so
        // a longer name that starts the same way does not match.
        if (first) mask_url_password(line);
        else if (ended && (strncasecmp(line.c_str(), "Authorization:", 14) == 0 ||
                           strncasecmp(line.c_str(), "Proxy-Authorization:", 20) == 0))
            mask_value(line);
        shown += line;
        pos = end;
    }
    return shown;
}

void header_via_add(HEADER* request, const char* interface_ip, int listen_port) {
    if (!request) return;
    char tag[512];
    snprintf(tag, sizeof tag, "%s:%d (Quorvanel %s)", interface_ip ? interface_ip : "", listen_port,
             header_version_label());
    // Our tag goes behind the received ones, which keeps the hops in the order they were passed.
    tag_append(&request->via, tag);
}

void header_xcache_add(HEADER* response, bool miss) {
    if (!response) return;
    char tag[256];
    snprintf(tag, sizeof tag, "%s from Quorvanel %s", miss ? "MISS" : "HIT", header_version_label());
    tag_append(&response->x_cache, tag);
}

// Gives 0 for a null response, for one without an Age line and for an age that cannot be read.
uint64_t header_age_received(const HEADER* response) {
    uint64_t received = 0;
    if (!response) return received;
    // The first line counts; later ones are ignored (RFC 9111 5.1).
    for (const HTTP_HEADER& line : response->header_list) {
        if (!age_line(line)) continue;
        // The result can be ignored, since a failed read leaves received at 0. The loop still ends
        // here, so a later Age line never stands in for an unreadable first one.
        age_read(line.value, &received);
        break;
    }
    return received;
}

void header_age_set(HEADER* response, uint64_t resident) {
    if (!response) return;
    // Must be read before the lines are removed below. For the same reason a second call would
    // find no Age line and count the resident time alone.
    uint64_t received = header_age_received(response);
    // Either list may be the one written, so both lose their Age lines; otherwise the client would
    // get one beside the member set here.
    response->header_list.remove_if(age_line);
    response->filtered_list.remove_if(age_line);
    // Both terms are at most 2^31 before they are added, so the sum cannot overflow. Received 100
    // and resident 30 give 130.
    uint64_t age = std::min(received + std::min(resident, AGE_MAX), AGE_MAX);
    header_text_set(&response->age, std::to_string(age).c_str());
}

HEADER* auth_header(bool www, bool offer_negotiate, const char* realm) {
    HEADER* header = header_new();
    header->request_kind = HDR_RESPONSE;
    header->status_code = www ? 401 : 407;
    // The flag makes body_lines write "Content-Length: 0", which tells the receiver that no body
    // follows.
    header->hdr_flags |= HDR_HAS_LENGTH;
    header->content_length = 0;
    const char* name = www ? "WWW-Authenticate" : "Proxy-Authenticate";
    if (offer_negotiate) {
        // Kind 1 is what list_lines writes; each challenge becomes a line of its own, in the order
        // added here, with Basic last.
        header->header_list.push_back(HTTP_HEADER{1, name, "Negotiate"});
        header->header_list.push_back(HTTP_HEADER{1, name, "NTLM"});
    }
    // A null realm is sent as an empty one; Basic is offered whether or not Negotiate is.
    std::string basic = std::string("Basic realm=\"") + (realm ? realm : "") + "\"";
    if (basic.size() > HEADER_CHALLENGE_MAX) basic.resize(HEADER_CHALLENGE_MAX);
    header->header_list.push_back(HTTP_HEADER{1, name, basic});
    return header;
}
